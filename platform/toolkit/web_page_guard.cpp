// The question page comes from the classroom server: it must not read the
// pupil's files or open windows of its own.
#include "platform/toolkit/web_page_guard.h"

#include <QDir>
#include <QFileInfo>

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
