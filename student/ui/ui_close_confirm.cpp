// The question before closing while the link is down.
#include "student/ui/ui_close_confirm.h"

#include <glog/logging.h>

void ui_close_confirm::Notify(TNotifyUI& msg) {
  if (msg.sType != "click" || msg.pSender == nullptr) return;
  const std::u16string name = msg.pSender->GetName();
  if (name == u"btnOK") {
    Close(IDOK);
  } else if (name == u"btnCancel" || name == u"btnClose") {
    Close(IDCANCEL);
  }
}

LRESULT ui_close_confirm::HandleCustomMessage(UINT msg, WPARAM wparam, LPARAM, bool& handled) {
  // Everything but Esc is left unhandled, so other keys and messages keep their usual processing.
  handled = false;
  if (msg == WM_KEYDOWN && wparam == VK_ESCAPE) {
    Close(IDCANCEL);
    handled = true;
  }
  return 0;
}

void ui_close_confirm::OnFinalMessage(HWND hwnd) {
  WindowImplBase::OnFinalMessage(hwnd);
  // The window owns its object, so a box must come from new and nothing may touch it after this.
  delete this;
}

UINT ui_close_confirm::ask(HWND owner) {
  auto* box = new ui_close_confirm;
  if (!box->Create(owner, u"网络已断开", UI_WNDSTYLE_DIALOG, 0)) {
    LOG(ERROR) << "ui_close_confirm cannot be created: " << box->last_error();
    // No window exists to send the final message, so this call frees the box; last_error() has to
    // be read before it.
    box->OnFinalMessage(nullptr);
    return static_cast<UINT>(-1);
  }
  box->CenterWindow();
  return box->ShowModal();
}
