// The pen service's wire format: one UTF-8 text line per event, words
// separated by single spaces, ended by "\n".
//
//   connect <pen>                         the pen connected
//   disconnect <pen>                      the pen disconnected
//   down <pen> <t>                        pen-down
//   coord <pen> <t> <x> <y> <force> <page> one coordinate in pen units
//   up <pen> <t>                          pen-up
//   info <pen> <text>                     a device notice
//   tick <a> <b> <c> <d>                  a stream heartbeat
//
// <pen> and <page> are words without spaces (at most k_max_word bytes); <t>
// is milliseconds on the service's clock; numbers are decimal 32-bit integers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pen_protocol {

constexpr size_t k_max_word = 256;
// A line longer than this is a broken peer, not a pen.
constexpr size_t k_max_line = 4096;

enum class kind { connect, disconnect, down, coord, up, info, tick };

struct message {
  kind what = kind::connect;
  std::string pen;
  std::int32_t t = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t force = 0;
  std::string page;
  std::string text;         // info
  std::int32_t words[4] = {};  // tick
};

// Nothing for an unknown verb, a missing or malformed field, or trailing words.
std::optional<message> parse_line(std::string_view line);

// The line for `m`, with its "\n".
std::string format_line(const message& m);

}  // namespace pen_protocol
