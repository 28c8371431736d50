// The banner over the main window.
#include "student/ui/ui_banner.h"

#include <glog/logging.h>

#include <QVariant>
#include <QWidget>

#include "common/UtilsEx.h"

namespace {

// The floating buttons' style: WS_POPUP | WS_BORDER | WS_SYSMENU, a child window.
constexpr DWORD k_banner_style = 0x80880000u | WS_CHILD;

}  // namespace

void ui_banner::OnFinalMessage(HWND) { delete this; }

void status_banner::show(HWND owner, const std::u16string& text) {
  if (text.empty()) {
    close();
    return;
  }
  if (!IsWindow(hwnd_)) {
    auto* banner = new ui_banner;
    // Screen readers read the window by its title.
    HWND hwnd = banner->Create(owner, u"提示", k_banner_style, WS_EX_NOACTIVATE);
    if (!hwnd) {
      delete banner;
      hwnd_ = nullptr;
      banner_ = nullptr;
      return;
    }
    // From here the window owns the object and deletes it when it goes.
    hwnd_ = hwnd;
    banner_ = banner;
    // It never takes the focus: its text is read, and announced, in the main window.
    banner_->host_widget()->setProperty("lumo_read_in_owner", true);
    banner_->ShowWindow(true, false);
  }
  if (auto* label = banner_->GetPaintManager().FindControlAs<CLabelUI>(u"lbBanner")) {
    // A child window has no window of its own on the display: the log says what shows.
    if (label->GetText() != text) LOG(INFO) << "提示条: " << wide_to_utf8(text);
    label->SetText(text);
  }
  place(owner);
}

void status_banner::close() {
  if (IsWindow(hwnd_)) {
    LOG(INFO) << "提示条关闭";
    PostMessage(hwnd_, WM_CLOSE, 1, 0);
  }
  hwnd_ = nullptr;
  banner_ = nullptr;
}

void status_banner::place(HWND owner) {
  if (!IsWindow(hwnd_)) return;
  // The main window may be drawn smaller to fit the screen; the banner follows.
  const double scale = GetWindowScale(owner);
  auto px = [scale](int v) { return static_cast<int>(v * scale + 0.5); };
  MoveWindow(hwnd_, px(ui_banner::k_x), px(ui_banner::k_y), px(ui_banner::k_width), px(ui_banner::k_height), true);
}

std::u16string status_banner::text() const {
  if (!IsWindow(hwnd_)) return {};
  auto* label = banner_->GetPaintManager().FindControlAs<CLabelUI>(u"lbBanner");
  return label ? label->GetText() : std::u16string();
}

HWND status_banner::window() const { return IsWindow(hwnd_) ? hwnd_ : nullptr; }
