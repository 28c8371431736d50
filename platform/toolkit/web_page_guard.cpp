// The question page comes from the classroom server: it must not read the
// pupil's files or open windows of its own.
#include "platform/toolkit/web_page_guard.h"

#include <QDir>
#include <QFileInfo>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>

#include <mutex>

namespace {

QString canonical_path(const QString& path) {
  QFileInfo info(QDir::cleanPath(path));
  // A file that does not exist yet still resolves through its folder, so a
  // link in the folder part cannot lead outside.
  QString canonical = info.canonicalFilePath();
  if (!canonical.isEmpty()) return canonical;
  QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
  if (folder.isEmpty()) return {};
  return folder + "/" + info.fileName();
}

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

}  // namespace

bool web_url_allowed(const QUrl& url, const QString& folder) {
  if (url.scheme() != "file") return true;
  if (folder.isEmpty()) return false;
  // A file: URL with a host names another machine's share.
  if (!url.host().isEmpty()) return false;
  QString path = canonical_path(url.toLocalFile());
  if (path.isEmpty()) return false;
  QString base = folder.endsWith('/') ? folder : folder + "/";
  // Files beside the page only: its folder may hold other folders (the data
  // folder, when there is no home) that are not the page's.
  return path.startsWith(base) && path.indexOf('/', base.size()) < 0;
}

QString web_page_folder(const QUrl& url) {
  if (!url.isLocalFile()) return {};
  QString path = canonical_path(url.toLocalFile());
  if (path.isEmpty()) return {};
  return QFileInfo(path).absolutePath();
}

QWebEnginePage* make_guarded_web_page(QObject* parent) { return new guarded_page(parent); }

void set_guarded_web_page_folder(QWebEnginePage* page, const QString& folder) {
  if (auto* guarded = dynamic_cast<guarded_page*>(page)) guarded->guard()->set_folder(folder);
}
