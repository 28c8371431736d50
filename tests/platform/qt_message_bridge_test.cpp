// Posted messages and timers delivered from inside the Qt event loop.
#include "platform/toolkit/qt_message_bridge.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>

#include <thread>
#include <vector>

#include "platform/message_queue.h"

namespace {

struct recorder : message_handler {
  HWND self = nullptr;
  std::vector<WPARAM> posted;
  std::vector<std::thread::id> threads;
  int ticks = 0;
  void handle_message(UINT msg, WPARAM w, LPARAM) override {
    threads.push_back(std::this_thread::get_id());
    if (msg == WM_USER + 1) posted.push_back(w);
    if (msg == WM_USER + 2) PostQuitMessage(5);
    if (msg == WM_TIMER && w == 9 && ++ticks == 2) {
      KillTimer(self, 9);
      PostMessage(self, WM_USER + 2, 0, 0);
    }
  }
};

}  // namespace

TEST(qt_message_bridge, messages_and_timers_reach_the_ui_thread_and_quit_ends_exec) {
  recorder r;
  r.self = register_window_handle(&r);
  qt_message_bridge::attach();
  std::thread poster([hwnd = r.self] {
    for (WPARAM i = 0; i < 200; ++i) PostMessage(hwnd, WM_USER + 1, i, 0);
  });
  poster.join();
  SetTimer(r.self, 9, 10);
  // A safety net so a broken bridge fails instead of hanging.
  QTimer::singleShot(20000, [] { QCoreApplication::exit(-1); });
  EXPECT_EQ(QApplication::exec(), 5);
  ASSERT_EQ(r.posted.size(), 200u);
  for (WPARAM i = 0; i < 200; ++i) EXPECT_EQ(r.posted[i], i);
  EXPECT_EQ(r.ticks, 2);
  for (auto id : r.threads) EXPECT_EQ(id, std::this_thread::get_id());
  qt_message_bridge::detach();
  unregister_window_handle(r.self);
}

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
