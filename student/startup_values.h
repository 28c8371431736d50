// Process-wide values of the client set during start-up and by the windows.
#pragma once

#include <string>

#include "platform/window_messages.h"

namespace startup_values {

// The web service host chosen at start-up (a host name or dotted IPv4 address).
// Set once on the UI thread before any window opens; read on the UI thread.
const std::string& web_service_host();
void set_web_service_host(const std::string& host);

// Set by the popup's sign-out button; cleared at the start of each window cycle. UI thread.
bool relogin();
void set_relogin(bool on);

// The window the classroom receive thread posts to: the login window, then the
// main window. Written on the UI thread; read from any thread.
HWND notification_window();
void set_notification_window(HWND hwnd);

}  // namespace startup_values
