// Posted messages, timers and watched descriptors: order, owning thread, dead handles, quit.
#include "platform/message_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace {

// Exercises the queue of the test's own thread through handlers that record what reaches them. A
// window handle ties a handler to the thread that registers it, and posts, timers and readable
// descriptors are all delivered there: by run, which waits until a quit code arrives, or by
// dispatch_pending and dispatch_readable, which an outside loop calls. The queue outlives a single
// test, so handles, timers, watches and hooks that point at a test's locals have to be taken off
// before it ends.
struct recorder : message_handler {
  std::mutex mutex;
  std::vector<std::pair<UINT, WPARAM>> got;
  std::vector<std::thread::id> threads;
  void handle_message(UINT msg, WPARAM w, LPARAM) override {
    std::lock_guard<std::mutex> lock(mutex);
    got.emplace_back(msg, w);
    threads.push_back(std::this_thread::get_id());
  }
};

}  // namespace

TEST(message_queue, messages_from_other_threads_arrive_in_order_on_owner) {
  recorder r;
  HWND hwnd = register_window_handle(&r);
  std::thread poster([hwnd] {
    for (WPARAM i = 0; i < 1000; ++i) PostMessage(hwnd, WM_USER + 1, i, 0);
    PostMessage(hwnd, WM_USER + 2, 0, 0);
  });
  struct quitter : message_handler {
    void handle_message(UINT msg, WPARAM, LPARAM) override {
      if (msg == WM_USER + 2) PostQuitMessage(7);
    }
  };
  // The quitting handler runs on this thread, so the quit lands on this queue.
  quitter q;
  HWND qh = register_window_handle(&q);
  // Joins the first poster before asking for the quit, so all 1001 messages are queued ahead of it
  // and run cannot return early.
  std::thread poster2([qh, hwnd, &poster] {
    poster.join();
    PostMessage(qh, WM_USER + 2, 0, 0);
    (void)hwnd;
  });
  int code = message_queue::current().run();
  poster2.join();
  EXPECT_EQ(code, 7);
  ASSERT_EQ(r.got.size(), 1001u);
  for (WPARAM i = 0; i < 1000; ++i) ASSERT_EQ(r.got[i].second, i);
  for (auto id : r.threads) EXPECT_EQ(id, std::this_thread::get_id());
  unregister_window_handle(hwnd);
  unregister_window_handle(qh);
}

TEST(message_queue, nothing_delivered_after_handle_is_gone) {
  recorder r;
  HWND hwnd = register_window_handle(&r);
  EXPECT_TRUE(IsWindow(hwnd));
  EXPECT_TRUE(PostMessage(hwnd, WM_USER + 1, 1, 0));  // queued before the handle ends
  unregister_window_handle(hwnd);
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_FALSE(PostMessage(hwnd, WM_USER + 1, 2, 0));
  EXPECT_FALSE(PostMessage(nullptr, WM_USER + 1, 3, 0));
  // No value means no quit was met; the message queued for the dead handle is dropped on the way.
  EXPECT_FALSE(message_queue::current().dispatch_pending().has_value());
  EXPECT_TRUE(r.got.empty());
}

TEST(message_queue, post_to_handle_of_finished_thread_fails) {
  recorder r;
  HWND hwnd = nullptr;
  // The handle belongs to the queue of this short-lived thread and is dead once it has ended.
  std::thread t([&] { hwnd = register_window_handle(&r); });
  t.join();
  EXPECT_FALSE(PostMessage(hwnd, WM_USER, 0, 0));
}

TEST(message_queue, timers_fire_with_their_ids_until_killed) {
  struct timer_counter : message_handler {
    HWND self = nullptr;
    int fast = 0, slow = 0;
    void handle_message(UINT msg, WPARAM id, LPARAM) override {
      if (msg != WM_TIMER) return;
      if (id == 1) ++fast;
      if (id == 2) ++slow;
      // The third tick of the 5 ms timer ends the run after about 15 ms, long before the 60-second
      // timer is due, so slow stays 0.
      if (fast == 3) {
        KillTimer(self, 1);
        PostQuitMessage(0);
      }
    }
  } h;
  h.self = register_window_handle(&h);
  ASSERT_TRUE(SetTimer(h.self, 1, 5));
  ASSERT_TRUE(SetTimer(h.self, 2, 60000));
  EXPECT_EQ(message_queue::current().run(), 0);
  EXPECT_EQ(h.fast, 3);
  EXPECT_EQ(h.slow, 0);
  // The handler has killed timer 1 already, while timer 2 is still set.
  EXPECT_FALSE(KillTimer(h.self, 1));
  EXPECT_TRUE(KillTimer(h.self, 2));
  unregister_window_handle(h.self);
  EXPECT_FALSE(SetTimer(h.self, 1, 5));
}

