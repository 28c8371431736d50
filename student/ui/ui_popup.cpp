// The popup of the main window and its opening.
#include "student/ui/ui_popup.h"

#include <glog/logging.h>

#include "student/startup_values.h"

namespace {

// WS_POPUP | WS_BORDER | WS_SYSMENU, as the floating buttons.
constexpr DWORD k_popup_style = 0x80880000u;
constexpr int k_popup_width = 100;
constexpr int k_popup_height = 50;
// The title a screen reader gives the popup.
const char16_t* k_window_text = u"个人信息";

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
  // Esc closes it as a click elsewhere does.
  bool escape = msg == WM_KEYDOWN && wparam == VK_ESCAPE;
  if (escape || (msg == WM_ACTIVATE && (wparam & 0xFFFF) == WA_INACTIVE)) {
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
  HWND hwnd = popup->Create(owner, k_window_text, k_popup_style, 0);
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
    // The owner's content may be scaled to fit its screen; the popup is too.
    double scale = GetWindowScale(owner);
    auto px = [scale](int v) { return static_cast<int>(v * scale + 0.5); };
    POINT at{(d.right + n.left) / 2 - px(k_popup_width) / 2, d.bottom + px(16)};
    ClientToScreen(owner, &at);
    MoveWindow(hwnd, at.x, at.y, px(k_popup_width), px(k_popup_height), true);
  }
  // Keys go to its one button: Return or Space signs out, Esc closes.
  if (CControlUI* exit = popup->GetPaintManager().FindControl(u"btnExit")) exit->SetFocus();
  if (from_nick_name && detail) detail->Selected(true);
  return hwnd;
}
