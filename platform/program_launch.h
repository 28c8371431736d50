// Starting other programs: our stand-in for opening a program or a file
// through the shell. Never through a shell: arguments are separate words.
#pragma once

#include <string>
#include <vector>

namespace program_launch {

// Starts `program` (a full path) with `args`, each one word whatever it holds
// (blanks, quotes, any length), with the caller's environment. Does not wait;
// the child is reaped when it ends. False when it could not be started (no
// such file, not executable). Any thread.
bool start_program(const std::string& program, const std::vector<std::string>& args);

// Opens a file with the desktop's handler for its type ("xdg-open", found on
// PATH). False when the file does not exist or the handler cannot be started;
// what the handler then does is not reported. Any thread.
bool open_with_desktop(const std::string& path);

}  // namespace program_launch
