// The update program's two modal dialogs: the close confirmation and the
// too-little-space message. Each closes with 1 from btnOK, 2 from btnCancel
// or btnClose, and deletes itself once its window is gone. UI thread.
#pragma once

#include <string>

#include "platform/toolkit/UIlib.h"

class updater_dialog : public WindowImplBase {
 public:
  std::u16string GetSkinFolder() override { return u"skin"; }
  void Notify(TNotifyUI& msg) override;
  void OnFinalMessage(HWND hwnd) override;

 protected:
  ~updater_dialog() override = default;
};

class ui_quit : public updater_dialog {
 public:
  std::u16string GetSkinFile() override { return u"ui_quit.xml"; }
  std::u16string GetWindowClassName() const override { return u"ui_quit"; }
};

class ui_msgbox1 : public updater_dialog {
 public:
  std::u16string GetSkinFile() override { return u"ui_msgbox1.xml"; }
  std::u16string GetWindowClassName() const override { return u"ui_msgbox1"; }
};

// Shows `dialog` (created with new) modally over `owner` with the update
// window's style and returns its close code; -1 when its skin cannot be loaded.
UINT show_updater_dialog(updater_dialog* dialog, HWND owner);
