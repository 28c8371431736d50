// The pen window's owner as tests stand it in: a parent widget with a handle
// that records what is posted to it, and a path listener that records every call.
#pragma once

#include <QWidget>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/message_queue.h"
#include "student/pen/IPenPathInterface.h"

namespace test_support {

// A frameless top-level widget at (100, 100), 800 x 600, with a registered
// handle. UI thread only.
struct parent_window : message_handler {
  parent_window() {
    widget.setWindowFlags(Qt::FramelessWindowHint);
    widget.setGeometry(100, 100, 800, 600);
    hwnd = register_window_handle(this);
  }
  ~parent_window() override { end_handle(); }
  // Ends the handle as the toolkit does when it destroys a window.
  void end_handle() {
    if (hwnd != nullptr) unregister_window_handle(hwnd);
    hwnd = nullptr;
  }
  void handle_message(UINT msg, WPARAM, LPARAM) override { messages.push_back(msg); }

  QWidget widget;
  HWND hwnd = nullptr;
  std::vector<UINT> messages;
};

struct path_recorder : IPenPathInterface {
  struct call {
    std::int32_t line, x, y;
    std::string page;
  };
  std::vector<call> calls;
  int penPath(std::int32_t line, std::int32_t x, std::int32_t y, std::string page) override {
    calls.push_back({line, x, y, std::move(page)});
    return 0;
  }
};

}  // namespace test_support
