// The pen service's event lines, split as the pen link splits its stream;
// every accepted line must read back the same after it is written out again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "student/pen/pen_protocol.h"

namespace {

bool same(const pen_protocol::message& a, const pen_protocol::message& b) {
  return a.what == b.what && a.pen == b.pen && a.t == b.t && a.x == b.x && a.y == b.y &&
         a.force == b.force && a.page == b.page && a.text == b.text && a.words[0] == b.words[0] &&
         a.words[1] == b.words[1] && a.words[2] == b.words[2] && a.words[3] == b.words[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  while (start <= stream.size()) {
    std::size_t end = stream.find('\n', start);
    if (end == std::string_view::npos) end = stream.size();
    const std::string_view line = stream.substr(start, end - start);
    start = end + 1;
    const auto m = pen_protocol::parse_line(line);
    // A carriage return inside a field cannot be written back: one is taken as the line end.
    if (!m || line.find('\r') != std::string_view::npos) continue;
    std::string again = pen_protocol::format_line(*m);
    if (again.empty() || again.back() != '\n') std::abort();
    again.pop_back();
    const auto back = pen_protocol::parse_line(again);
    if (!back || !same(*m, *back)) std::abort();
  }
  return 0;
}
