// The module's side: Qt WebEngine and the guarded page live only here.
#include "platform/toolkit/web_view_module.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>

#include <mutex>

#include "platform/toolkit/web_page_guard.h"

namespace {

void refused(const QUrl& url) {
  qWarning("web browser: refused %s outside the page's folder", qPrintable(url.toDisplayString()));
}

class file_request_guard : public QWebEngineUrlRequestInterceptor {
 public:
  explicit file_request_guard(QObject* parent) : QWebEngineUrlRequestInterceptor(parent) {}

  void set_folder(const QString& folder) {
    std::lock_guard<std::mutex> hold(lock_);
    folder_ = folder;
  }

  QString folder() const {
    std::lock_guard<std::mutex> hold(lock_);
    return folder_;
  }

  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    if (web_url_allowed(info.requestUrl(), folder())) return;
    info.block(true);
    refused(info.requestUrl());
  }

 private:
  // The engine may ask from its own thread.
  mutable std::mutex lock_;
  QString folder_;
};

class guarded_page : public QWebEnginePage {
 public:
  explicit guarded_page(QObject* parent) : QWebEnginePage(parent), guard_(new file_request_guard(this)) {
    setUrlRequestInterceptor(guard_);
    settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  }

  file_request_guard* guard() const { return guard_; }

 protected:
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }

  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
    if (web_url_allowed(url, guard_->folder())) return true;
    refused(url);
    return false;
  }

 private:
  file_request_guard* guard_;
};

QWidget* create_view(QWidget* parent) {
  auto* view = new QWebEngineView(parent);
  view->setPage(new guarded_page(view));
  view->setContextMenuPolicy(Qt::NoContextMenu);
  return view;
}

void load(QWidget* widget, const QString& address, bool scroll_bars) {
  auto* view = qobject_cast<QWebEngineView*>(widget);
  if (view == nullptr) return;
  view->settings()->setAttribute(QWebEngineSettings::ShowScrollBars, scroll_bars);
  QUrl url = address.startsWith('/') ? QUrl::fromLocalFile(address) : QUrl(address);
  if (auto* page = dynamic_cast<guarded_page*>(view->page())) page->guard()->set_folder(web_page_folder(url));
  view->load(url);
}

const web_view_module_api k_api{k_web_view_module_version, &create_view, &load};

}  // namespace

extern "C" __attribute__((visibility("default"))) const web_view_module_api* lumo_web_view_module() { return &k_api; }
