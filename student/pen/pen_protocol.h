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

// Cuts the service's byte stream into lines, however the reads divide it.
class line_reader {
 public:
  // Takes the next bytes read and calls `on_line` with each line they
  // complete, without its "\n". False when the unfinished rest passes
  // k_max_line: no line end in sight, a broken peer.
  template <typename F>
  bool add(std::string_view bytes, F&& on_line) {
    buffer_.append(bytes);
    size_t start = 0;
    for (size_t nl; (nl = buffer_.find('\n', start)) != std::string::npos; start = nl + 1) {
      on_line(std::string_view(buffer_).substr(start, nl - start));
    }
    buffer_.erase(0, start);
    return buffer_.size() <= k_max_line;
  }

 private:
  std::string buffer_;
};

// Nothing for an unknown verb, a missing or malformed field, or trailing words.
std::optional<message> parse_line(std::string_view line);

// The line for `m`, with its "\n".
std::string format_line(const message& m);

}  // namespace pen_protocol
