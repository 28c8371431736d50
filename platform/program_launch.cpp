// The desktop's handler started through spawn_detached and reaped by a waiting thread.
#include "platform/program_launch.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/process.h"

namespace program_launch {

namespace {

// The handler is found on PATH, as the desktop installs it.
std::string find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string folder = folders.substr(start, end - start);
    if (!folder.empty()) {
      std::string candidate = folder + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return {};
}

bool start_handler(const std::string& target) {
  std::string handler = find_on_path("xdg-open");
  if (handler.empty()) return false;
  std::optional<pid_t> pid = process::spawn_detached(handler, {target});
  if (!pid) return false;
  // Nobody waits for the handler; this thread collects its exit so no zombie stays.
  std::thread([pid = *pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace

bool open_with_desktop(const std::string& path) {
  struct stat st{};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  return start_handler(path);
}

bool open_address_with_desktop(const std::string& url) { return !url.empty() && start_handler(url); }

}  // namespace program_launch
