// Built-in deployment values, the system configuration file above them and
// the environment overrides above both.
#include "settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/system_config.h"

namespace settings {
namespace {

// Answers each deployment setting from up to three places: an environment variable first, then,
// for some settings, the system configuration file, then a built-in default. load_system_config
// reads the file into g_file, and until it has succeeded the file level is empty. The getters look
// up their sources on each call, so a later load or a changed variable shows in the next call.
// g_file is shared between threads and touched only under its mutex.
std::mutex g_file_mutex;
system_config g_file;  // guarded by g_file_mutex

// Takes a pointer to the member so that one function locks and copies for every field; the caller
// gets a copy that a later load cannot change.
template <typename T>
std::optional<T> from_file(std::optional<T> system_config::*member) {
  std::lock_guard<std::mutex> lock(g_file_mutex);
  return g_file.*member;
}

// A variable set to an empty string counts as unset, here and in the two helpers below.
bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string(fallback);
}

int env_int_or(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  // The whole text must be a number from 0 to 2147483647: "80" is taken, while "80x", "-1" and
  // "abc" give the fallback without a report.
  if (end == v || *end != '\0' || n < 0 || n > 0x7fffffff) return fallback;
  return static_cast<int>(n);
}

}  // namespace

// The deployment's addresses are supplied when it is built; these defaults sit in
// reserved ranges and names (documentation network, ".test", ".example") so an
// unconfigured build never reaches anyone's machine.
std::string web_host_production() {
  // Tested separately so that the file is consulted only when the variable is unset; the empty
  // fallback is then not reached.
  if (env_set("LUMO_WEB_HOST")) return env_or("LUMO_WEB_HOST", "");
  return from_file(&system_config::web_host).value_or("198.51.100.7");
}
std::string web_host_test() { return env_or("LUMO_WEB_TEST_HOST", "test-api.fenmorik-class.test"); }
int web_port() { return env_int_or("LUMO_WEB_PORT", from_file(&system_config::web_port).value_or(80)); }
std::string server_key() { return env_or("LUMO_SERVER_KEY", "desk_probe"); }
std::string server_secret() { return env_or("LUMO_SERVER_SECRET", "Hq4TzN8pLc2RwX6yBv9KmD3sJf7GtE5a"); }
int classroom_port() {
  return env_int_or("LUMO_CLASSROOM_PORT", from_file(&system_config::classroom_port).value_or(34567));
}
int client_version() { return env_int_or("LUMO_CLIENT_VERSION", LUMO_BUILT_IN_CLIENT_VERSION); }
std::string updater_version() { return env_or("LUMO_UPDATER_VERSION", "4"); }
std::string maker_site() { return env_or("LUMO_MAKER_SITE", "https://www.fenmorik-class.example/"); }
std::string pen_driver_package() { return env_or("LUMO_PEN_DRIVER_PACKAGE", "SPCD1.8.msi"); }
unsigned ansi_code_page() { return static_cast<unsigned>(env_int_or("LUMO_ANSI_CODE_PAGE", 0)); }
bool debugger_log() { return env_or("LUMO_DEBUG_LOG", "0") == "1"; }
// Megabytes to bytes: 1024 << 20 is 1073741824. Widened before the shift, as 2048 << 20 would
// already overflow an int.
long long download_limit() { return static_cast<long long>(env_int_or("LUMO_DOWNLOAD_LIMIT_MB", 1024)) << 20; }

std::string runtime_folder_path() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // A relative value is ignored. "/run/user/1000" gives "/run/user/1000/lumo/", with or without a
  // slash at its end. Only the path is worked out here; nothing is created.
  if (xdg != nullptr && xdg[0] == '/') {
    std::string p(xdg);
    if (p.back() != '/') p += '/';
    return p + "lumo/";
  }
  return "/tmp/lumo-" + std::to_string(::getuid()) + "/";
}

std::string pen_socket_path() {
  if (env_set("LUMO_PEN_SOCKET")) return env_or("LUMO_PEN_SOCKET", "");
  return from_file(&system_config::pen_socket).value_or(runtime_folder_path() + "pen.sock");
}

std::string system_config_path() { return env_or("LUMO_SYSTEM_CONFIG", "/etc/lumo/student.conf"); }

// Reports its outcome in the returned status. Unless the result is loaded, g_file stays empty and
// the getters use the environment and built-in values.
system_config_status load_system_config() {
  system_config_status status;
  status.path = system_config_path();
  // Whatever happens below, no value of an earlier read stays in use.
  {
    std::lock_guard<std::mutex> lock(g_file_mutex);
    g_file = system_config{};
  }
  // O_NONBLOCK keeps the open from hanging if the path names a FIFO without a writer.
  const int fd = ::open(status.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // No such file, or a path component that is not a folder, is told apart from a file that
    // exists but cannot be opened.
    if (errno == ENOENT || errno == ENOTDIR) {
      status.result = system_config_status::state::missing;
    } else {
      status.result = system_config_status::state::unreadable;
      status.detail = std::strerror(errno);
    }
    return status;
  }
  // One byte past the limit tells an oversized file from one at the limit.
  std::string text;
  char buffer[4096];
  // Kept aside because close() may overwrite errno before it is reported.
  int read_errno = 0;
  // Stops after the first chunk that passes the limit, so at most 4096 bytes more than the limit
  // are held, however large the file is.
  while (text.size() <= k_system_config_max_bytes) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      read_errno = errno;
      break;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (read_errno != 0) {
    status.result = system_config_status::state::unreadable;
    status.detail = std::strerror(read_errno);
    return status;
  }
  std::optional<system_config> parsed = parse_system_config(text, status.detail, status.warnings);
  if (!parsed) {
    status.result = system_config_status::state::garbled;
    return status;
  }
  status.result = system_config_status::state::loaded;
  // Lists what the file set, even where an environment variable overrides it. Must come before the
  // move below, which empties the strings.
  if (parsed->web_host) status.values.push_back("web_host=" + *parsed->web_host);
  if (parsed->web_port) status.values.push_back("web_port=" + std::to_string(*parsed->web_port));
  if (parsed->classroom_port) status.values.push_back("classroom_port=" + std::to_string(*parsed->classroom_port));
  if (parsed->pen_socket) status.values.push_back("pen_socket=" + *parsed->pen_socket);
  // The lock is taken only for the final hand-over, so readers are not held up by file reading or
  // parsing.
  std::lock_guard<std::mutex> lock(g_file_mutex);
  g_file = std::move(*parsed);
  return status;
}

}  // namespace settings
