// A program of the build run as a child process, its standard input and
// output (with standard error) on pipes; killed if the test ends early.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace test_support {

class child_process {
 public:
  // Runs `program` from the build's program folder (LUMO_BIN_DIR) with `args`.
  // pid() is -1 when it could not be started.
  child_process(const std::string& program, std::vector<std::string> args) {
    const char* bin = std::getenv("LUMO_BIN_DIR");
    args.insert(args.begin(), std::string(bin != nullptr ? bin : ".") + "/" + program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    if (::posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = ::fdopen(in[1], "w");
    out_fd_ = out[0];
  }
  ~child_process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (in_ != nullptr) std::fclose(in_);
    if (out_fd_ >= 0) ::close(out_fd_);
  }
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  pid_t pid() const { return pid_; }

  // Writes one line to the program's standard input.
  void command(const std::string& line) {
    if (in_ == nullptr) return;
    std::fputs((line + "\n").c_str(), in_);
    std::fflush(in_);
  }

  // The next output line (with its line feed); empty at the end of the
  // output or when none comes within `deadline`.
  std::string read_line(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      const auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl + 1);
        pending_.erase(0, nl + 1);
        return line;
      }
      if (!fill(end)) {
        std::string rest;
        rest.swap(pending_);
        return rest;
      }
    }
  }

  // The next output line holding `text`, skipping others; empty as read_line.
  std::string line_with(const std::string& text, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      std::string line = read_line(left);
      if (line.empty()) return {};
      if (line.find(text) != std::string::npos) return line;
    }
  }

  // All output up to its end, or what came within `deadline`.
  std::string read_all(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (fill(end)) {
    }
    std::string all;
    all.swap(pending_);
    return all;
  }

  // Waits for the program to end: its exit status, or -1 if a signal ended it.
  int wait() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return -1;
  }

 private:
  // Reads what is there into pending_; false at the end of the output or the deadline.
  bool fill(std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (out_fd_ < 0 || left.count() <= 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    char buf[4096];
    const ssize_t got = ::read(out_fd_, buf, sizeof buf);
    if (got <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(got));
    return true;
  }

  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  int out_fd_ = -1;
  std::string pending_;
};

}  // namespace test_support
