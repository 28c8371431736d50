// The message box after submitting.
#include "student/ui/ui_msgbox.h"

namespace {

// WS_POPUP | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU,
// made a child window: a compositor would place a window of its own as it likes.
constexpr DWORD k_msgbox_style = 0x96C80000u | WS_CHILD;
constexpr UINT_PTR k_close_timer = 0;

}  // namespace

void ui_msgbox::InitWindow() { SetTimer(GetHWND(), k_close_timer, k_lifetime_ms); }

LRESULT ui_msgbox::HandleCustomMessage(UINT msg, WPARAM wparam, LPARAM, bool& handled) {
  handled = false;
  // Esc closes it before its time.
  if ((msg == WM_TIMER && wparam == k_close_timer) || (msg == WM_KEYDOWN && wparam == VK_ESCAPE)) {
    KillTimer(GetHWND(), k_close_timer);
    Close(1);
    handled = true;
  }
  return 0;
}

void ui_msgbox::OnFinalMessage(HWND) { delete this; }

UINT ui_msgbox::show_modal(HWND owner, const RECT* over) {
  auto* box = new ui_msgbox;
  if (!box->Create(owner, u"答案已提交", k_msgbox_style, 0)) {
    delete box;
    return static_cast<UINT>(-1);
  }
  box->CenterWindow();
  RECT size{};
  if (over && GetClientRect(box->GetHWND(), &size)) {
    MoveWindow(box->GetHWND(), over->left + (over->width() - size.width()) / 2,
               over->top + (over->height() - size.height()) / 2, size.width(), size.height(), true);
  }
  return box->ShowModal();
}
