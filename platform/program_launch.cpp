// Programs started with posix_spawn and reaped by a waiting thread.
#include "platform/program_launch.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace program_launch {
namespace {

bool spawn(const std::string& program, const std::vector<std::string>& args, bool search_path) {
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = search_path ? ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ)
                       : ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return false;
  // Nobody waits for these programs; a thread of its own collects the exit so
  // no zombie stays behind.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace

bool start_program(const std::string& program, const std::vector<std::string>& args) {
  if (program.empty()) return false;
  return spawn(program, args, false);
}

bool open_with_desktop(const std::string& path) {
  struct stat st{};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  return spawn("xdg-open", {path}, true);
}

}  // namespace program_launch
