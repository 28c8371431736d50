// Posted messages, timers and watched descriptors delivered from inside the Qt event loop.
#include "platform/toolkit/qt_message_bridge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>

#include <string>
#include <thread>
#include <vector>

#include "platform/message_queue.h"

namespace {

// The run ends in steps: the second tick of timer 9 posts WM_USER + 2, and handling that message
// quits the loop with code 5.
struct recorder : message_handler {
  HWND self = nullptr;
  std::vector<WPARAM> posted;
  std::vector<std::thread::id> threads;
  int ticks = 0;
  void handle_message(UINT msg, WPARAM w, LPARAM) override {
    // Noted before the message is looked at, so the thread check also covers messages that no
    // branch below handles.
    threads.push_back(std::this_thread::get_id());
    if (msg == WM_USER + 1) posted.push_back(w);
    if (msg == WM_USER + 2) PostQuitMessage(5);
    // ticks grows only for timer 9, because && stops before the increment otherwise. The timer is
    // killed at 2, so the count stays there.
    if (msg == WM_TIMER && w == 9 && ++ticks == 2) {
      KillTimer(self, 9);
      PostMessage(self, WM_USER + 2, 0, 0);
    }
  }
};

}  // namespace

TEST(qt_message_bridge, messages_and_timers_reach_the_ui_thread_and_quit_ends_exec) {
  recorder r;
  // The handler needs its own handle to stop the timer and to post, so self is set before anything
  // can be delivered.
  r.self = register_window_handle(&r);
  qt_message_bridge::attach();
  std::thread poster([hwnd = r.self] {
    for (WPARAM i = 0; i < 200; ++i) PostMessage(hwnd, WM_USER + 1, i, 0);
  });
  // Joined before exec, so the 200 messages are already waiting when the loop starts and must not
  // be lost.
  poster.join();
  SetTimer(r.self, 9, 10);
  // A safety net so a broken bridge fails instead of hanging.
  QTimer::singleShot(20000, [] { QCoreApplication::exit(-1); });
  // The 5 given to PostQuitMessage comes back as the result of exec; the safety net would give -1.
  EXPECT_EQ(QApplication::exec(), 5);
  ASSERT_EQ(r.posted.size(), 200u);
  // Messages from one thread must arrive in the order they were posted.
  for (WPARAM i = 0; i < 200; ++i) EXPECT_EQ(r.posted[i], i);
  EXPECT_EQ(r.ticks, 2);
  for (auto id : r.threads) EXPECT_EQ(id, std::this_thread::get_id());
  qt_message_bridge::detach();
  unregister_window_handle(r.self);
}

TEST(qt_message_bridge, a_watched_descriptor_is_read_in_the_qt_loop_and_unwatched_from_its_handler) {
  int fds[2];
  // Without O_NONBLOCK the handler's read loop would block the UI thread once the pipe is empty,
  // instead of ending on -1.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  struct reader : message_handler {
    HWND self = nullptr;
    std::string got;
    std::vector<std::thread::id> threads;
    void handle_message(UINT msg, WPARAM fd, LPARAM) override {
      if (msg != WM_USER + 7) return;
      threads.push_back(std::this_thread::get_id());
      char c;
      while (::read(static_cast<int>(fd), &c, 1) == 1) got.push_back(c);
      // The bytes may come in several deliveries, such as "x" and then "yz", so the handler goes
      // on until it has three.
      if (got.size() >= 3) {
        unwatch_readable(self, static_cast<int>(fd));
        PostQuitMessage(6);
      }
    }
  } r;
  HWND hwnd = r.self = register_window_handle(&r);
  ASSERT_TRUE(watch_readable(hwnd, fds[0], WM_USER + 7));  // before attaching: the bridge takes it over
  qt_message_bridge::attach();
  std::thread writer([w = fds[1]] {
    for (char c : std::string("xyz")) EXPECT_EQ(::write(w, &c, 1), 1);
  });
  QTimer::singleShot(20000, [] { QCoreApplication::exit(-1); });
  EXPECT_EQ(QApplication::exec(), 6);
  writer.join();
  EXPECT_EQ(r.got, "xyz");
  for (auto id : r.threads) EXPECT_EQ(id, std::this_thread::get_id());

  // Watched again after its notifier went, the same descriptor works again.
  ASSERT_TRUE(watch_readable(hwnd, fds[0], WM_USER + 7));
  // The handler decides by the length of got, so the old "xyz" would make it quit on the first new
  // byte.
  r.got.clear();
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  // The 20-second timer set above has not fired yet and guards this second run too.
  EXPECT_EQ(QApplication::exec(), 6);
  EXPECT_EQ(r.got, "abc");
  qt_message_bridge::detach();
  unregister_window_handle(hwnd);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(qt_message_bridge, a_descriptor_reopened_under_its_number_inside_its_handler_is_watched_anew) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  struct reader : message_handler {
    HWND self = nullptr;
    int w = -1;
    std::string got;
    void handle_message(UINT msg, WPARAM fd, LPARAM) override {
      if (msg != WM_USER + 7) return;
      char c;
      while (::read(static_cast<int>(fd), &c, 1) == 1) got.push_back(c);
      if (got == "a") {
        int r = static_cast<int>(fd);
        // The watch is dropped while the number still belongs to the old pipe. Closing both ends
        // then frees the numbers, and pipe2 takes the lowest free one, so the new read end gets r
        // again.
        unwatch_readable(self, r);
        ::close(r);
        ::close(w);
        int n[2];
        ASSERT_EQ(::pipe2(n, O_CLOEXEC | O_NONBLOCK), 0);
        EXPECT_EQ(n[0], r) << "the number is reused";
        // The old write end is already closed, so w must name the new one for the write below and
        // the close at the end of the test.
        w = n[1];
        ASSERT_TRUE(watch_readable(self, n[0], WM_USER + 7));
        // Written while the handler is still running, this byte must bring a second message, which
        // turns got into "ab".
        ASSERT_EQ(::write(w, "b", 1), 1);
      } else if (got == "ab") {
        unwatch_readable(self, static_cast<int>(fd));
        ::close(static_cast<int>(fd));
        PostQuitMessage(6);
      }
    }
  } r;
  r.self = register_window_handle(&r);
  r.w = fds[1];
  qt_message_bridge::attach();
  ASSERT_TRUE(watch_readable(r.self, fds[0], WM_USER + 7));
  ASSERT_EQ(::write(r.w, "a", 1), 1);
  QTimer::singleShot(5000, [] { QCoreApplication::exit(-1); });
  EXPECT_EQ(QApplication::exec(), 6);
  EXPECT_EQ(r.got, "ab");
  qt_message_bridge::detach();
  unregister_window_handle(r.self);
  ::close(r.w);
}

int main(int argc, char** argv) {
  // Created before the tests run, since they enter its event loop. Its thread is the one the tests
  // compare thread ids with.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
