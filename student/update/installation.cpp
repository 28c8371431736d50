// Ownership, permission and the package marker: permission alone would let
// root update a package's files behind the package manager's back.
#include "student/update/installation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/UtilsEx.h"

bool installation_updatable(const std::string& folder, std::string* why) {
  auto refuse = [&](const std::string& reason) {
    if (why != nullptr) *why = reason;
    return false;
  };
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return refuse(folder + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return refuse(folder + " is not a folder");
  if (st.st_uid != ::geteuid()) return refuse(folder + " belongs to another user");
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) != 0) return refuse(folder + " cannot be written: " + std::strerror(errno));
  const std::string marker = join_path(folder, k_package_marker);
  if (::access(marker.c_str(), F_OK) == 0) return refuse(folder + " was installed by a package");
  if (why != nullptr) why->clear();
  return true;
}
