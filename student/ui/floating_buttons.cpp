// The floating buttons of the question page and their placement.
#include "student/ui/floating_buttons.h"

#include <glog/logging.h>

namespace {

// WS_POPUP | WS_BORDER | WS_SYSMENU, made child windows of the main window:
// no window manager or compositor places them, and they go where the main
// window goes, above its pen window.
constexpr DWORD k_floating_style = 0x80880000u | WS_CHILD;


floating_button* make_button(floating_buttons::which w) {
  switch (w) {
    case floating_buttons::clean: return new ui_btnclean;
    case floating_buttons::submit: return new ui_btnsubmit;
    case floating_buttons::close_button: return new ui_btnclose;
    default: return new ui_btnmin;
  }
}

}  // namespace

void floating_button::Notify(TNotifyUI& msg) {
  if (msg.sType != "click" || !msg.pSender || msg.pSender->GetName() != button_) return;
  // Posted, so the owner's reaction never runs inside this button's own handling.
  PostMessage(GetParent(GetHWND()), message_, wparam_, 0);
}

void floating_button::OnFinalMessage(HWND) { delete this; }

const std::array<const char16_t*, floating_buttons::count> floating_buttons::k_window_texts = {
    u"擦除重写", u"提交答案", u"关闭", u"最小化"};

const std::array<floating_buttons::placement, floating_buttons::count> floating_buttons::k_placements = {{
    {561, 615, 150, 40, u"btnAgain"},
    {731, 615, 150, 40, u"btnSubmit"},
    {930, 10, 20, 20, u"btnClose"},
    {900, 10, 20, 20, u"btnMin"},
}};

void floating_buttons::show(HWND owner) {
  std::array<floating_button*, count> made{};
  for (int i = 0; i < count; ++i) {
    if (IsWindow(buttons_[i])) continue;
    buttons_[i] = nullptr;
    objects_[i] = nullptr;
    floating_button* b = make_button(static_cast<which>(i));
    // The keyboard stays in the main window, whose hidden twins of these
    // buttons take Tab, Return and Space (mark_focus shows it here).
    HWND hwnd = b->Create(owner, k_window_texts[static_cast<size_t>(i)], k_floating_style, WS_EX_NOACTIVATE);
    if (!hwnd) {
      delete b;
      continue;
    }
    // From here the window owns the object and deletes it when it goes.
    made[i] = b;
    buttons_[i] = hwnd;
    objects_[i] = b;
  }
  bool shown = false;
  for (floating_button* b : made) {
    if (b) {
      b->ShowWindow(true, true);
      shown = true;
    }
  }
  // Child windows have no window of their own on the display: the log says they show.
  if (shown) LOG(INFO) << "答题按钮显示";
  double scale = GetWindowScale(owner);
  auto px = [scale](int v) { return static_cast<int>(v * scale + 0.5); };
  for (int i = 0; i < count; ++i) {
    if (!buttons_[i]) continue;
    const placement& p = k_placements[i];
    MoveWindow(buttons_[i], px(p.x), px(p.y), px(p.width), px(p.height), true);
  }
}

bool floating_buttons::mark_focus(const std::u16string& placeholder, bool on) {
  for (int i = 0; i < count; ++i) {
    if (placeholder != k_placements[i].placeholder || !IsWindow(buttons_[i]) || !objects_[i]) continue;
    floating_button* b = objects_[i];
    if (CControlUI* c = b->GetPaintManager().FindControl(b->button_)) c->SetFocusMark(on);
    return true;
  }
  return false;
}

void floating_buttons::close() {
  bool open = false;
  for (HWND& hwnd : buttons_) {
    if (hwnd) {
      PostMessage(hwnd, WM_CLOSE, 1, 0);
      open = true;
    }
    hwnd = nullptr;
  }
  if (open) LOG(INFO) << "答题按钮关闭";
  objects_.fill(nullptr);
}

void floating_buttons::place(HWND owner, CPaintManagerUI& controls) {
  for (HWND hwnd : buttons_) {
    if (!IsWindow(hwnd)) return;
  }
  for (int i = 0; i < count; ++i) {
    const placement& p = k_placements[i];
    CControlUI* placeholder = controls.FindControl(p.placeholder);
    if (!placeholder) continue;
    RECT pos = placeholder->GetPos();
    double scale = GetWindowScale(owner);
    MoveWindow(buttons_[i], pos.left, pos.top, static_cast<int>(p.width * scale + 0.5),
               static_cast<int>(p.height * scale + 0.5), true);
  }
}

HWND floating_buttons::button(which w) const { return IsWindow(buttons_[w]) ? buttons_[w] : nullptr; }
