// The pen window's strokes and counters, and the fit of the page into a
// window; no drawing here.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// The pen reports positions on a page of 4010 x 5670 pen units (x to the
// right, y downwards).
constexpr int k_page_width = 4010;
constexpr int k_page_height = 5670;

// Milliseconds since system start, wrapping at 32 bits. Any thread.
std::uint32_t tick_count();

// A point as fractions of the page width and height, with its arrival time.
struct pen_point {
  float x;
  float y;
  std::uint32_t time;
};

// Where the page lies in a client area: pW x pH pixels, from the top, at left margin M.
struct page_layout {
  int width = 0;
  int height = 0;
  int margin = 0;

  float pixel_x(float fx) const { return static_cast<float>(margin) + static_cast<float>(width) * fx; }
  float pixel_y(float fy) const { return static_cast<float>(height) * fy; }
};

// The page fitted into a client area of `w` x `h` pixels: full width unless
// the height limits it, centred horizontally, in truncating integer arithmetic.
page_layout fit_page(int w, int h);

// Strokes by line number, each a growing sequence of points, plus the
// counters the pen events drive. Single-threaded (the user-interface thread).
class stroke_store {
 public:
  using line_map = std::unordered_map<std::int32_t, std::vector<pen_point>>;

  // A new stroke: line + 1, all = 0.
  void pen_down();
  // Stores a coordinate in pen units under the current line (line 0 before
  // any pen-down), counts it and keeps its page; returns the stored point.
  const pen_point& add_coord(const std::string& page, std::int32_t x, std::int32_t y, std::uint32_t time);
  // Empties the strokes; line, all and page are kept.
  void clear();

  std::int32_t line() const { return line_; }
  std::int32_t all() const { return all_; }
  const std::string& page() const { return page_; }
  const line_map& lines() const { return lines_; }
  // Line numbers in the order their first point arrived; only the last may still grow.
  const std::vector<std::int32_t>& order() const { return order_; }
  size_t point_count() const { return points_; }
  // Raised by every clear, so a drawing can tell its strokes are gone.
  std::uint64_t generation() const { return generation_; }

 private:
  line_map lines_;
  std::vector<std::int32_t> order_;
  std::int32_t line_ = 0;
  std::int32_t all_ = 0;
  std::string page_;
  size_t points_ = 0;
  std::uint64_t generation_ = 0;
};
