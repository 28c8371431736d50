// Program start and bounded wait over posix_spawn, pidfd and waitpid.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

// Starts a program detached from the caller and waits for a child with a time limit.
// spawn_detached builds the argument words, describes the child's descriptors, session and
// signals, and returns its id. The child stays a zombie after it ends until someone reaps it,
// which wait_for_exit does when it ends within the limit; after a timeout it can be called again
// with the same id.
extern char** environ;

namespace process {

std::optional<pid_t> spawn_detached(const std::string& program, const std::vector<std::string>& args,
                                    std::string* error) {
  auto fail = [error](const std::string& why) -> std::optional<pid_t> {
    if (error != nullptr) *error = why;
    return std::nullopt;
  };
  if (program.empty()) return fail("no program named");

  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once the words are complete, since a growing vector would move short
  // strings and leave them dangling.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Sockets and files the caller opened without close-on-exec must not live
  // on in a program that may outlast it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The mask and default set below take effect only because their flags are named here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none;
  sigemptyset(&none);
  // A blocked-signal mask is inherited through exec, so without this the child could start with
  // signals blocked by the calling thread.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Ignored signals also stay ignored through exec; these four go back to their default action.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) return fail(std::strerror(rc));
  return pid;
}

wait_result wait_for_exit(pid_t pid, std::chrono::milliseconds limit, int* exit_code) {
  // To waitpid, 0 or a negative id means a process group or any child, so it could reap the wrong
  // one.
  if (pid <= 0) return wait_result::failed;
  auto reaped = [exit_code](int status) {
    if (exit_code != nullptr) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return wait_result::exited;
  };
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    // Asked before the time is checked, so a limit of 0 still reaps a child that has already
    // ended.
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      if (fd >= 0) ::close(fd);
      return reaped(status);
    }
    if (got < 0 && errno != EINTR) {
      if (fd >= 0) ::close(fd);
      return wait_result::failed;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (fd >= 0) ::close(fd);
      return wait_result::timed_out;
    }
    if (fd >= 0) {
      // Readable once the child has ended.
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      // Kernels without pidfd: look again shortly.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
}

}  // namespace process
