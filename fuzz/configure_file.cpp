// "cfg.xml" as the configuration loads and saves it, in a temporary APPDATA:
// whatever the file holds, loading leaves a complete file behind that loads
// back to the same values, readable by its owner only, with no clear
// password in it and none kept without "remember".
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "common/Configure.h"
#include "common/UtilsEx.h"
#include "platform/code_page.h"
#include "fuzz/fuzz_folder.h"

namespace fs = std::filesystem;

namespace {

std::string g_appdata;
std::string g_file;

bool same(const Configure& a, const Configure& b) {
  return a.remember() == b.remember() && a.name() == b.name() && a.pwd() == b.pwd();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  code_page::set_ansi(code_page::k_gbk);
  g_appdata = fuzz_support::private_folder("fuzz_cfg");
  ::setenv("APPDATA", g_appdata.c_str(), 1);
  g_file = wide_to_utf8(Configure::file_path());
  if (g_file.rfind(g_appdata + "/", 0) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(g_file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
  }
  Configure loaded;  // loads, and repairs a damaged file
  const std::u16string version = loaded.get_version();

  // Kept values are never a clear password, and only with remember.
  if (!loaded.remember() && !loaded.remembered_digest().empty()) std::abort();
  const std::string digest = loaded.remembered_digest();
  if (!digest.empty() && !Configure::is_digest(std::u16string(digest.begin(), digest.end()))) std::abort();

  // A save writes what a load reads back.
  if (!loaded.save()) std::abort();
  struct stat st {};
  if (::stat(g_file.c_str(), &st) != 0 || (st.st_mode & 077) != 0) std::abort();
  Configure again;
  if (!same(loaded, again) || again.get_version() != version) std::abort();
  if (!again.pwd().empty() && !again.password_is_digest()) std::abort();
  // Only the file is left in the folder: no temporary file stays behind.
  for (const auto& entry : fs::directory_iterator(fs::path(g_file).parent_path())) {
    if (entry.path() != g_file) std::abort();
  }
  return 0;
}
