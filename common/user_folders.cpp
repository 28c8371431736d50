// The settings and log folders, and the one-time move out of the data folder.
#include "common/user_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/UtilsEx.h"
#include "platform/code_page.h"

namespace user_folders {
namespace {

bool appdata_set() {
  const char* v = std::getenv("APPDATA");
  return v != nullptr && *v != '\0';
}

// $variable if it is an absolute path, else $HOME + `home_relative`, with a
// trailing "/"; empty when neither is usable (relative values are ignored,
// as the base directory rules say).
std::string xdg_base(const char* variable, const char* home_relative) {
  std::string base;
  if (const char* v = std::getenv(variable); v != nullptr && v[0] == '/') {
    base = v;
  } else if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
    base = std::string(h) + home_relative;
  }
  if (!base.empty() && base.back() != '/') base += '/';
  return base;
}

// Makes every missing level of `folder` ("/"-terminated): the levels above
// the last 0700 (base folders as the base directory rules ask, and lumo/),
// the last one with `last_mode`.
bool make_levels(const std::string& folder, mode_t last_mode) {
  for (std::size_t i = 1; i < folder.size(); ++i) {
    if (folder[i] != '/') continue;
    const bool last = i + 1 == folder.size();
    if (::mkdir(folder.substr(0, i).c_str(), last ? last_mode : 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st{};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string new_config_folder() {
  std::string base = xdg_base("XDG_CONFIG_HOME", "/.config");
  return base.empty() ? std::string() : base + "lumo/";
}

std::string new_log_folder() {
  std::string base = xdg_base("XDG_STATE_HOME", "/.local/state");
  return base.empty() ? std::string() : base + "lumo/log/";
}

std::string old_data_folder() {
  std::string base = xdg_base("XDG_DATA_HOME", "/.local/share");
  return base.empty() ? std::string() : base + "lumo/Student/";
}

std::u16string made(const std::string& folder, mode_t last_mode) {
  if (!make_levels(folder, last_mode)) return {};
  return code_page::to_utf16(folder, code_page::k_utf8);
}

std::u16string legacy(const std::u16string& relative) {
  make_appdata_folder(u"lumo");
  make_appdata_folder(u"lumo\\Student");
  std::u16string folder = make_appdata_folder(relative);
  if (!folder.empty() && folder.back() != u'/') folder += u'/';
  return folder;
}

std::string error_text(int error) { return std::strerror(error); }

bool sync_folder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

enum class outcome { moved, name_taken, failed };

// Across file systems: a complete, synced copy under a temporary name, linked
// to its name (which fails rather than replaces), and only then the original
// removed. A link is made anew with the same target.
outcome copy_across(const std::string& from, const std::string& to, const std::string& to_folder,
                    std::string* why) {
  struct stat st{};
  if (::lstat(from.c_str(), &st) != 0) {
    *why = error_text(errno);
    return outcome::failed;
  }
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
      *why = "the link cannot be read";
      return outcome::failed;
    }
    target.resize(static_cast<std::size_t>(n));
    if (::symlink(target.c_str(), to.c_str()) != 0) {
      if (errno == EEXIST) return outcome::name_taken;
      *why = error_text(errno);
      return outcome::failed;
    }
  } else if (S_ISREG(st.st_mode)) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) {
      *why = error_text(errno);
      return outcome::failed;
    }
    std::string temp = to_folder + ".moving-XXXXXX";
    int out = ::mkostemp(temp.data(), O_CLOEXEC);
    if (out < 0) {
      *why = error_text(errno);
      ::close(in);
      return outcome::failed;
    }
    bool ok = true;
    char buffer[64 * 1024];
    for (;;) {
      ssize_t n = ::read(in, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      for (ssize_t done = 0; ok && done < n;) {
        ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) ok = false;
        else done += w;
      }
      if (!ok) break;
    }
    if (!ok) *why = error_text(errno);
    ok = ok && ::fchmod(out, st.st_mode & 07777) == 0 && ::fsync(out) == 0;
    ::close(in);
    if (::close(out) != 0) ok = false;
    if (!ok) {
      if (why->empty()) *why = error_text(errno);
      ::unlink(temp.c_str());
      return outcome::failed;
    }
    int linked = ::link(temp.c_str(), to.c_str());
    int link_error = errno;
    ::unlink(temp.c_str());
    if (linked != 0) {
      if (link_error == EEXIST) return outcome::name_taken;
      *why = error_text(link_error);
      return outcome::failed;
    }
  } else {
    *why = "neither a file nor a link";
    return outcome::failed;
  }
  // The copy is on disk under its name before the original goes.
  sync_folder(to_folder);
  if (::unlink(from.c_str()) != 0) {
    *why = "copied, but the original stays: " + error_text(errno);
    return outcome::failed;
  }
  return outcome::moved;
}

outcome move_entry(const std::string& from, const std::string& to, const std::string& to_folder,
                   std::string* why) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return outcome::moved;
  int error = errno;
  if (error == EEXIST) return outcome::name_taken;
  if (error == EINVAL || error == ENOSYS) {
    // A file system without a rename that refuses to replace: a second name,
    // then the old one goes (link() refuses to replace, too).
    struct stat st{};
    if (::lstat(from.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return outcome::moved;
    }
    error = errno;
    if (error == EEXIST) return outcome::name_taken;
  }
  if (error == EXDEV) return copy_across(from, to, to_folder, why);
  *why = error_text(error);
  return outcome::failed;
}

// Moves every entry of `from_folder` into `to_folder` (both "/"-terminated)
// and removes `from_folder` when that leaves it empty.
void move_folder(const std::string& from_folder, const std::string& to_folder, mode_t to_mode,
                 std::vector<std::string>& lines) {
  struct stat st{};
  if (::lstat(from_folder.substr(0, from_folder.size() - 1).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (!make_levels(to_folder, to_mode)) {
    lines.push_back("cannot make " + to_folder + ": " + error_text(errno) + "; " + from_folder + " stays");
    return;
  }
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(from_folder.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  std::size_t moved = 0;
  for (const std::string& name : names) {
    std::string why;
    switch (move_entry(from_folder + name, to_folder + name, to_folder, &why)) {
      case outcome::moved:
        ++moved;
        break;
      case outcome::name_taken:
        lines.push_back("kept " + from_folder + name + ": " + to_folder + " holds that name already");
        break;
      case outcome::failed:
        // Gone meanwhile: another start of ours moved it.
        if (::lstat((from_folder + name).c_str(), &st) != 0 && errno == ENOENT) break;
        lines.push_back("cannot move " + from_folder + name + ": " + why);
        break;
    }
  }
  if (moved > 0) {
    lines.push_back("moved " + std::to_string(moved) + (moved == 1 ? " file from " : " files from ") +
                    from_folder + " to " + to_folder);
  }
  ::rmdir(from_folder.c_str());
}

}  // namespace

std::u16string make_config_folder() {
  if (appdata_set()) return legacy(u"lumo\\Student\\Configure");
  std::string folder = new_config_folder();
  return folder.empty() ? legacy(u"lumo\\Student\\Configure") : made(folder, 0700);
}

std::u16string make_log_folder() {
  if (appdata_set()) return legacy(u"lumo\\Student\\log");
  std::string folder = new_log_folder();
  if (folder.empty()) return legacy(u"lumo\\Student\\log");
  // Levels above the last are made 0700: the lumo level keeps logs naming
  // the pupil private.
  return made(folder, 0755);
}

std::vector<std::string> move_old_layout() {
  std::vector<std::string> lines;
  if (appdata_set()) return lines;
  const std::string old_data = old_data_folder();
  const std::string config = new_config_folder();
  const std::string logs = new_log_folder();
  if (old_data.empty()) return lines;
  if (!config.empty()) move_folder(old_data + "Configure/", config, 0700, lines);
  if (!logs.empty()) move_folder(old_data + "log/", logs, 0755, lines);
  return lines;
}

}  // namespace user_folders
