// flock-based single-instance lock.
#include "single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "folders.h"

namespace single_instance {
namespace {
// Turns a name into an exclusive, non-blocking flock on a file in the runtime folder and keeps the
// descriptor in a map guarded by the mutex. The kernel drops the lock when the process ends, so a
// leftover file blocks nobody.
std::mutex g_mutex;
std::map<std::string, int> g_held;  // name -> descriptor, never closed
}  // namespace

result acquire(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return result::unavailable;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  // A second open of the file would conflict with our own flock and report held_elsewhere.
  if (g_held.count(name)) return result::acquired;
  std::string folder = folders::private_runtime_folder();
  if (folder.empty()) return result::unavailable;
  std::string path = folder + name + ".lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return result::unavailable;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Read errno before close, which may overwrite it.
    bool busy = errno == EWOULDBLOCK;
    ::close(fd);
    return busy ? result::held_elsewhere : result::unavailable;
  }
  g_held[name] = fd;
  return result::acquired;
}

}  // namespace single_instance
