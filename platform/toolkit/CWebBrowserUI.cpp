// The web browser control: a QWebEngineView made on the first navigation.
#include "platform/toolkit/CWebBrowserUI.h"

#include <QUrl>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "platform/toolkit/control_widget.h"
#include "platform/toolkit/web_page_guard.h"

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
  if (!view_) {
    // Made on first use: the web engine is slow to start and most windows have no browser.
    auto* view = new QWebEngineView(widget_);
    view->setPage(make_guarded_web_page(view));
    view->setContextMenuPolicy(Qt::NoContextMenu);
    view->setGeometry(widget_->rect());
    view->show();
    view_ = view;
  }
  auto* view = static_cast<QWebEngineView*>(view_);
  view->settings()->setAttribute(QWebEngineSettings::ShowScrollBars, (host_flags_ & DOCHOSTUIFLAG_SCROLL_NO) == 0);
  QString text = QString::fromStdU16String(url_);
  QUrl url = text.startsWith('/') ? QUrl::fromLocalFile(text) : QUrl(text);
  set_guarded_web_page_folder(view->page(), web_page_folder(url));
  view->load(url);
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
