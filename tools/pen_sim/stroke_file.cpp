// Reading and writing stroke files.
#include "tools/pen_sim/stroke_file.h"

#include <charconv>
#include <fstream>
#include <sstream>

namespace stroke_file {
namespace {

// Converts between lists of strokes and the line-based text of stroke files. The parser cuts each
// line into words and lets the first word choose between a page, a stroke border and a point; it
// stops at the first bad line, so a caller gets the full list or nothing. Reading loads the whole
// file and hands it to the parser, and the writer produces the same kinds of line, with a page
// line only where the page changes.
template <class T>
bool number(std::string_view w, T& out) {
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), out);
  // The whole word must be consumed: "12a" is refused, as is a value too large for T.
  return !w.empty() && ec == std::errc() && p == w.data() + w.size();
}

// The words are views into `line` and are valid only as long as its text.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// A page address is one visible word: a control character (a carriage
// return above all) would not read back the same from the written file.
bool printable(std::string_view w) {
  for (char c : w) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<stroke>> parse(const std::string& text, std::string* error) {
  std::vector<stroke> strokes;
  std::string page = "0.0.0.0";
  bool in_stroke = false;
  // Kept across strokes, so time may not fall between them either; starting at 0 also rules out
  // negative times.
  std::int64_t last_t = 0;
  std::istringstream in(text);
  std::string raw;
  int number_of_line = 0;
  auto fail = [&](const std::string& why) -> std::optional<std::vector<stroke>> {
    if (error != nullptr) *error = "line " + std::to_string(number_of_line) + ": " + why;
    return std::nullopt;
  };
  while (std::getline(in, raw)) {
    ++number_of_line;
    std::string_view line(raw);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto w = words(line);
    if (w.empty() || w[0].front() == '#') continue;
    if (w[0] == "page") {
      if (w.size() != 2 || w[1].size() > 256 || !printable(w[1])) return fail("expected: page <address>");
      page = std::string(w[1]);
    } else if (w[0] == "stroke") {
      if (w.size() != 1) return fail("expected: stroke");
      // The stroke copies the current page, so a later page line affects only strokes begun after
      // it.
      strokes.push_back({page, {}});
      in_stroke = true;
    } else if (w[0] == "end") {
      if (w.size() != 1) return fail("expected: end");
      in_stroke = false;
    } else {
      point p{};
      if (w.size() != 3 || !number(w[0], p.t) || !number(w[1], p.x) || !number(w[2], p.y)) {
        return fail("expected: <t> <x> <y>");
      }
      if (!in_stroke) return fail("a point outside a stroke");
      // Equal times are accepted.
      if (p.t < last_t) return fail("time goes backwards");
      last_t = p.t;
      strokes.back().points.push_back(p);
    }
  }
  return strokes;
}

std::optional<std::vector<stroke>> read(const std::string& path, std::string* error) {
  // Binary, so the bytes reach the parser unchanged; it removes a carriage return itself.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error != nullptr) *error = "cannot open " + path;
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return parse(text.str(), error);
}

std::string format(const std::vector<stroke>& strokes) {
  std::string out = "# pen strokes: t (ms) x y in pen units of the 4010 x 5670 page\n";
  // Matches the parser's starting page, so strokes on that page need no page line at first.
  std::string page = "0.0.0.0";
  for (const auto& s : strokes) {
    if (s.page != page) {
      page = s.page;
      out += "page " + page + "\n";
    }
    out += "stroke\n";
    for (const auto& p : s.points) {
      out += std::to_string(p.t) + " " + std::to_string(p.x) + " " + std::to_string(p.y) + "\n";
    }
    out += "end\n";
  }
  return out;
}

bool write(const std::string& path, const std::vector<stroke>& strokes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << format(strokes);
  // Closing flushes the buffer, so a late write error still counts in the result.
  out.close();
  return static_cast<bool>(out);
}

}  // namespace stroke_file