TEST(message_queue, outside_loop_is_woken_and_drives_dispatch) {
  recorder r;
  HWND hwnd = register_window_handle(&r);
  std::atomic<int> wakes{0};
  message_queue::current().set_waker([&] { ++wakes; });
  // Joined at once, so the post and its wake-up are over before the count is read.
  std::thread([hwnd] { PostMessage(hwnd, WM_USER + 3, 9, 0); }).join();
  EXPECT_GE(wakes.load(), 1);
  EXPECT_TRUE(r.got.empty());  // delivered only when the owner dispatches
  EXPECT_FALSE(message_queue::current().dispatch_pending().has_value());
  ASSERT_EQ(r.got.size(), 1u);
  EXPECT_EQ(r.got[0].second, 9u);

  SetTimer(hwnd, 4, 1000);
  auto due = message_queue::current().next_timer_due();
  ASSERT_TRUE(due.has_value());
  EXPECT_GT(*due, message_queue::clock::now());
  KillTimer(hwnd, 4);
  EXPECT_FALSE(message_queue::current().next_timer_due().has_value());

  // The quit is queued ahead of the message and ends the round: the first dispatch returns 3 and
  // leaves the message, the second delivers it and finds no quit, as the code is handed out once.
  PostQuitMessage(3);
  PostMessage(hwnd, WM_USER + 4, 0, 0);
  EXPECT_EQ(message_queue::current().dispatch_pending(), 3);
  EXPECT_EQ(r.got.size(), 1u);  // the message after the quit stays queued
  EXPECT_FALSE(message_queue::current().dispatch_pending().has_value());
  EXPECT_EQ(r.got.size(), 2u);
  // The hook holds a reference to the local counter and must not outlive it.
  message_queue::current().set_waker({});
  unregister_window_handle(hwnd);
}

namespace {

// A pipe whose read end is watched: readable until what was written is read.
struct pipe_pair {
  int fds[2] = {-1, -1};
  // Non-blocking, so a read from an empty pipe returns at once and cannot hang the loop.
  pipe_pair() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
  ~pipe_pair() {
    for (int fd : fds) ::close(fd);
  }
  int in() const { return fds[0]; }
  void put(char c) const { EXPECT_EQ(::write(fds[1], &c, 1), 1); }
};

// Reads one byte per readiness message; quits at 'q'.
struct byte_reader : message_handler {
  HWND self = nullptr;
  std::string got;
  std::vector<std::thread::id> threads;
  int calls = 0;
  void handle_message(UINT msg, WPARAM fd, LPARAM) override {
    if (msg != WM_USER + 7) return;
    ++calls;
    threads.push_back(std::this_thread::get_id());
    char c;
    // Taking a single byte leaves the rest unread; the next byte then arrives only because
    // readiness is reported again.
    if (::read(static_cast<int>(fd), &c, 1) != 1) return;
    got.push_back(c);
    if (c == 'q') {
      // Ended before the quit so the queue no longer watches a descriptor the test is about to
      // close.
      unwatch_readable(self, static_cast<int>(fd));
      PostQuitMessage(4);
    }
  }
};

}  // namespace

TEST(message_queue, a_watched_descriptor_wakes_the_plain_loop_on_its_owner) {
  pipe_pair p;
  byte_reader r;
  HWND hwnd = r.self = register_window_handle(&r);
  ASSERT_TRUE(watch_readable(hwnd, p.in(), WM_USER + 7));
  // Written while the loop waits: the wait must end for the descriptor, and
  // for a posted message too.
  std::thread writer([&] {
    p.put('a');
    PostMessage(hwnd, WM_USER + 1, 0, 0);
    p.put('b');
    p.put('q');
  });
  EXPECT_EQ(message_queue::current().run(), 4);
  writer.join();
  EXPECT_EQ(r.got, "abq");
  for (auto id : r.threads) EXPECT_EQ(id, std::this_thread::get_id());
  unregister_window_handle(hwnd);
}

