// Private runtime folder and executable path.
#include "folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "settings.h"

namespace folders {

std::string private_runtime_folder() {
  std::string path = settings::runtime_folder_path();
  std::string bare = path.substr(0, path.size() - 1);
  if (::mkdir(bare.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st{};
  // lstat: a link planted at this name by someone else must not be followed.
  if (::lstat(bare.c_str(), &st) != 0) return {};
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return {};
  if ((st.st_mode & 077) != 0 && ::chmod(bare.c_str(), 0700) != 0) return {};
  return path;
}

std::string executable_path() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace folders
