// The pen simulator's stroke files: what the reader accepts must be written
// back to a file that reads as the same strokes, times never decreasing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tools/pen_sim/stroke_file.h"

namespace {

// Sizes are compared before any indexing, so b[i] and its points[j] stay in range; order counts,
// and a stroke with no points still has to match.
bool same(const std::vector<stroke_file::stroke>& a, const std::vector<stroke_file::stroke>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].page != b[i].page || a[i].points.size() != b[i].points.size()) return false;
    for (std::size_t j = 0; j < a[i].points.size(); ++j) {
      const auto& p = a[i].points[j];
      const auto& q = b[i].points[j];
      if (p.t != q.t || p.x != q.x || p.y != q.y) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto strokes = stroke_file::parse(text, &error);
  if (!strokes) {
    // With position 0, rfind is a prefix test: every refusal has to open with "line ", so an empty
    // error aborts too.
    if (error.rfind("line ", 0) != 0) std::abort();
    return 0;
  }
  // Declared outside both loops, so time may not run back between strokes either: one ending at 5
  // may be followed by a point at 5, but 4 aborts. Starting from 0 also rules out negative times.
  std::int64_t last = 0;
  for (const auto& s : *strokes) {
    for (const auto& p : s.points) {
      if (p.t < last) std::abort();
      last = p.t;
    }
  }
  std::string again_error;
  // The strokes are compared rather than the texts, so format may spell the input differently.
  const auto again = stroke_file::parse(stroke_file::format(*strokes), &again_error);
  if (!again || !same(*strokes, *again)) std::abort();
  return 0;
}
