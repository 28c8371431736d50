// A program that crashes in the way named by its argument, with the crash
// handler linked in the way the real programs link it.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "common/crash_handler.h"

// Exported (the program is linked with exported symbols) so the dump's
// backtrace can name them.
extern "C" {

int* volatile g_null_target = nullptr;
volatile int g_zero = 0;
volatile int g_recursion_limit = -1;  // never reached; keeps the compiler from calling it endless

// Not checked by the undefined-behaviour sanitizer: these must reach the crash
// handler as the signal itself, not as the sanitizer's report.
#define LUMO_RAW_FAULT __attribute__((noinline, no_sanitize("undefined")))

LUMO_RAW_FAULT void crash_by_null_write() { *g_null_target = 1; }

// Called through a pointer the compiler cannot see as noreturn, and not as a
// tail call, so the frame of crash_by_abort stays on the stack.
void (*volatile g_abort)() = std::abort;

__attribute__((noinline)) void crash_by_abort() {
  g_abort();
  g_zero = 0;
}

__attribute__((noinline)) void crash_by_uncaught_exception() { throw std::runtime_error("helper failed on purpose"); }

__attribute__((noinline)) int crash_by_deep_recursion(int depth) {
  if (depth == g_recursion_limit) return 0;
  volatile char frame[512];
  frame[depth % sizeof frame] = static_cast<char>(depth);
  // Not a tail call: the frame stays live across the recursion.
  return crash_by_deep_recursion(depth + 1) + frame[(depth + 1) % sizeof frame];
}

LUMO_RAW_FAULT int crash_by_division() { return 7 / g_zero; }

__attribute__((noinline)) void crash_in_thread() {
  std::thread t([] { throw std::logic_error("thread failed on purpose"); });
  t.join();
}

__attribute__((noinline)) void crash_in_two_threads() {
  // Both threads fault at about the same moment; one dump must come out.
  std::atomic<bool> go{false};
  std::thread a([&] {
    while (!go) {
    }
    crash_by_null_write();
  });
  std::thread b([&] {
    while (!go) {
    }
    crash_by_null_write();
  });
  go = true;
  a.join();
  b.join();
}

}  // extern "C"

int main(int argc, char** argv) {
  // The dump is the record here: no core file in the build folder.
  struct rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  if (argc < 2) {
    std::fprintf(stderr, "usage: crash_helper MODE\n");
    return 2;
  }
  if (!crash_handler_installed()) {
    std::fprintf(stderr, "crash handler was not installed before main\n");
    return 3;
  }
  const char* mode = argv[1];
  if (std::strcmp(mode, "null_write") == 0) crash_by_null_write();
  if (std::strcmp(mode, "abort") == 0) crash_by_abort();
  if (std::strcmp(mode, "uncaught_exception") == 0) crash_by_uncaught_exception();
  if (std::strcmp(mode, "deep_recursion") == 0) return crash_by_deep_recursion(0);
  if (std::strcmp(mode, "division") == 0) return crash_by_division();
  if (std::strcmp(mode, "thread_exception") == 0) crash_in_thread();
  if (std::strcmp(mode, "two_threads") == 0) crash_in_two_threads();
  if (std::strcmp(mode, "none") == 0) return 0;
  std::fprintf(stderr, "unknown mode %s\n", mode);
  return 2;
}
