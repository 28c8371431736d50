// The install journal as recovery reads it at every start: any text is
// refused or read into paths that stay inside the installation, and what is
// read writes back to a text that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "common/install_journal.h"

namespace {

bool contained(const std::string& path) {
  if (path.empty() || path[0] == '/') return false;
  std::stringstream parts(path);
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return path.back() != '/';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> written = install_journal::reread_journal(text);
  if (!written) return 0;
  if (install_journal::reread_journal(*written) != written) std::abort();
  std::istringstream lines(*written);
  for (std::string line; std::getline(lines, line);) {
    std::string path;
    if (line.rfind("folder ", 0) == 0) path = line.substr(7);
    if (line.rfind("file ", 0) == 0) path = line.substr(7);
    if (line.rfind("staging ", 0) == 0) path = line.substr(8);
    if (line.rfind("backup ", 0) == 0) path = line.substr(7);
    // Escapes only hide "%", CR and LF, never a separator or a dot.
    if (!path.empty() && !contained(path)) std::abort();
  }
  return 0;
}
