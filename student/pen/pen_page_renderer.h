// Draws the ruled page and the strokes of a stroke store onto a back buffer.
#pragma once

#include <QImage>
#include <QSize>

#include <cstdint>

#include "student/pen/stroke_store.h"

// Keeps a QImage equal to what a full repaint of the store would show: white
// area, the fitted page's 21 ruled lines, every stroke of two points or more
// as a 0.5-wide black anti-aliased polyline. The ruled page is cached per
// size, and strokes already drawn stay drawn: a render after new points only
// adds their segments; a resize or a cleared store redraws everything.
// User-interface thread only (any single thread).
class pen_page_renderer {
 public:
  // Brings the back buffer up to date with `store` at `size`; returns true
  // when it had to be redrawn whole.
  bool render(const stroke_store& store, QSize size);
  const QImage& back_buffer() const { return buffer_; }
  // The next render redraws everything.
  void invalidate() { valid_ = false; }

  // The ruled lines' rows for a client area, top to bottom (21 of them).
  static std::vector<int> ruled_rows(int w, int h);

 private:
  void draw_page(QImage& target, int w, int h) const;
  void draw_all(const stroke_store& store);
  void draw_new(const stroke_store& store);

  QImage buffer_;
  QImage page_layer_;
  bool valid_ = false;
  std::uint64_t generation_ = 0;
  size_t drawn_index_ = 0;   // position in the store's order of the line still growing
  size_t drawn_points_ = 0;  // points of that line already drawn
};
