// The shell's "open" verb for web addresses.
#include "updater/desktop_open.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/process.h"

namespace {

// The opener is found on PATH, as the desktop installs it.
std::string find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string folder = folders.substr(start, end - start);
    if (!folder.empty()) {
      std::string candidate = folder + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return {};
}

}  // namespace

bool open_with_desktop(const std::string& url) {
  std::string opener = find_on_path("xdg-open");
  if (opener.empty()) return false;
  return process::spawn_detached(opener, {url}).has_value();
}
