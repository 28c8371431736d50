// Parsing and writing the pen service's event lines.
#include "student/pen/pen_protocol.h"

#include <charconv>
#include <vector>

namespace pen_protocol {
namespace {

// Converts between the pen service's text lines and message values. parse_line drops a trailing
// carriage return, splits the line at spaces, picks the case by the first word and checks the word
// count before it reads a field; format_line writes the same layout back. The split words are
// views into the line, so whatever a message keeps is copied into its own strings.
std::vector<std::string_view> split(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  // The <= lets an empty line give one empty word, so w[0] exists for every input. It also keeps
  // the empty word after a trailing space: "up p " gives "up", "p" and "", and doubled spaces give
  // empty words too.
  while (i <= line.size()) {
    size_t j = line.find(' ', i);
    if (j == std::string_view::npos) j = line.size();
    words.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  return words;
}

bool word_ok(std::string_view w) { return !w.empty() && w.size() <= k_max_word; }

bool number(std::string_view w, std::int32_t& out) {
  if (w.empty()) return false;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), out);
  // Both tests are needed: "12x" converts without error but stops before the end, and a value
  // beyond 32 bits reports an error.
  return ec == std::errc() && p == w.data() + w.size();
}

}  // namespace

std::optional<message> parse_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > k_max_line) return std::nullopt;
  auto w = split(line);
  message m;
  const std::string_view verb = w[0];
  // The exact count is tested first, so the w[2] to w[6] reads after it in each condition stay in
  // range and trailing words are refused.
  auto pen_at_1 = [&](size_t count) {
    if (w.size() != count || !word_ok(w[1])) return false;
    m.pen = std::string(w[1]);
    return true;
  };
  if (verb == "connect" || verb == "disconnect") {
    if (!pen_at_1(2)) return std::nullopt;
    m.what = verb == "connect" ? kind::connect : kind::disconnect;
  } else if (verb == "down" || verb == "up") {
    if (!pen_at_1(3) || !number(w[2], m.t)) return std::nullopt;
    m.what = verb == "down" ? kind::down : kind::up;
  } else if (verb == "coord") {
    if (!pen_at_1(7) || !number(w[2], m.t) || !number(w[3], m.x) || !number(w[4], m.y) || !number(w[5], m.force) ||
        !word_ok(w[6])) {
      return std::nullopt;
    }
    m.what = kind::coord;
    m.page = std::string(w[6]);
  } else if (verb == "info") {
    // The text may hold spaces, so the word count has only a lower bound.
    if (w.size() < 3 || !word_ok(w[1])) return std::nullopt;
    m.what = kind::info;
    m.pen = std::string(w[1]);
    // Taken from the line itself to keep its spacing: for "info p1 low battery" the offset is 4 +
    // 1 + 2 + 1 = 8, which leaves "low battery".
    m.text = std::string(line.substr(verb.size() + 1 + w[1].size() + 1));
  } else if (verb == "tick") {
    if (w.size() != 5) return std::nullopt;
    for (int i = 0; i < 4; ++i) {
      if (!number(w[i + 1], m.words[i])) return std::nullopt;
    }
    m.what = kind::tick;
  } else {
    return std::nullopt;
  }
  return m;
}

// Fields are written unchecked: a space inside m.pen would shift the words parse_line counts.
std::string format_line(const message& m) {
  auto n = [](std::int32_t v) { return std::to_string(v); };
  switch (m.what) {
    case kind::connect: return "connect " + m.pen + "\n";
    case kind::disconnect: return "disconnect " + m.pen + "\n";
    case kind::down: return "down " + m.pen + " " + n(m.t) + "\n";
    case kind::up: return "up " + m.pen + " " + n(m.t) + "\n";
    case kind::coord:
      return "coord " + m.pen + " " + n(m.t) + " " + n(m.x) + " " + n(m.y) + " " + n(m.force) + " " + m.page + "\n";
    case kind::info: return "info " + m.pen + " " + m.text + "\n";
    case kind::tick:
      return "tick " + n(m.words[0]) + " " + n(m.words[1]) + " " + n(m.words[2]) + " " + n(m.words[3]) + "\n";
  }
  return {};
}

}  // namespace pen_protocol
