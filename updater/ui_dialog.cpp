// The shared handling of the update program's dialogs.
#include "updater/ui_dialog.h"

#include <glog/logging.h>

void updater_dialog::Notify(TNotifyUI& msg) {
  if (msg.sType != "click" || msg.pSender == nullptr) return;
  const std::u16string name = msg.pSender->GetName();
  if (name == u"btnOK") {
    Close(IDOK);
  } else if (name == u"btnCancel" || name == u"btnClose") {
    Close(IDCANCEL);
  }
}

void updater_dialog::OnFinalMessage(HWND hwnd) {
  WindowImplBase::OnFinalMessage(hwnd);
  delete this;
}

UINT show_updater_dialog(updater_dialog* dialog, HWND owner) {
  if (!dialog->Create(owner, dialog->GetWindowClassName(), UI_WNDSTYLE_DIALOG, 0)) {
    LOG(INFO) << "dialog cannot be created: " << dialog->last_error();
    // The window never existed, so it cannot delete itself.
    dialog->OnFinalMessage(nullptr);
    return static_cast<UINT>(-1);
  }
  dialog->CenterWindow();
  return dialog->ShowModal();
}
