// The message box shown after the pupil submits: modal inside the main window,
// it closes itself after 2 seconds.
#pragma once

#include <string>

#include "platform/toolkit/UIlib.h"

class ui_msgbox : public WindowImplBase {
 public:
  ui_msgbox() = default;

  std::u16string GetSkinFolder() override { return u"skin"; }
  std::u16string GetSkinFile() override { return u"ui_msgbox.xml"; }
  std::u16string GetWindowClassName() const override { return u"ui_msgbox"; }
  // Sets timer 0 (2000 ms) on itself.
  void InitWindow() override;
  // WM_TIMER 0, or Esc: kills the timer and closes with code 1.
  LRESULT HandleCustomMessage(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled) override;
  void OnFinalMessage(HWND hwnd) override;

  // How long it stays.
  static constexpr UINT k_lifetime_ms = 2000;

  // Creates one as a child window of `owner` (titled "答案已提交", style
  // 0x96C80000), centres it over `over` (a client rectangle of the owner), or
  // the owner's whole client area when null, and shows it modally; returns when it has closed, with its close code (-1
  // when it could not be made). User-interface thread.
  static UINT show_modal(HWND owner, const RECT* over = nullptr);

 private:
  ~ui_msgbox() override = default;
};
