// The shell's "open" verb for web addresses.
#include "updater/desktop_open.h"

#include <spawn.h>
#include <sys/wait.h>

#include <thread>

extern char** environ;

bool open_with_desktop(const std::string& url) {
  std::string program = "xdg-open";
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  // Reaped in the background so no zombie stays while the program runs on.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return true;
}
