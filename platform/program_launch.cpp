// The desktop's handler started with posix_spawnp and reaped by a waiting thread.
#include "platform/program_launch.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

extern char** environ;

namespace program_launch {

bool open_with_desktop(const std::string& path) {
  struct stat st{};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  std::string handler = "xdg-open";
  std::string file = path;
  std::vector<char*> argv{handler.data(), file.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawnp(&pid, handler.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
  // Nobody waits for the handler; this thread collects its exit so no zombie stays.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace program_launch
