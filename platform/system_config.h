// The administrator's configuration file of a deployment (/etc/lumo/student.conf):
//
//   [network]
//   web_host=10.0.0.5
//   web_port=80
//   classroom_port=34567
//   pen_socket=/run/lumo/pen.sock
//
// Every key is optional; an empty value counts as absent. Lines starting with
// "#" or ";" are comments. A file that is not what it should be is refused
// whole, so a half-read file never mixes with the built-in values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct system_config {
  std::optional<std::string> web_host;    // host name or dotted IPv4
  std::optional<int> web_port;            // 1..65535
  std::optional<int> classroom_port;      // 1..65535
  std::optional<std::string> pen_socket;  // absolute path of the pen service's socket
};

// Files larger than this are refused unread.
inline constexpr std::size_t k_system_config_max_bytes = 64 * 1024;

// Parses the file's bytes. Garbled text (a line that is neither a section, a
// comment nor key=value, a key outside any section, a value a key cannot take,
// bytes that are not UTF-8 text) gives nullopt and `error` names the line.
// Keys or sections it does not know are ignored with a line in `warnings`.
std::optional<system_config> parse_system_config(std::string_view text, std::string& error,
                                                 std::vector<std::string>& warnings);
