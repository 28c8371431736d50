// Where the client downloads the update package and the update program looks
// for it: one rule for both programs.
#pragma once

#include <string>

// `update_folder` joined with the last path component of `download_url`
// (after the last "/" or "\"), both UTF-8, as a file-system path. Any thread.
std::string update_package_path(const std::string& update_folder, const std::string& download_url);
