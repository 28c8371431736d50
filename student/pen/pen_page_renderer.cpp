// Page ruling and stroke drawing with QPainter.
#include "student/pen/pen_page_renderer.h"

#include <QPainter>
#include <QPainterPath>
#include <QPen>

namespace {

constexpr int k_ruled_lines = 21;
// The first ruled line sits 370 + 214.78261 page units down, then one every 214.78261.
constexpr double k_ruling_top = 370.0;
constexpr float k_ruling_step = 214.78261f;
// Lines start this many pixels right of the page's left edge, whatever the size.
constexpr int k_ruling_indent = 38;

const QColor k_ruling_colour = QColor::fromRgba(0xFFE9E9E9);
const QColor k_stroke_colour = QColor::fromRgba(0xFF000000);
constexpr qreal k_pen_width = 0.5;

void prepare(QPainter& p) {
  p.setRenderHint(QPainter::Antialiasing, true);
}

QPen stroke_pen() {
  QPen pen(k_stroke_colour, k_pen_width);
  // Flat ends and round joins: consecutive segments drawn one by one meet
  // without overlapping, so a stroke drawn piecewise looks as drawn whole.
  pen.setCapStyle(Qt::FlatCap);
  pen.setJoinStyle(Qt::RoundJoin);
  return pen;
}

// Segments from point `from` to the end of `points`.
void draw_stroke(QPainter& p, const page_layout& page, const std::vector<pen_point>& points, size_t from) {
  if (points.size() < 2 || from + 1 >= points.size()) return;
  QPainterPath path;
  path.moveTo(page.pixel_x(points[from].x), page.pixel_y(points[from].y));
  for (size_t i = from + 1; i < points.size(); ++i) {
    path.lineTo(page.pixel_x(points[i].x), page.pixel_y(points[i].y));
  }
  p.drawPath(path);
}

}  // namespace

std::vector<int> pen_page_renderer::ruled_rows(int w, int h) {
  page_layout page = fit_page(w, h);
  std::vector<int> rows;
  float step = static_cast<float>(page.height) * k_ruling_step / static_cast<float>(k_page_height);
  float y = static_cast<float>(static_cast<double>(page.height) * k_ruling_top / k_page_height) + step;
  for (int k = 0; k < k_ruled_lines; ++k) {
    rows.push_back(static_cast<int>(y));
    y += step;
  }
  return rows;
}

void pen_page_renderer::draw_page(QImage& target, int w, int h) const {
  QPainter p(&target);
  prepare(p);
  p.fillRect(QRectF(0, 0, w, h), QColor::fromRgba(0xFFFFFFFF));
  page_layout page = fit_page(w, h);
  p.setPen(QPen(k_ruling_colour, k_pen_width));
  for (int row : ruled_rows(w, h)) {
    p.drawLine(QPoint(page.margin + k_ruling_indent, row), QPoint(page.margin + page.width, row));
  }
}

bool pen_page_renderer::render(const stroke_store& store, QSize size) {
  bool whole = !valid_ || buffer_.size() != size || generation_ != store.generation();
  if (size.isEmpty()) {
    buffer_ = QImage();
    valid_ = false;
    return whole;
  }
  if (whole) {
    if (page_layer_.size() != size) {
      page_layer_ = QImage(size, QImage::Format_RGB32);
      draw_page(page_layer_, size.width(), size.height());
    }
    buffer_ = page_layer_.copy();
    draw_all(store);
    valid_ = true;
    generation_ = store.generation();
  } else {
    draw_new(store);
  }
  return whole;
}

void pen_page_renderer::draw_all(const stroke_store& store) {
  QPainter p(&buffer_);
  prepare(p);
  p.setPen(stroke_pen());
  p.setBrush(Qt::NoBrush);
  page_layout page = fit_page(buffer_.width(), buffer_.height());
  for (const auto& [line, points] : store.lines()) draw_stroke(p, page, points, 0);
  const auto& order = store.order();
  drawn_index_ = order.empty() ? 0 : order.size() - 1;
  drawn_points_ = order.empty() ? 0 : store.lines().at(order.back()).size();
}

void pen_page_renderer::draw_new(const stroke_store& store) {
  const auto& order = store.order();
  if (order.empty()) return;
  if (drawn_index_ == order.size() - 1 && store.lines().at(order.back()).size() == drawn_points_) return;
  QPainter p(&buffer_);
  prepare(p);
  p.setPen(stroke_pen());
  p.setBrush(Qt::NoBrush);
  page_layout page = fit_page(buffer_.width(), buffer_.height());
  for (size_t i = drawn_index_; i < order.size(); ++i) {
    const auto& points = store.lines().at(order[i]);
    size_t already = i == drawn_index_ ? drawn_points_ : 0;
    // Continue from the last point drawn, so the new segment joins the old ones.
    draw_stroke(p, page, points, already == 0 ? 0 : already - 1);
  }
  drawn_index_ = order.size() - 1;
  drawn_points_ = store.lines().at(order.back()).size();
}
