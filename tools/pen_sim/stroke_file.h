// Stroke files: pen strokes with their times, as the pen service replays them.
//
// A UTF-8 text file, one item per line; blank lines and lines starting with
// "#" are ignored:
//
//   page <address>   the page address of the strokes that follow (a word
//                    without spaces or control characters; "0.0.0.0" until given)
//   stroke           pen-down: a new stroke starts
//   <t> <x> <y>      a point of the current stroke: t in milliseconds from the
//                    start of the file (never decreasing), x and y in pen
//                    units on the 4010 x 5670 page (decimal integers)
//   end              pen-up (also implied by "stroke" or the end of the file)
//
// A point outside a stroke, a decreasing time or a malformed line is an
// error reported with its line number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace stroke_file {

struct point {
  std::int64_t t;  // milliseconds from the start
  std::int32_t x;
  std::int32_t y;
};

struct stroke {
  std::string page;
  std::vector<point> points;
};

// The strokes of `text`; nothing, with `error` set ("line 7: ..."), when it is malformed.
std::optional<std::vector<stroke>> parse(const std::string& text, std::string* error);
std::optional<std::vector<stroke>> read(const std::string& path, std::string* error);

std::string format(const std::vector<stroke>& strokes);
// False when the file cannot be written.
bool write(const std::string& path, const std::vector<stroke>& strokes);

}  // namespace stroke_file
