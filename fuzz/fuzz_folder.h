// A private folder for a harness's files, removed when the process ends.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace fuzz_support {

// Makes "<TMPDIR or /tmp>/<prefix>_XXXXXX" once per process; ends the process
// when it cannot, since no input could be run without it.
inline const std::string& private_folder(const char* prefix) {
  static const std::string folder = [prefix] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + "_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  static const bool removed_at_exit = [] {
    return std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }) == 0;
  }();
  (void)removed_at_exit;
  return folder;
}

}  // namespace fuzz_support
