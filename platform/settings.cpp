// Built-in deployment values and their environment overrides.
#include "settings.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace settings {
namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string(fallback);
}

int env_int_or(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (end == v || *end != '\0' || n < 0 || n > 0x7fffffff) return fallback;
  return static_cast<int>(n);
}

}  // namespace

// The deployment's addresses are supplied when it is built; these defaults sit in
// reserved ranges and names (documentation network, ".test", ".example") so an
// unconfigured build never reaches anyone's machine.
std::string web_host_production() { return env_or("LUMO_WEB_HOST", "198.51.100.7"); }
std::string web_host_test() { return env_or("LUMO_WEB_TEST_HOST", "test-api.fenmorik-class.test"); }
int web_port() { return env_int_or("LUMO_WEB_PORT", 80); }
std::string server_key() { return env_or("LUMO_SERVER_KEY", "desk_probe"); }
std::string server_secret() { return env_or("LUMO_SERVER_SECRET", "Hq4TzN8pLc2RwX6yBv9KmD3sJf7GtE5a"); }
int classroom_port() { return env_int_or("LUMO_CLASSROOM_PORT", 34567); }
int client_version() { return env_int_or("LUMO_CLIENT_VERSION", 5); }
std::string updater_version() { return env_or("LUMO_UPDATER_VERSION", "4"); }
std::string maker_site() { return env_or("LUMO_MAKER_SITE", "https://www.fenmorik-class.example/"); }
std::string pen_driver_package() { return env_or("LUMO_PEN_DRIVER_PACKAGE", "SPCD1.8.msi"); }
unsigned ansi_code_page() { return static_cast<unsigned>(env_int_or("LUMO_ANSI_CODE_PAGE", 0)); }
bool debugger_log() { return env_or("LUMO_DEBUG_LOG", "0") == "1"; }
long long download_limit() { return static_cast<long long>(env_int_or("LUMO_DOWNLOAD_LIMIT_MB", 1024)) << 20; }

std::string runtime_folder_path() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/') {
    std::string p(xdg);
    if (p.back() != '/') p += '/';
    return p + "lumo/";
  }
  return "/tmp/lumo-" + std::to_string(::getuid()) + "/";
}

std::string pen_socket_path() { return env_or("LUMO_PEN_SOCKET", (runtime_folder_path() + "pen.sock").c_str()); }

}  // namespace settings
