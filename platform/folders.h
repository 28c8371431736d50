// Per-user folders and the running executable's path.
#pragma once

#include <optional>
#include <string>

namespace folders {

// The private per-user runtime folder with a trailing "/", created with mode
// 0700 when missing. Empty when it is a link, is not a folder, is owned by
// someone else or cannot be made. Any thread.
std::string private_runtime_folder();

// Full path of the running executable ("/proc/self/exe"); empty if unreadable.
std::string executable_path();

}  // namespace folders
