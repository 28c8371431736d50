// Tracing glyph outlines at a steady pen speed.
#include "tools/pen_sim/handwriting.h"

#include <QFont>
#include <QPainterPath>
#include <QPolygonF>
#include <QString>

#include <algorithm>
#include <cmath>

namespace handwriting {
namespace {

// Where the ruled lines lie on the page, in pen units.
constexpr double k_first_rule = 584.78261;
constexpr double k_rule_step = 214.78261;

}  // namespace

std::vector<stroke_file::stroke> write_text(const std::string& utf8_text, const options& opts) {
  std::vector<stroke_file::stroke> strokes;
  QFont font(QString::fromStdString(opts.font_family));
  // A glyph a little shorter than the ruling, as a pupil writes between the lines.
  font.setPixelSize(static_cast<int>(k_rule_step * 0.8));
  QPainterPath path;
  double baseline = k_first_rule + k_rule_step * opts.line - k_rule_step * 0.15;
  path.addText(QPointF(opts.left, baseline), font, QString::fromStdString(utf8_text));

  double step = opts.pen_speed / std::max(1, opts.sample_rate);
  double tick = 1000.0 / std::max(1, opts.sample_rate);
  double t = static_cast<double>(opts.start_ms);
  for (const QPolygonF& poly : path.toSubpathPolygons()) {
    if (poly.size() < 2) continue;
    stroke_file::stroke s;
    s.page = opts.page;
    auto add_point = [&](QPointF p) {
      s.points.push_back({static_cast<std::int64_t>(std::llround(t)), static_cast<std::int32_t>(std::lround(p.x())),
                          static_cast<std::int32_t>(std::lround(p.y()))});
      t += tick;
    };
    // Walk the outline at the pen's speed, one point per sample.
    add_point(poly[0]);
    double carried = 0.0;
    for (int i = 1; i < poly.size(); ++i) {
      QPointF a = poly[i - 1];
      QPointF b = poly[i];
      double len = std::hypot(b.x() - a.x(), b.y() - a.y());
      double pos = step - carried;
      while (pos <= len) {
        add_point(a + (b - a) * (pos / len));
        pos += step;
      }
      carried = len - (pos - step);
    }
    add_point(poly.back());
    strokes.push_back(std::move(s));
    t += opts.pause_ms;
  }
  return strokes;
}

}  // namespace handwriting
