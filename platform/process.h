// Starting our own programs, standing in for the shell's "open" of a program:
// posix_spawn with separate argument words (never a shell), and waiting for a
// started program to end with a time limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace process {

// Starts `program` (a full path, ANSI/file-system bytes) with `args` as
// argv[1..], each word passed unchanged: nothing in them is interpreted. The
// child gets its own session (so a signal to the caller's terminal or process
// group does not reach it), standard input from /dev/null, the caller's output
// and error, the caller's environment and working folder, and no other
// descriptor of the caller. Not waited for. Returns the child's id, or nullopt
// with the reason in `error` (missing, not executable, ...). Any thread.
std::optional<pid_t> spawn_detached(const std::string& program, const std::vector<std::string>& args,
                                    std::string* error = nullptr);

enum class wait_result {
  exited,     // ended; its status is reaped
  timed_out,  // still running after `limit`; may be waited for again
  failed,     // not a child of this process (or already reaped)
};

// Waits up to `limit` for a child started by spawn_detached to end and reaps
// it. `exit_code` gets its exit status, or -1 when a signal ended it. Blocks
// the calling thread; any thread, but one waiter per child.
wait_result wait_for_exit(pid_t pid, std::chrono::milliseconds limit, int* exit_code = nullptr);

}  // namespace process
