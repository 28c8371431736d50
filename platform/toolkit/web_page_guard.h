// Keeps a page shown by the web browser control to its own folder: it may read
// local files only there, and it opens no new windows.
#pragma once

#include <QString>
#include <QUrl>

class QWebEnginePage;
class QObject;

// True when `url` is not a local file, or is a local file directly in
// `folder` (a canonical absolute path; not in a folder below it) once "..",
// "." and links are resolved. With an empty folder no local file is allowed.
// Any thread.
bool web_url_allowed(const QUrl& url, const QString& folder);

// The canonical folder of a local page address (a file: URL or an absolute
// path); empty when the address is not a local file or its folder is gone.
QString web_page_folder(const QUrl& url);

// A page whose requests and navigations go through web_url_allowed against
// the folder of the page it was last told to show, and which refuses every
// request for a new window. Each refused address gives a warning line
// "web browser: refused <address> outside the page's folder". Owned by
// `parent`. UI thread.
QWebEnginePage* make_guarded_web_page(QObject* parent);

// Sets the folder the guarded page may read (see web_page_folder); empty
// allows no local file. `page` must come from make_guarded_web_page. UI thread.
void set_guarded_web_page_folder(QWebEnginePage* page, const QString& folder);
