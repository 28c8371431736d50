// Keeps a page shown by the web browser control to its own folder: it may read
// local files only there. The web view module's page checks every request and
// navigation against the folder of the page it was last told to show, refuses
// every new window, and writes the warning line "web browser: refused
// <address> outside the page's folder" for each refused address.
#pragma once

#include <QString>
#include <QUrl>

// True when `url` is not a local file, or is a local file directly in
// `folder` (a canonical absolute path; not in a folder below it) once "..",
// "." and links are resolved. With an empty folder no local file is allowed.
// Any thread.
bool web_url_allowed(const QUrl& url, const QString& folder);

// The canonical folder of a local page address (a file: URL or an absolute
// path); empty when the address is not a local file or its folder is gone.
QString web_page_folder(const QUrl& url);
