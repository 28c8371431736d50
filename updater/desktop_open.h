// Opening a web address with the desktop's browser.
#pragma once

#include <string>

// Starts "xdg-open" from PATH with `url` as its one argument (never through a
// shell, in a session of its own) and does not wait for it. False when it
// cannot be found or started. Any thread.
bool open_with_desktop(const std::string& url);
