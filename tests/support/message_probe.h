// A handle on the calling thread's queue that tells how soon a posted message
// reaches it: a window's thread that waits on something else answers late.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

#include "platform/message_queue.h"
#include "tests/support/test_support.h"

namespace test_support {

class message_probe : public message_handler {
 public:
  message_probe() : hwnd_(register_window_handle(this)) {}
  ~message_probe() override { unregister_window_handle(hwnd_); }
  message_probe(const message_probe&) = delete;
  message_probe& operator=(const message_probe&) = delete;

  void handle_message(UINT, WPARAM, LPARAM) override { arrived_ = true; }

  // The quickest of `tries` round trips: a thread held by a request answers
  // none of them in time, while one busy moment of a loaded machine is
  // passed over.
  std::chrono::milliseconds best_round_trip(const std::function<void()>& pump, int tries = 3) {
    auto best = round_trip(pump);
    for (int i = 1; i < tries; ++i) best = std::min(best, round_trip(pump));
    return best;
  }

  // Posts a message and runs `pump` until it has arrived; how long that took
  // (at least `deadline` when it never did).
  std::chrono::milliseconds round_trip(const std::function<void()>& pump,
                                       std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    arrived_ = false;
    const auto started = std::chrono::steady_clock::now();
    PostMessage(hwnd_, WM_USER + 1, 0, 0);
    if (!wait_until([&] { return arrived_; }, deadline, pump)) return deadline;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  }

 private:
  HWND hwnd_;
  bool arrived_ = false;
};

}  // namespace test_support
