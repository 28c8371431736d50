// Opening a web address with the desktop's browser.
#pragma once

#include <string>

// Starts "xdg-open" with `url` as its one argument (never through a shell)
// and does not wait for it. False when it cannot be started. Any thread.
bool open_with_desktop(const std::string& url);
