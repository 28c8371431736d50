// Start-up of the client and its window loop: folders, single instance, log,
// system report, web service host, then login and main windows in turn.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

// The whole program: returns the process exit code (always 0). Main thread.
int student_main(int argc, char** argv);

// The command line: "--version" and "--help" print to `out` and give 0; any
// other argument is an error with the usage on `err` and gives 2. nullopt
// when there is none and the client should start.
std::optional<int> student_command_line(int argc, char** argv, std::ostream& out, std::ostream& err);

// Reads the system configuration file and logs what came of it.
void load_and_log_system_config();

// Whether the font chosen for Simplified Chinese draws it (one fontconfig match). Any thread.
bool has_cjk_font();

// Creates the data folders, one level per call, parents first, and the
// settings and log folders (common/user_folders.h).
void make_data_folders();

// The web service host: the test host when a file "fenmorik" in `folder` can
// be opened for reading, else the production address (both from the settings).
std::string choose_web_service_host(const std::string& folder);

// Alternates login and main windows until the pupil quits. Needs the
// application object and the web service host. Returns 0.
int run_window_loop();

// One turn of the main window after a successful sign-in: returns when its
// message loop has ended.
void run_main_window();
