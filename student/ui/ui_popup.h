// The popup under the pupil's name: its exit button signs the pupil out; it
// closes when it loses activation (the pupil clicks elsewhere).
#pragma once

#include <string>

#include "platform/toolkit/UIlib.h"

class ui_popup : public WindowImplBase {
 public:
  ui_popup() = default;

  std::u16string GetSkinFolder() override { return u"skin"; }
  std::u16string GetSkinFile() override { return u"ui_popup.xml"; }
  std::u16string GetWindowClassName() const override { return u"ui_popup"; }
  // "click" from "btnExit": sets the relogin flag, posts WM_CLOSE to the
  // owner (the main window closes and start-up shows the login window) and closes.
  void Notify(TNotifyUI& msg) override;
  // WM_ACTIVATE with WA_INACTIVE, or Esc: posts WM_POPUP_CLOSED to the owner and closes.
  LRESULT HandleCustomMessage(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled) override;
  void OnFinalMessage(HWND hwnd) override;

  // The main window's side ("click" from `btnDetail` or `lblNickName` of
  // `controls`, the owner's): opens the popup (titled "个人信息", its exit
  // button focused) below the pupil's name, or,
  // when `btnDetail` is selected already, closes the one just made so the
  // option's click closes the popup. `from_nick_name` selects `btnDetail`.
  // Null when no popup stays open. User-interface thread.
  static HWND open(HWND owner, CPaintManagerUI& controls, bool from_nick_name);

 private:
  ~ui_popup() override;
};
