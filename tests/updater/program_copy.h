// A copy of sleep(1) started from a given path: a busy program file, or a
// client of an installation for the updater to end. Killed at the end.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "tests/support/test_support.h"

extern char** environ;

namespace test_support {

class program_copy {
 public:
  explicit program_copy(const std::string& path) {
    namespace fs = std::filesystem;
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
    char arg0[] = "student";
    char arg1[] = "60";
    char* argv[] = {arg0, arg1, nullptr};
    posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ);
    std::error_code ec;
    std::string exe = "/proc/" + std::to_string(pid_) + "/exe";
    wait_until([&] { return fs::read_symlink(exe, ec) == fs::path(path); });
  }
  ~program_copy() {
    kill(pid_, SIGKILL);
    if (!reaped_) waitpid(pid_, nullptr, 0);
  }
  program_copy(const program_copy&) = delete;
  program_copy& operator=(const program_copy&) = delete;

  // True once the process has ended; reaps it.
  bool ended() {
    if (!reaped_ && waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
  }

 private:
  pid_t pid_ = 0;
  bool reaped_ = false;
};

}  // namespace test_support
