// Start-up of the update program: the mode from the command line, the
// version report, and the update window's run.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

// The whole program; `argv` joined is the command line. Returns 0 in every mode.
int updater_main(int argc, char** argv);

// "--version" and "--help" alone: printed to `out`, and the exit code (0).
// Anything else is left to the -v and -i handling (nullopt).
std::optional<int> updater_info_option(int argc, char** argv, std::ostream& out);

// Opens the update window over `install_folder` with the ANSI record and runs
// the message loop until the window has closed. Needs the QApplication. UI thread.
int run_update_window(const std::string& install_folder, const std::string& record);
