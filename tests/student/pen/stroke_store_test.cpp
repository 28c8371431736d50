// Stroke store counters and the fit of the page into a window.
#include "student/pen/stroke_store.h"

#include <gtest/gtest.h>

// Checks how a page of 4010 by 5670 pen units is fitted into a window, and how a store sorts
// incoming coordinates into numbered lines. The store turns pen units into fractions of the page
// and the layout turns fractions into pixels, so the corner test sends points through both. In the
// store a pen-down moves the line number on and restarts one counter, while a clear drops the
// points but keeps the numbering. A last test covers the tick counter.
TEST(fit_page, page_fits_the_width_or_the_height_and_centres_horizontally) {
  struct row {
    int w, h;
    int pw, ph, margin;
  };
  // Results are cut to whole pixels: 400 wide gives 400 * 5670 / 4010 = 565 high, and 400 high
  // gives 400 * 4010 / 5670 = 282 wide with (800 - 282) / 2 = 259 at the side. A window without
  // width or height gives an empty page.
  const row rows[] = {
      {400, 600, 400, 565, 0},    // narrow: full width, white below
      {800, 400, 282, 400, 259},  // wide: height limits, equal margins
      {4010, 5670, 4010, 5670, 0},
      {1, 1, 1, 1, 0},
      {0, 300, 0, 0, 0},
      {300, 0, 0, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.w << "x" << r.h);
    page_layout p = fit_page(r.w, r.h);
    EXPECT_EQ(p.width, r.pw);
    EXPECT_EQ(p.height, r.ph);
    EXPECT_EQ(p.margin, r.margin);
  }
  // 1,000,000 * 5670 does not fit in 32 bits, so the product has to be formed in a wider type.
  page_layout huge = fit_page(1'000'000, 2'000'000);
  EXPECT_EQ(huge.width, 1'000'000);
  EXPECT_EQ(huge.height, static_cast<int>(1'000'000LL * 5670 / 4010));
}

TEST(fit_page, page_corners_map_to_the_page_edges) {
  for (auto [w, h] : {std::pair{400, 600}, std::pair{800, 400}, std::pair{1023, 777}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    stroke_store store;
    const pen_point& far = store.add_coord("p", 4010, 5670, 0);
    page_layout p = fit_page(w, h);
    EXPECT_FLOAT_EQ(far.x, 1.0f);
    EXPECT_FLOAT_EQ(far.y, 1.0f);
    EXPECT_EQ(static_cast<int>(p.pixel_x(far.x)), p.margin + p.width);
    EXPECT_EQ(static_cast<int>(p.pixel_y(far.y)), p.height);
    const pen_point& origin = store.add_coord("p", 0, 0, 0);
    EXPECT_EQ(static_cast<int>(p.pixel_x(origin.x)), p.margin);
    EXPECT_EQ(static_cast<int>(p.pixel_y(origin.y)), 0);
  }
}

TEST(stroke_store, lines_count_from_one_and_continue_across_clears) {
  stroke_store store;
  EXPECT_EQ(store.line(), 0);
  store.add_coord("a", 10, 20, 5);  // before any pen-down: line 0
  store.pen_down();
  EXPECT_EQ(store.line(), 1);
  store.add_coord("a", 30, 40, 6);
  store.add_coord("b", 50, 60, 7);
  store.pen_down();
  store.add_coord("b", 70, 80, 8);
  ASSERT_EQ(store.lines().size(), 3u);
  EXPECT_EQ(store.lines().at(0).size(), 1u);
  ASSERT_EQ(store.lines().at(1).size(), 2u);
  EXPECT_EQ(store.order(), (std::vector<std::int32_t>{0, 1, 2}));
  EXPECT_EQ(store.point_count(), 4u);
  const pen_point& p = store.lines().at(1)[1];
  EXPECT_FLOAT_EQ(p.x, 50.0f / 4010.0f);
  EXPECT_FLOAT_EQ(p.y, 60.0f / 5670.0f);
  EXPECT_EQ(p.time, 7u);

  auto generation = store.generation();
  store.clear();
  EXPECT_TRUE(store.lines().empty());
  EXPECT_TRUE(store.order().empty());
  EXPECT_EQ(store.point_count(), 0u);
  // Only the change matters: a holder of the old number can tell that the contents are different.
  EXPECT_NE(store.generation(), generation);
  EXPECT_EQ(store.line(), 2) << "clearing keeps the line counter";
  // One coordinate, (70, 80) on page "b", came after the last pen-down; the clear leaves this
  // counter and the page name alone.
  EXPECT_EQ(store.all(), 1);
  EXPECT_EQ(store.page(), "b");
  store.pen_down();
  EXPECT_EQ(store.line(), 3) << "the next stroke continues the numbering";
  store.add_coord("c", 1, 1, 9);
  EXPECT_EQ(store.lines().count(3), 1u);
}

TEST(stroke_store, all_counts_coordinates_since_the_last_pen_down) {
  stroke_store store;
  store.pen_down();
  EXPECT_EQ(store.all(), 0) << "a pen-up right after a pen-down reports all=0";
  for (int i = 0; i < 5; ++i) store.add_coord("p", i, i, 0);
  EXPECT_EQ(store.all(), 5);
  store.pen_down();
  EXPECT_EQ(store.all(), 0);
  store.add_coord("q", 1, 1, 0);
  EXPECT_EQ(store.all(), 1);
  EXPECT_EQ(store.page(), "q");
}

TEST(tick_count, advances_with_time) {
  std::uint32_t a = tick_count();
  std::uint32_t b = tick_count();
  // Unsigned subtraction gives the right distance even if the counter wraps between the reads:
  // from 4294967295 to 4 is 5.
  EXPECT_LE(static_cast<std::uint32_t>(b - a), 1000u);
}