TEST(message_queue, an_ended_watch_or_handle_delivers_nothing_more) {
  pipe_pair p, q;
  byte_reader r;
  HWND hwnd = register_window_handle(&r);
  EXPECT_FALSE(watch_readable(hwnd, -1, WM_USER + 7));
  ASSERT_TRUE(watch_readable(hwnd, p.in(), WM_USER + 7));
  ASSERT_TRUE(watch_readable(hwnd, q.in(), WM_USER + 7));
  EXPECT_FALSE(message_queue::current().dispatch_pending().has_value());
  EXPECT_EQ(r.calls, 0) << "nothing to read yet";

  p.put('x');
  // Level-triggered: unread data brings the message again.
  struct ignorer : message_handler {
    int calls = 0;
    void handle_message(UINT, WPARAM, LPARAM) override { ++calls; }
  } idle;
  HWND idle_hwnd = register_window_handle(&idle);
  ASSERT_TRUE(watch_readable(idle_hwnd, p.in(), WM_USER + 7));  // replaces the first watch
  // The byte is never read, so each round reports it again: two rounds, two calls.
  message_queue::current().dispatch_pending();
  message_queue::current().dispatch_pending();
  EXPECT_EQ(idle.calls, 2);
  unwatch_readable(hwnd, p.in());  // not this handle's watch any more
  message_queue::current().dispatch_pending();
  EXPECT_EQ(idle.calls, 3);
  unwatch_readable(idle_hwnd, p.in());
  message_queue::current().dispatch_pending();
  EXPECT_EQ(idle.calls, 3);

  q.put('y');
  // Ends the handle's remaining watch as well: 'y' is waiting in q, yet nothing is delivered.
  unregister_window_handle(hwnd);
  message_queue::current().dispatch_pending();
  EXPECT_EQ(r.calls, 0);
  EXPECT_FALSE(watch_readable(hwnd, q.in(), WM_USER + 7));
  unregister_window_handle(idle_hwnd);
}

TEST(message_queue, an_outside_loop_is_told_of_watches_and_delivers_readiness) {
  pipe_pair p, q;
  byte_reader r;
  HWND hwnd = register_window_handle(&r);
  ASSERT_TRUE(watch_readable(hwnd, p.in(), WM_USER + 7));
  std::vector<std::pair<int, bool>> told;
  // A driver set late is first told of the watches already there, which is why p comes before q in
  // the list.
  message_queue::current().set_watch_driver([&](int fd, bool on) { told.emplace_back(fd, on); });
  ASSERT_TRUE(watch_readable(hwnd, q.in(), WM_USER + 7));
  EXPECT_EQ(told, (std::vector<std::pair<int, bool>>{{p.in(), true}, {q.in(), true}}));

  p.put('a');
  message_queue::current().dispatch_pending();
  EXPECT_EQ(r.calls, 0) << "the outside loop watches, not dispatch_pending";
  message_queue::current().dispatch_readable(p.in());
  EXPECT_EQ(r.got, "a");

  unwatch_readable(hwnd, q.in());
  // Unregistering reports the end of the watch on p; q was ended by hand just before, hence the
  // order.
  unregister_window_handle(hwnd);
  EXPECT_EQ(told, (std::vector<std::pair<int, bool>>{{p.in(), true}, {q.in(), true}, {q.in(), false}, {p.in(), false}}));
  p.put('b');
  // A late readiness report for an ended watch is ignored.
  message_queue::current().dispatch_readable(p.in());
  EXPECT_EQ(r.got, "a");
  message_queue::current().set_watch_driver({});
}

TEST(message_queue, posts_from_another_thread_end_a_wait_on_idle_descriptors) {
  pipe_pair idle;
  struct counter : message_handler {
    std::atomic<int> posted{0};
    void handle_message(UINT msg, WPARAM fd, LPARAM) override {
      char c;
      if (msg == WM_USER + 1) ++posted;
      if (msg == WM_USER + 2) PostQuitMessage(9);
      // Drains the pipe, or the level-triggered watch would keep reporting the one byte.
      if (msg == WM_USER + 7) while (::read(static_cast<int>(fd), &c, 1) == 1) {}
    }
  } c;
  HWND hwnd = register_window_handle(&c);
  ASSERT_TRUE(watch_readable(hwnd, idle.in(), WM_USER + 7));
  // Written by the poster alone; this thread reads it only after the join.
  bool lost = false;
  std::thread poster([&] {
    // Each post waits for its delivery: a lost wake-up leaves the loop in poll().
    for (int i = 1; i <= 2000 && !lost; ++i) {
      PostMessage(hwnd, WM_USER + 1, 0, 0);
      // Five seconds without delivery count as a lost wake-up. Posting one at a time gives the
      // loop the chance to go back to waiting before each post, which is where a wake-up could be
      // lost.
      lost = !test_support::wait_until([&] { return c.posted.load() >= i; }, std::chrono::seconds(5),
                                       [] { std::this_thread::yield(); });
    }
    PostMessage(hwnd, WM_USER + 2, 0, 0);
    if (lost) idle.put('x');  // frees a stuck loop so that the test ends
  });
  EXPECT_EQ(message_queue::current().run(), 9);
  poster.join();
  EXPECT_FALSE(lost);
  unwatch_readable(hwnd, idle.in());
  unregister_window_handle(hwnd);
}
