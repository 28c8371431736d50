// Generated handwriting: a text's glyph outlines from a font, traced as pen
// strokes on a ruled line of the page. Needs a QGuiApplication.
#pragma once

#include <string>
#include <vector>

#include "tools/pen_sim/stroke_file.h"

namespace handwriting {

struct options {
  std::string font_family = "DejaVu Sans";
  int line = 0;               // the ruled line (0 = first) the text sits on
  int left = 300;             // pen units from the page's left edge
  double pen_speed = 600.0;   // pen units per second along the outline
  int sample_rate = 100;      // points per second
  int pause_ms = 80;          // between strokes
  std::int64_t start_ms = 0;  // time of the first point
  std::string page = "0.0.0.0";
};

// One stroke per closed outline of each glyph; empty for an empty text.
std::vector<stroke_file::stroke> write_text(const std::string& utf8_text, const options& opts);

}  // namespace handwriting
