// The module's side: Qt WebEngine and the guarded page live only here.
#include "platform/toolkit/web_view_module.h"

#include <QDir>
#include <QFileInfo>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>

#include <algorithm>
#include <mutex>

#include <signal.h>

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

// What a view's loads share; a child of the view, so its timers and
// connections end with it.
class load_state : public QObject {
 public:
  explicit load_state(QWebEngineView* view) : QObject(view), view_(view) {}

  void load(const QString& address, bool scroll_bars, int deadline_ms) {
    address_ = address;
    scroll_bars_ = scroll_bars;
    deadline_ms_ = deadline_ms;
    attempt(1);
  }

  bool loading() const { return loading_; }

 private:
  static constexpr int k_attempts = 2;
  // A local question page loads in tens of milliseconds.
  static constexpr int k_reused_deadline_ms = 1000;

  // Attempt 1 loads the address, 2 the address without scripts, 3 a blank page.
  void attempt(int n) {
    guarded_page* old = page_;
    // The page on show takes the next address itself: a fresh page costs the
    // window's thread a new renderer view (and the old one's teardown), about
    // a tenth of a second. A renderer that does not take it in time is ended
    // and the address goes into a fresh page (see the watchdog below).
    const bool reuse = n == 1 && old != nullptr && !stuck_;
    // A page still loading may be stuck in a script that never yields; its
    // renderer would hold the engine's thread for the next page too.
    if (old && loading_ && !reuse) end_renderer(old);
    ++serial_;
    loading_ = true;
    stuck_ = false;
    guarded_page* page = old;
    if (!reuse) {
      page = new guarded_page(view_);
      QObject::connect(page, &QWebEnginePage::loadFinished, this, [this, page](bool) {
        // The engine also reports the end of a load that a newer one cut short.
        if (page == page_ && !page->isLoading()) loading_ = false;
      });
    }
    // The retry of a page that did not finish in time goes without its scripts.
    page->settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, n == 1);
    page->settings()->setAttribute(QWebEngineSettings::ShowScrollBars, scroll_bars_);
    view_->settings()->setAttribute(QWebEngineSettings::ShowScrollBars, scroll_bars_);
    if (!reuse) {
      view_->setPage(page);
      page_ = page;
      // Only pages of ours: the view's first page is deleted by the view.
      if (old) old->deleteLater();
    }
    const int serial = serial_;
    QString text = n <= k_attempts ? address_ : QStringLiteral("about:blank");
    QUrl url = text.startsWith('/') ? QUrl::fromLocalFile(text) : QUrl(text);
    page->guard()->set_folder(web_page_folder(url));
    page->load(url);
    if (n > k_attempts) return;
    // A page shown again may sit in a renderer that a script holds: it gets
    // a short while, then the same attempt in a fresh page.
    const int deadline = reuse ? std::min(deadline_ms_, k_reused_deadline_ms) : deadline_ms_;
    QTimer::singleShot(deadline, this, [this, serial, n, reuse] {
      if (serial != serial_ || !loading_) return;
      if (reuse) {
        qWarning("web browser: the page on show did not take the next address in %d ms, a fresh page loads it",
                 k_reused_deadline_ms);
        stuck_ = true;
        attempt(n);
        return;
      }
      qWarning("web browser: the page did not finish loading in %d ms, replaced", deadline_ms_);
      attempt(n + 1);
    });
  }

  static void end_renderer(QWebEnginePage* page) {
    qint64 pid = page->renderProcessPid();
    // The engine's own child; it starts a new one for the next page.
    if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }

  QWebEngineView* view_;
  guarded_page* page_ = nullptr;
  QString address_;
  bool scroll_bars_ = true;
  int deadline_ms_ = 3000;
  int serial_ = 0;
  bool loading_ = false;
  // The page on show did not take an address in time: the next goes into a fresh page.
  bool stuck_ = false;
};

load_state* state_of(QWidget* widget) {
  auto* view = qobject_cast<QWebEngineView*>(widget);
  if (view == nullptr) return nullptr;
  // Not a Q_OBJECT class: findChild would take any child for it.
  for (QObject* child : view->children()) {
    if (auto* state = dynamic_cast<load_state*>(child)) return state;
  }
  return nullptr;
}

QWidget* create_view(QWidget* parent) {
  auto* view = new QWebEngineView(parent);
  view->setContextMenuPolicy(Qt::NoContextMenu);
  new load_state(view);
  return view;
}

void load(QWidget* widget, const QString& address, bool scroll_bars, int deadline_ms) {
  if (load_state* state = state_of(widget)) state->load(address, scroll_bars, deadline_ms);
}

bool is_loading(QWidget* widget) {
  load_state* state = state_of(widget);
  return state != nullptr && state->loading();
}

const web_view_module_api k_api{k_web_view_module_version, &create_view, &load, &is_loading};

}  // namespace

extern "C" __attribute__((visibility("default"))) const web_view_module_api* lumo_web_view_module() { return &k_api; }
