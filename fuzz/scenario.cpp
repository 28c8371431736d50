// The classroom simulator's scenario files, as it reads them at start-up:
// bad JSON or a member of the wrong shape is an error message, never an
// exception; the classroom's own settings are read the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "tools/classroom_sim/classroom_server.h"
#include "tools/classroom_sim/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto s = classroom_sim::parse_scenario(text, "/base", &error);
  if (!s) {
    if (error.empty()) std::abort();
    return 0;
  }
  for (const auto& a : s->accounts) {
    if (s->find_account(a.phone) == nullptr) std::abort();
  }
  if (!s->files_folder.empty() && s->files_folder.front() != '/') std::abort();
  std::string classroom_error;
  const auto settings = classroom_sim::parse_classroom_settings(s->classroom, &classroom_error);
  if (!settings && classroom_error.empty()) std::abort();
  return 0;
}
