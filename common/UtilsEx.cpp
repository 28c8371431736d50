// Text, folder and path helpers over the platform's code pages and folders.
#include "common/UtilsEx.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/code_page.h"
#include "platform/folders.h"
#include "platform/settings.h"

namespace {

std::u16string until_nul(const std::u16string& s) { return s.substr(0, std::char_traits<char16_t>::length(s.c_str())); }
std::string until_nul(const std::string& s) { return std::string(s.c_str()); }

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Creates every missing level of `folder` (private, as the XDG data folder
// should be). A fresh account has no ~/.local/share yet, and without it no
// level below could ever be made.
void make_base_folders(const std::string& folder) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) == 0) return;
  for (std::size_t i = 1; i <= folder.size(); ++i) {
    if (i == folder.size() || folder[i] == '/') ::mkdir(folder.substr(0, i).c_str(), 0700);
  }
}

// The base data folder with a trailing "/", or empty when nothing usable is set.
std::string data_root() {
  auto with_slash = [](std::string p) {
    if (!p.empty() && !is_separator(p.back())) p += '/';
    return to_native_separators(p);
  };
  if (const char* v = std::getenv("APPDATA"); v != nullptr && *v != '\0') return with_slash(v);
  std::string xdg;
  if (const char* v = std::getenv("XDG_DATA_HOME"); v != nullptr && v[0] == '/') {
    xdg = with_slash(v);
  } else if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
    xdg = with_slash(std::string(h) + "/.local/share");
  }
  if (!xdg.empty()) make_base_folders(xdg);
  return xdg;
}

}  // namespace

std::string wide_to_ansi(const std::u16string& text) { return code_page::from_utf16(until_nul(text), code_page::ansi()); }
std::u16string ansi_to_wide(const std::string& text) { return code_page::to_utf16(until_nul(text), code_page::ansi()); }
std::string wide_to_utf8(const std::u16string& text) { return code_page::from_utf16(until_nul(text), code_page::k_utf8); }
std::u16string utf8_to_wide(const std::string& text) { return code_page::to_utf16(until_nul(text), code_page::k_utf8); }
std::string utf8_to_ansi(const std::string& text) { return wide_to_ansi(utf8_to_wide(text)); }
std::string ansi_to_utf8(const std::string& text) { return wide_to_utf8(ansi_to_wide(text)); }

namespace {

// A folder that only this user can enter: made 0700, not a link, ours.
bool is_own_private_folder(const std::string& folder) {
  struct stat st{};
  std::string bare = folder.substr(0, folder.size() - 1);
  if (::lstat(bare.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// The data folder when no APPDATA, XDG_DATA_HOME or HOME is set: "appdata/" in
// the private runtime folder, else a fresh private folder made for this process
// (a fixed name under /tmp could be someone else's). Empty when neither can be
// had. `how` says which, for start-up to log.
std::string fallback_root(std::string* how) {
  std::string runtime = folders::private_runtime_folder();
  if (!runtime.empty()) {
    std::string root = runtime + "appdata/";
    ::mkdir(root.c_str(), 0700);
    if (is_own_private_folder(root)) {
      if (how) *how = "no APPDATA, XDG_DATA_HOME or HOME: data folder in the runtime folder " + root;
      return root;
    }
  }
  static std::mutex lock;
  static std::string made;
  std::lock_guard<std::mutex> guard(lock);
  if (made.empty() || !is_own_private_folder(made)) {
    made.clear();
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/lumo-appdata-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) made = pattern + "/";
  }
  if (how) {
    *how = made.empty() ? "no APPDATA, XDG_DATA_HOME or HOME and no private folder: nothing is written"
                        : "no APPDATA, XDG_DATA_HOME or HOME and the runtime folder refused: data folder for this run only " + made;
  }
  return made;
}

}  // namespace

std::u16string make_appdata_folder(const std::u16string& relative) {
  std::string root = data_root();
  // Nothing is made, and no path is given, when no folder of our own exists.
  if (root.empty()) root = fallback_root(nullptr);
  if (root.empty()) return {};
  std::string rel = to_native_separators(code_page::from_utf16(until_nul(relative), code_page::k_utf8));
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  std::string full = root + rel;
  struct stat st{};
  if (::stat(full.c_str(), &st) != 0) ::mkdir(full.c_str(), 0755);
  return code_page::to_utf16(full, code_page::k_utf8);
}

std::string appdata_fallback() {
  if (!data_root().empty()) return {};
  std::string how;
  fallback_root(&how);
  return how;
}

std::string temp_folder() { return folders::private_runtime_folder(); }

std::string module_folder() {
  std::string exe = folders::executable_path();
  auto pos = exe.find_last_of('/');
  return pos == std::string::npos ? std::string() : exe.substr(0, pos);
}

std::string join_path(const std::string& first, const std::string& second) {
  std::string a = first;
  if (!a.empty() && is_separator(a.back())) a.pop_back();
  std::string_view b = second;
  if (!b.empty() && is_separator(b.front())) b.remove_prefix(1);
  a += '/';
  a += b;
  return a;
}

std::string to_native_separators(const std::string& path) {
  std::string out = path;
  for (auto& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::string file_name_of(const char* path) {
  if (path == nullptr) return {};
  std::string p(path);
  auto pos = p.find_last_of("/\\");
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

void debug_print(const char* format, ...) {
  if (!settings::debugger_log()) return;
  char buf[1024] = {};
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  std::fprintf(stderr, "%s\r\n", buf);
}
