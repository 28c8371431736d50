// Asked when the pupil closes the client while the classroom link is down and
// an answer is open: the answer is kept and goes to the teacher once they are
// back in class, so closing loses nothing either way.
#pragma once

#include <string>

#include "platform/toolkit/UIlib.h"

class ui_close_confirm : public WindowImplBase {
 public:
  std::u16string GetSkinFolder() override { return u"skin"; }
  std::u16string GetSkinFile() override { return u"ui_close_confirm.xml"; }
  std::u16string GetWindowClassName() const override { return u"ui_close_confirm"; }
  // "btnOK" ("关闭") closes with IDOK; "btnCancel" ("取消"), "btnClose" and Esc with IDCANCEL.
  void Notify(TNotifyUI& msg) override;
  LRESULT HandleCustomMessage(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled) override;
  void OnFinalMessage(HWND hwnd) override;

  // Shows one modally over `owner` and returns its close code: IDOK to
  // close, IDCANCEL to stay, -1 when it could not be made (the caller then
  // closes: the answer is on disk). User-interface thread.
  static UINT ask(HWND owner);

 private:
  ~ui_close_confirm() override = default;
};
