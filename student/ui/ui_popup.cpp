// The popup of the main window and its opening.
#include "student/ui/ui_popup.h"

#include <glog/logging.h>

#include "student/startup_values.h"

namespace {

// WS_POPUP | WS_BORDER | WS_SYSMENU, as the floating buttons.
constexpr DWORD k_popup_style = 0x80880000u;
constexpr int k_popup_width = 100;
constexpr int k_popup_height = 50;

}  // namespace

ui_popup::~ui_popup() { LOG(ERROR) << "ui_popup exit"; }

void ui_popup::OnFinalMessage(HWND) { delete this; }

void ui_popup::Notify(TNotifyUI& msg) {
  if (msg.sType != "click" || !msg.pSender || msg.pSender->GetName() != u"btnExit") return;
  startup_values::set_relogin(true);
  LOG(INFO) << std::string(69, '=') << "btnExit";
  PostMessage(GetParent(GetHWND()), WM_CLOSE, 0, 0);
  Close(1);
}

LRESULT ui_popup::HandleCustomMessage(UINT msg, WPARAM wparam, LPARAM, bool& handled) {
  handled = false;
  if (msg == WM_ACTIVATE && (wparam & 0xFFFF) == WA_INACTIVE) {
    PostMessage(GetParent(GetHWND()), WM_POPUP_CLOSED, 0, 0);
    Close(1);
  }
  return 0;
}

HWND ui_popup::open(HWND owner, CPaintManagerUI& controls, bool from_nick_name) {
  LOG(INFO) << "详情";
  auto* detail = dynamic_cast<COptionUI*>(controls.FindControl(u"btnDetail"));
  CControlUI* nick_name = controls.FindControl(u"lblNickName");
  auto* popup = new ui_popup;
  HWND hwnd = popup->Create(owner, u"pPopup", k_popup_style, 0);
  if (!hwnd) {
    delete popup;
    return nullptr;
  }
  popup->CenterWindow();
  // The option's click comes before it toggles: selected now means the popup
  // was open, and this click closes it.
  if (detail && detail->IsSelected()) {
    popup->Close(1);
    return nullptr;
  }
  popup->ShowWindow(true, true);
  if (detail && nick_name) {
    RECT d = detail->GetPos();
    RECT n = nick_name->GetPos();
    POINT at{(d.right + n.left) / 2 - k_popup_width / 2, d.bottom + 16};
    ClientToScreen(owner, &at);
    MoveWindow(hwnd, at.x, at.y, k_popup_width, k_popup_height, true);
  }
  if (from_nick_name && detail) detail->Selected(true);
  return hwnd;
}
