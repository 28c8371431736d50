// The window's worker thread without a window: a registered handle on this
// thread's queue stands in for it and delivers the results as the window does.
#include "student/background_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/message_queue.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

// Holds only a reference, so the work must outlive it: each test declares the work first, and the
// window, destroyed before it, takes its handle away while the work still exists.
class owner : public message_handler {
 public:
  explicit owner(background_work& work) : work_(work), hwnd(register_window_handle(this)) { work_.set_window(hwnd); }
  ~owner() override { unregister_window_handle(hwnd); }
  void handle_message(UINT msg, WPARAM, LPARAM) override {
    if (msg == WM_WORK_DONE) work_.deliver();
  }

 private:
  background_work& work_;

 public:
  HWND hwnd;
};

// Results arrive only through handle_message, so a wait that didn't dispatch this thread's queue
// would sit out its whole deadline.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds deadline = 10s) {
  return test_support::wait_until(done, deadline, [] {
    message_queue::current().dispatch_pending();
    std::this_thread::sleep_for(1ms);
  });
}

TEST(background_work, pieces_run_off_the_window_thread_and_results_arrive_on_it_in_order) {
  background_work work;
  owner window(work);
  const std::thread::id ui = std::this_thread::get_id();
  std::vector<std::string> seen;
  // Atomic because the pieces raise it off this thread; seen needs no lock, as only the delivered
  // closures touch it, here.
  std::atomic<int> off_thread{0};
  for (int i = 0; i < 5; ++i) {
    // i is captured by value because the piece may run after the loop has moved on.
    ASSERT_TRUE(work.start([&, i](const std::atomic<bool>&) {
      if (std::this_thread::get_id() != ui) ++off_thread;
      return background_work::result([&, i] {
        EXPECT_EQ(std::this_thread::get_id(), ui);
        seen.push_back("piece " + std::to_string(i));
      });
    }));
  }
  // Each piece counts itself before it returns its result, so five deliveries mean off_thread is
  // final too.
  ASSERT_TRUE(pump_until([&] { return seen.size() == 5; }));
  EXPECT_EQ(off_thread.load(), 5);
  EXPECT_EQ(seen, (std::vector<std::string>{"piece 0", "piece 1", "piece 2", "piece 3", "piece 4"}));
  EXPECT_FALSE(work.busy());
}

TEST(background_work, a_piece_that_throws_leaves_the_thread_serving_the_next) {
  background_work work;
  owner window(work);
  bool next_done = false;
  // Throws before there is any result, so next_done can only come from the second piece.
  ASSERT_TRUE(work.start([](const std::atomic<bool>&) -> background_work::result { throw std::runtime_error("no"); }));
  ASSERT_TRUE(work.start([&](const std::atomic<bool>&) { return background_work::result([&] { next_done = true; }); }));
  EXPECT_TRUE(pump_until([&] { return next_done; }));
}

TEST(background_work, stop_ends_a_waiting_piece_at_once_and_drops_what_is_queued_and_undelivered) {
  background_work work;
  owner window(work);
  std::atomic<bool> waiting{false};
  bool delivered = false;
  int queued_ran = 0;
  // A request that ends only on the cancel flag, like a transfer that never answers.
  ASSERT_TRUE(work.start([&](const std::atomic<bool>& cancelled) {
    waiting.store(true);
    while (!cancelled.load()) std::this_thread::sleep_for(1ms);
    // Reached only after the cancel, so stop() meets a finished result that must not be delivered.
    return background_work::result([&] { delivered = true; });
  }));
  ASSERT_TRUE(work.start([&](const std::atomic<bool>&) {
    ++queued_ran;
    return background_work::result();
  }));
  // Without this wait stop() could come before the first piece runs, and no running piece would be
  // tested.
  ASSERT_TRUE(pump_until([&] { return waiting.load(); }));
  EXPECT_TRUE(work.busy());

  const auto started = std::chrono::steady_clock::now();
  work.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  // Gives a WM_WORK_DONE already in the queue its chance; otherwise delivered would be false
  // merely because nothing was dispatched.
  message_queue::current().dispatch_pending();
  EXPECT_FALSE(delivered);
  EXPECT_EQ(queued_ran, 0);
  EXPECT_FALSE(work.start([](const std::atomic<bool>&) { return background_work::result(); }));
}

}  // namespace
