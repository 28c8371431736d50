// The web browser control: a web view from the web view module, made on the
// first navigation.
#include "platform/toolkit/CWebBrowserUI.h"

#include <QWidget>

#include "platform/toolkit/control_widget.h"
#include "platform/toolkit/web_view_module.h"

QWidget* CWebBrowserUI::create_widget(QWidget* parent) {
  auto* w = new control_widget(this, parent);
  widget_ = w;
  if (!url_.empty() || !home_.empty()) load();
  return w;
}

void CWebBrowserUI::Navigate(const std::u16string& url) {
  url_ = url;
  if (widget_) load();
}

void CWebBrowserUI::load() {
  if (!widget_) return;
  if (url_.empty()) url_ = home_;
  DOCHOSTUIINFO info;
  if (handler_) handler_->GetHostInfo(&info);
  host_flags_ = info.dwFlags;
  // The view is made before its window first shows: its OpenGL composition
  // makes Qt recreate a shown window, which would blink and change its handle.
  const web_view_module_api* api = load_web_view_module();
  if (api == nullptr) return;
  if (!view_) {
    view_ = api->create_view(widget_);
    view_->setGeometry(widget_->rect());
    view_->show();
  }
  api->load(view_, QString::fromStdU16String(url_), (host_flags_ & DOCHOSTUIFLAG_SCROLL_NO) == 0, k_load_deadline_ms);
}

bool CWebBrowserUI::IsLoading() const {
  if (view_ == nullptr) return false;
  const web_view_module_api* api = load_web_view_module();
  return api != nullptr && api->is_loading(view_);
}

void CWebBrowserUI::SetAttribute(const std::u16string& name, const std::u16string& value) {
  if (name == u"homepage") {
    home_ = value;
  } else if (name == u"autonavi") {
  } else {
    CControlUI::SetAttribute(name, value);
  }
}

void CWebBrowserUI::on_resized() {
  if (view_ && widget_) view_->setGeometry(widget_->rect());
}

void CWebBrowserUI::SetVisible(bool visible) { CControlUI::SetVisible(visible); }
