// Deployment values in one place: build-time defaults, the machine's system
// configuration file above them, and environment overrides above both.
#pragma once

#include <string>
#include <vector>

namespace settings {

// Each value is read from the environment on every call, so a test may set
// the variable named beside it first. Safe to call from any thread. The
// network values marked "file" come, when their variable is not set, from the
// system configuration file once load_system_config has read it, and only
// then from the built-in default.

std::string web_host_production();  // LUMO_WEB_HOST, file web_host: dotted IPv4 of the web service
std::string web_host_test();        // LUMO_WEB_TEST_HOST: DNS name chosen by the marker file
int web_port();                     // LUMO_WEB_PORT, file web_port: 80 by default
std::string server_key();           // LUMO_SERVER_KEY: identifies the client to the server-address service
std::string server_secret();        // LUMO_SERVER_SECRET
int classroom_port();               // LUMO_CLASSROOM_PORT, file classroom_port: 34567 by default
int client_version();               // LUMO_CLIENT_VERSION: the client's own version number
std::string updater_version();      // LUMO_UPDATER_VERSION: what "updater -v" records
std::string maker_site();           // LUMO_MAKER_SITE: opened by the update window's web button
std::string pen_socket_path();      // LUMO_PEN_SOCKET, file pen_socket: the pen service's Unix socket
std::string pen_driver_package();   // LUMO_PEN_DRIVER_PACKAGE: shipped beside the client
unsigned ansi_code_page();          // LUMO_ANSI_CODE_PAGE: 0 means the locale's codeset
bool debugger_log();                // LUMO_DEBUG_LOG=1: debug_print writes to standard error
// LUMO_DOWNLOAD_LIMIT_MB: the largest file a download may write, in bytes
// (the setting is in MiB, 1024 unless set; the target's free space caps it too).
long long download_limit();

// The per-user runtime folder: $XDG_RUNTIME_DIR/lumo/ or /tmp/lumo-<uid>/, with
// the trailing "/". Not created here (see platform/folders.h).
std::string runtime_folder_path();

// The system configuration file: LUMO_SYSTEM_CONFIG, else /etc/lumo/student.conf.
std::string system_config_path();

struct system_config_status {
  enum class state { loaded, missing, unreadable, garbled };
  state result = state::missing;
  std::string path;
  std::string detail;                 // why it was unreadable or garbled
  std::vector<std::string> warnings;  // keys and sections that were ignored
  std::vector<std::string> values;    // "key=value" of each value taken, for the log
};

// Reads the system configuration file and makes its values the ones the
// network settings fall back on; a file that is missing, unreadable or
// garbled leaves none of its values in use. Start-up, before any window;
// a test may call it again after changing LUMO_SYSTEM_CONFIG.
system_config_status load_system_config();

}  // namespace settings
