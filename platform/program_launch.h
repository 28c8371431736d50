// Opening a file or a web address with the desktop's handler, as the shell's
// "open" of a document (programs of our own start through process.h).
#pragma once

#include <string>

namespace program_launch {

// Opens a file with the desktop's handler ("xdg-open", found on PATH), the
// path passed as one word, never through a shell. Does not wait; the handler
// is reaped when it ends. False when the file does not exist or the handler
// cannot be started; what the handler then does is not reported. Any thread.
bool open_with_desktop(const std::string& path);

// The same for a web address, which is not checked beyond being non-empty.
bool open_address_with_desktop(const std::string& url);

}  // namespace program_launch
