// A plain owner window for the main window's small windows (floating buttons,
// popup, message box): a skinned window with the controls they use, recording
// the messages and notifications it gets. UI thread only; skins are read from
// the source tree (see run_toolkit_tests).
#pragma once

#include <QCoreApplication>
#include <QTest>
#include <QWidget>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/toolkit/UIlib.h"
#include "tests/support/test_support.h"

namespace test_support {

inline void pump_ui() { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); }

inline bool wait_ui(const std::function<bool()>& done) {
  return wait_until(done, std::chrono::seconds(20), pump_ui);
}

// A real click at the middle of a window's content (the control under it).
inline void click_window(HWND hwnd) {
  QWidget* w = window_widget(hwnd);
  if (!w) return;
  QWidget* target = w->childAt(w->rect().center());
  QTest::mouseClick(target ? target : w, Qt::LeftButton, {}, (target ? target->rect() : w->rect()).center());
}

class owner_window : public WindowImplBase {
 public:
  // Created and shown at (100, 80).
  owner_window() {
    hwnd_ = Create(nullptr, u"owner", UI_WNDSTYLE_DIALOG, 0, 100, 80);
    ShowWindow();
  }
  // Destroys the window first, so owned windows go as they would with the main window.
  ~owner_window() override {
    if (IsWindow(hwnd_)) SendMessage(WM_CLOSE, 0, 0);
  }

  std::u16string GetSkinFolder() override { return u"tests/data/owner_window"; }
  std::u16string GetSkinFile() override { return u"owner.xml"; }
  std::u16string GetWindowClassName() const override { return u"owner_window"; }
  void Notify(TNotifyUI& msg) override {
    if (msg.pSender) notes.emplace_back(msg.sType, msg.pSender->GetName());
  }
  LRESULT HandleCustomMessage(UINT msg, WPARAM w, LPARAM l, bool& handled) override {
    messages.emplace_back(msg, w);
    if (on_message) on_message(msg, w, l, handled);
    return 0;
  }

  template <class T = CControlUI>
  T* control(const std::u16string& name) {
    return m_PaintManager.FindControlAs<T>(name);
  }
  // The control's top-left corner on the screen.
  POINT screen_corner(const std::u16string& name) {
    RECT r = control(name)->GetPos();
    POINT p{r.left, r.top};
    ClientToScreen(hwnd_, &p);
    return p;
  }
  bool got(UINT msg, WPARAM w = 0) const {
    for (auto& [m, wp] : messages) {
      if (m == msg && wp == w) return true;
    }
    return false;
  }

  HWND hwnd() const { return hwnd_; }
  std::vector<std::pair<UINT, WPARAM>> messages;
  std::vector<std::pair<std::string, std::u16string>> notes;
  std::function<void(UINT, WPARAM, LPARAM, bool&)> on_message;

 private:
  HWND hwnd_ = nullptr;
};

}  // namespace test_support
