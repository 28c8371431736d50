// The deployment's configuration file: any bytes. Whatever is accepted must
// hold only values the client can use as they are.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  std::vector<std::string> warnings;
  const std::optional<system_config> got = parse_system_config(text, error, warnings);
  // A refusal has to give a reason; warnings are collected but not checked.
  if (!got) {
    if (error.empty()) std::abort();
    return 0;
  }
  // An absent port passes; a present one must lie in 1 to 65535, so 0 and 65536 both abort.
  for (const std::optional<int>& port : {got->web_port, got->classroom_port}) {
    if (port && (*port < 1 || *port > 65535)) std::abort();
  }
  if (got->web_host) {
    const std::string& host = *got->web_host;
    if (host.empty() || host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
                            std::string::npos) {
      std::abort();
    }
  }
  // The empty test comes first because front() needs a character. Adding a slash at both ends lets
  // one search find ".." as a whole component, even the last: "/run/.." becomes "//run/../" and
  // aborts, while "/run/..x" passes. The longest path accepted is 107 bytes.
  if (got->pen_socket && (got->pen_socket->empty() || got->pen_socket->front() != '/' || got->pen_socket->size() >= 108 ||
                          ("/" + *got->pen_socket + "/").find("/../") != std::string::npos)) {
    std::abort();
  }
  return 0;
}
