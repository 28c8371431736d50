// The web browser control: a QWebEngineView made on the first navigation.
#include "platform/toolkit/CWebBrowserUI.h"

#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <signal.h>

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
    view->setContextMenuPolicy(Qt::NoContextMenu);
    view->setGeometry(widget_->rect());
    view->show();
    view_ = view;
  }
  load_attempt(1);
}

void CWebBrowserUI::load_attempt(int attempt) {
  auto* view = static_cast<QWebEngineView*>(view_);
  // Only pages of ours: the view's own default page is deleted by the view.
  QWebEnginePage* old = page_;
  // A page still loading may be stuck in a script that never yields; its
  // renderer would hold the engine's thread for the next page too.
  if (old && loading_) end_renderer(old);
  ++load_serial_;
  loading_ = true;
  // A fresh page for every address: nothing an earlier page left running can
  // hide this one.
  QWebEnginePage* page = make_guarded_web_page(view);
  // The retry of a page that did not finish in time goes without its scripts.
  page->settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, attempt == 1);
  view->settings()->setAttribute(QWebEngineSettings::ShowScrollBars, (host_flags_ & DOCHOSTUIFLAG_SCROLL_NO) == 0);
  page->settings()->setAttribute(QWebEngineSettings::ShowScrollBars, (host_flags_ & DOCHOSTUIFLAG_SCROLL_NO) == 0);
  const int serial = load_serial_;
  // The view outlives this control by a moment (it is deleted later).
  QObject::connect(page, &QWebEnginePage::loadFinished, view, [this, serial](bool) {
    if (control_alive(this) && serial == load_serial_) loading_ = false;
  });
  view->setPage(page);
  page_ = page;
  if (old) old->deleteLater();
  QString text = QString::fromStdU16String(attempt <= k_load_attempts ? url_ : u"about:blank");
  QUrl url = text.startsWith('/') ? QUrl::fromLocalFile(text) : QUrl(text);
  set_guarded_web_page_folder(page, web_page_folder(url));
  page->load(url);
  if (attempt > k_load_attempts) return;
  QTimer::singleShot(k_load_deadline_ms, view, [this, serial, attempt] {
    if (!control_alive(this) || serial != load_serial_ || !loading_) return;
    qWarning("web browser: the page did not finish loading in %d ms, replaced", k_load_deadline_ms);
    load_attempt(attempt + 1);
  });
}

void CWebBrowserUI::end_renderer(QWebEnginePage* page) {
  qint64 pid = page->renderProcessPid();
  // The engine's own child; it starts a new one for the next page.
  if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

bool CWebBrowserUI::IsLoading() const { return view_ != nullptr && loading_; }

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
