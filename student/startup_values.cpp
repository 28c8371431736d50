// Storage of the client's start-up values.
#include "student/startup_values.h"

#include <atomic>

namespace startup_values {
namespace {
std::string g_host;
bool g_relogin = false;
// Atomic because another thread may load it during a store; the two plain values above have no
// such protection.
std::atomic<HWND> g_notification_window{nullptr};
}  // namespace

// Refers to the global itself, so a later set_web_service_host changes what a kept reference
// reads.
const std::string& web_service_host() { return g_host; }
void set_web_service_host(const std::string& host) { g_host = host; }
bool relogin() { return g_relogin; }
void set_relogin(bool on) { g_relogin = on; }
HWND notification_window() { return g_notification_window.load(); }
void set_notification_window(HWND hwnd) { g_notification_window.store(hwnd); }

}  // namespace startup_values
