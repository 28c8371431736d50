// Starts a program and times it to its first mapped top-level window on the X
// server of $DISPLAY (the MapNotify the server sends), then reads its resident
// memory there and once more after a short settle, and ends it.
// Prints one line: "<ms to map> <RSS kB at map> <RSS kB settled> <CPU ms at map>".
//   map_timer [--settle-ms N] PROGRAM [ARGS...]
#include <xcb/xcb.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace {

using clock_type = std::chrono::steady_clock;

long rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// CPU time of all the process's threads so far, in ms (the scheduler's own
// nanosecond count, not the 10-ms ticks of /proc/<pid>/stat).
double cpu_ms(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  double ns = 0;
  if (DIR* d = ::opendir(tasks.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream stat(tasks + "/" + e->d_name + "/schedstat");
      double run = 0;
      if (stat >> run) ns += run;
    }
    ::closedir(d);
  }
  return ns / 1e6;
}

void end(pid_t pid) {
  ::kill(pid, SIGTERM);
  if (process::wait_for_exit(pid, std::chrono::seconds(5)) == process::wait_result::timed_out) {
    ::kill(pid, SIGKILL);
    process::wait_for_exit(pid, std::chrono::seconds(5));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int settle_ms = 1000;
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "--settle-ms") == 0) {
    settle_ms = std::atoi(argv[2]);
    first = 3;
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: map_timer [--settle-ms N] PROGRAM [ARGS...]\n");
    return 2;
  }
  xcb_connection_t* x = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(x)) {
    std::fprintf(stderr, "map_timer: no X display\n");
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
  const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(x, screen->root, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(x);
  // Subscribed before the start: no map can be missed.
  xcb_get_input_focus_reply_t* sync = xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr);
  std::free(sync);

  std::vector<std::string> args(argv + first + 1, argv + argc);
  std::string error;
  auto start = clock_type::now();
  auto pid = process::spawn_detached(argv[first], args, &error);
  if (!pid) {
    std::fprintf(stderr, "map_timer: cannot start %s: %s\n", argv[first], error.c_str());
    return 1;
  }
  auto deadline = start + std::chrono::seconds(60);
  double map_ms = -1;
  while (map_ms < 0) {
    while (xcb_generic_event_t* e = xcb_poll_for_event(x)) {
      if ((e->response_type & 0x7F) == XCB_MAP_NOTIFY) {
        auto* m = reinterpret_cast<xcb_map_notify_event_t*>(e);
        if (!m->override_redirect) map_ms = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
      }
      std::free(e);
      if (map_ms >= 0) break;
    }
    if (map_ms >= 0) break;
    if (xcb_connection_has_error(x) || clock_type::now() > deadline ||
        process::wait_for_exit(*pid, std::chrono::milliseconds(0)) == process::wait_result::exited) {
      std::fprintf(stderr, "map_timer: %s mapped no window\n", argv[first]);
      end(*pid);
      return 1;
    }
    pollfd p{xcb_get_file_descriptor(x), POLLIN, 0};
    ::poll(&p, 1, 100);
  }
  double cpu_at_map = cpu_ms(*pid);
  long at_map = rss_kb(*pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
  long settled = rss_kb(*pid);
  end(*pid);
  xcb_disconnect(x);
  std::printf("%.1f %ld %ld %.1f\n", map_ms, at_map, settled, cpu_at_map);
  return 0;
}
