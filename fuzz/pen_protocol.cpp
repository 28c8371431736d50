// The pen service's byte stream through the pen link's own reading routine:
// the first byte sets how the reads divide the stream (the same lines must
// come out however it is cut, until a line grows too long), and every accepted
// line must read back the same after it is written out again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "student/pen/pen_protocol.h"

namespace {

bool same(const pen_protocol::message& a, const pen_protocol::message& b) {
  return a.what == b.what && a.pen == b.pen && a.t == b.t && a.x == b.x && a.y == b.y &&
         a.force == b.force && a.page == b.page && a.text == b.text && a.words[0] == b.words[0] &&
         a.words[1] == b.words[1] && a.words[2] == b.words[2] && a.words[3] == b.words[3];
}

void check_line(std::string_view line) {
  const auto m = pen_protocol::parse_line(line);
  // A carriage return inside a field cannot be written back: one is taken as the line end.
  if (!m || line.find('\r') != std::string_view::npos) return;
  std::string again = pen_protocol::format_line(*m);
  if (again.empty() || again.back() != '\n') std::abort();
  again.pop_back();
  const auto back = pen_protocol::parse_line(again);
  if (!back || !same(*m, *back)) std::abort();
}

// The lines the reader gives for `stream` read `chunk` bytes at a time, and
// whether it read to the end.
std::pair<std::vector<std::string>, bool> read_lines(std::string_view stream, std::size_t chunk) {
  pen_protocol::line_reader reader;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    if (!reader.add(stream.substr(at, chunk), [&](std::string_view line) { lines.emplace_back(line); })) {
      return {lines, false};
    }
  }
  return {lines, true};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64 * (data[0] >= 128 ? 97 : 1);
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto [lines, whole] = read_lines(stream, chunk);
  for (const std::string& line : lines) {
    if (line.find('\n') != std::string::npos) std::abort();
    check_line(line);
  }
  // Read at once, the stream gives the same lines: a reader cut off for a long
  // line has given a prefix of them.
  const auto [all, all_whole] = read_lines(stream, stream.size() + 1);
  if (whole && lines != all) std::abort();
  if (lines.size() > all.size() && all_whole) std::abort();
  for (std::size_t i = 0; i < lines.size() && i < all.size(); ++i) {
    if (lines[i] != all[i]) std::abort();
  }
  return 0;
}
