// Deployment values in one place: build-time defaults, each overridable by an
// environment variable for development and tests.
#pragma once

#include <string>

namespace settings {

// Each value is read from the environment on every call, so a test may set
// the variable named beside it first. Safe to call from any thread.

std::string web_host_production();  // LUMO_WEB_HOST: dotted IPv4 of the web service
std::string web_host_test();        // LUMO_WEB_TEST_HOST: DNS name chosen by the marker file
int web_port();                     // LUMO_WEB_PORT: 80, where the service listens
std::string server_key();           // LUMO_SERVER_KEY: identifies the client to the server-address service
std::string server_secret();        // LUMO_SERVER_SECRET
int classroom_port();               // LUMO_CLASSROOM_PORT: 34567, the classroom server's; the simulator may move it
int client_version();               // LUMO_CLIENT_VERSION: the client's own version number
std::string updater_version();      // LUMO_UPDATER_VERSION: what "updater -v" records
std::string maker_site();           // LUMO_MAKER_SITE: opened by the update window's web button
std::string pen_socket_path();      // LUMO_PEN_SOCKET: the pen service's Unix socket
std::string pen_driver_package();   // LUMO_PEN_DRIVER_PACKAGE: shipped beside the client
unsigned ansi_code_page();          // LUMO_ANSI_CODE_PAGE: 0 means the locale's codeset
bool debugger_log();                // LUMO_DEBUG_LOG=1: debug_print writes to standard error
// LUMO_DOWNLOAD_LIMIT_MB: the largest file a download may write, in bytes
// (the setting is in MiB, 1024 unless set; the target's free space caps it too).
long long download_limit();

// The per-user runtime folder: $XDG_RUNTIME_DIR/lumo/ or /tmp/lumo-<uid>/, with
// the trailing "/". Not created here (see platform/folders.h).
std::string runtime_folder_path();

}  // namespace settings
