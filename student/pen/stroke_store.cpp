// Stroke store, counters and page fitting.
#include "student/pen/stroke_store.h"

#include <time.h>

std::uint32_t tick_count() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  auto ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

page_layout fit_page(int w, int h) {
  page_layout p;
  if (w <= 0 || h <= 0) return p;
  // 64-bit products: a huge window must not overflow the integer mapping.
  p.width = w;
  p.height = static_cast<int>(std::int64_t{w} * k_page_height / k_page_width);
  if (h < p.height) {
    p.height = h;
    p.width = static_cast<int>(std::int64_t{h} * k_page_width / k_page_height);
  }
  p.margin = (w - p.width) / 2;
  return p;
}

void stroke_store::pen_down() {
  // The counter wraps instead of overflowing; it is never lowered otherwise.
  line_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(line_) + 1u);
  all_ = 0;
}

const pen_point& stroke_store::add_coord(const std::string& page, std::int32_t x, std::int32_t y, std::uint32_t time) {
  all_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(all_) + 1u);
  page_ = page;
  pen_point p{static_cast<float>(x) / static_cast<float>(k_page_width),
              static_cast<float>(y) / static_cast<float>(k_page_height), time};
  auto [it, fresh] = lines_.try_emplace(line_);
  if (fresh) order_.push_back(line_);
  it->second.push_back(p);
  ++points_;
  return it->second.back();
}

void stroke_store::clear() {
  lines_.clear();
  order_.clear();
  points_ = 0;
  ++generation_;
}
