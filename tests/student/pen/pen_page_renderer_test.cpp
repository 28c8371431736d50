// What the back buffer shows: white area, the ruled page, the strokes.
#include "student/pen/pen_page_renderer.h"

#include <gtest/gtest.h>

#include <QGuiApplication>

#include <algorithm>
#include <cmath>
#include <set>

namespace {

// Renders stroke stores into back buffers and judges the pixels: ruled lines, strokes, margins and
// redraws. Expected places come from fit_page, which gives the page's size and side margin for a
// window size, and pen units scale onto it as 4010 across and 5670 down. Several tests render an
// empty store as a reference, so that only the strokes make a difference. render() returns true
// when it redrew everything and false when it only added new segments, and the renderer keeps its
// image between calls.
bool is_white(QRgb c) { return (c & 0xFFFFFF) == 0xFFFFFF; }
// The ruled lines are never darker than 0xE9, or 233, so a limit of 160 counts strokes and leaves
// the ruling out.
bool is_dark(QRgb c) { return qGray(c) < 160; }

// Centre of the dark pixels of an image, and their count.
struct ink {
  double x = 0, y = 0;
  int count = 0;
};

ink find_ink(const QImage& img) {
  ink k;
  for (int y = 0; y < img.height(); ++y) {
    for (int x = 0; x < img.width(); ++x) {
      if (is_dark(img.pixel(x, y))) {
        k.x += x;
        k.y += y;
        ++k.count;
      }
    }
  }
  // An image without ink keeps its centre at 0, 0 instead of dividing by zero.
  if (k.count > 0) {
    k.x /= k.count;
    k.y /= k.count;
  }
  return k;
}

// A stroke of points in pen units.
void add_stroke(stroke_store& store, const std::vector<std::pair<int, int>>& points) {
  // Starts a new line in the store, so these points are not joined to the stroke before.
  store.pen_down();
  for (auto [x, y] : points) store.add_coord("p", x, y, 0);
}

}  // namespace

TEST(pen_page_renderer, an_empty_store_shows_white_and_the_21_grey_ruled_lines_only) {
  // One size close to the page's shape, one wide enough to leave side margins, and one tall enough
  // to leave white below the page.
  for (QSize size : {QSize(400, 600), QSize(800, 400), QSize(613, 1000)}) {
    SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height());
    stroke_store store;
    pen_page_renderer r;
    r.render(store, size);
    const QImage& img = r.back_buffer();
    ASSERT_EQ(img.size(), size);
    page_layout page = fit_page(size.width(), size.height());
    auto rows = pen_page_renderer::ruled_rows(size.width(), size.height());
    ASSERT_EQ(rows.size(), 21u);
    // The first line lies 370 + 214.78261 page units down, then one every 214.78261.
    EXPECT_NEAR(rows[0], page.height * (370.0 + 214.78261) / 5670.0, 1.0);
    // On a 400 x 565 page the last line is due at 565 * 4880.43 / 5670, about row 486.
    EXPECT_NEAR(rows[20], page.height * (370.0 + 21 * 214.78261) / 5670.0, 1.5);
    // A 0.5-wide line sits on the boundary between the row above and its own row.
    std::set<int> ruled;
    for (int row : rows) {
      ruled.insert(row - 1);
      ruled.insert(row);
    }
    int marked_rows = 0;
    for (int y = 0; y < img.height(); ++y) {
      bool row_marked = false;
      for (int x = 0; x < img.width(); ++x) {
        QRgb c = img.pixel(x, y);
        if (is_white(c)) continue;
        ASSERT_TRUE(ruled.count(y)) << "stray mark at " << x << "," << y;
        // One pixel of slack for the soft start of the line.
        ASSERT_GE(x, page.margin + 38 - 1) << "lines start 38 pixels into the page";
        ASSERT_LE(x, page.margin + page.width);
        ASSERT_TRUE(qRed(c) == qGreen(c) && qGreen(c) == qBlue(c)) << "grey";
        ASSERT_GE(qRed(c), 0xE9) << "no darker than the ruling colour";
        row_marked = true;
      }
      if (row_marked) ++marked_rows;
    }
    EXPECT_GE(marked_rows, 21);
    // Checks each line by itself at mid-page. The count above is not enough, since eleven lines
    // touching two rows each would already mark 22.
    for (int row : rows) {
      QRgb mid = img.pixel(page.margin + page.width / 2, row);
      QRgb above = img.pixel(page.margin + page.width / 2, row - 1);
      EXPECT_TRUE(!is_white(mid) || !is_white(above)) << "row " << row;
    }
  }
}

TEST(pen_page_renderer, a_one_point_stroke_leaves_no_mark) {
  stroke_store empty;
  pen_page_renderer blank;
  blank.render(empty, QSize(400, 600));

  stroke_store store;
  add_stroke(store, {{2000, 3000}});
  pen_page_renderer r;
  r.render(store, QSize(400, 600));
  EXPECT_EQ(r.back_buffer(), blank.back_buffer());
  // A second lone point must not be joined to the first one at (2000, 3000) either.
  add_stroke(store, {{1000, 1000}});
  r.render(store, QSize(400, 600));
  EXPECT_EQ(r.back_buffer(), blank.back_buffer());
  // Continues the second stroke, about 10 pixels right and down on a page 400 wide.
  store.add_coord("p", 1100, 1100, 0);
  r.render(store, QSize(400, 600));
  EXPECT_NE(r.back_buffer(), blank.back_buffer()) << "the second point makes it a stroke";
}

TEST(pen_page_renderer, after_a_resize_the_strokes_land_at_the_same_relative_place) {
  stroke_store store;
  add_stroke(store, {{1000, 2000}, {3000, 2000}, {3000, 4000}});
  stroke_store empty;
  // One renderer serves all sizes, so each pass also shows that it rebuilds its image when the
  // size changes.
  pen_page_renderer r;
  for (QSize size : {QSize(400, 600), QSize(800, 1200), QSize(1000, 500)}) {
    SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height());
    r.render(store, size);
    pen_page_renderer blank;
    blank.render(empty, size);
    page_layout page = fit_page(size.width(), size.height());
    // Ink weighted by how much darker than the bare page each pixel is: a thin
    // line may straddle two pixels and darken each only a little.
    ink k;
    double total = 0;
    for (int y = 0; y < size.height(); ++y) {
      for (int x = 0; x < size.width(); ++x) {
        // Subtracting the bare page removes the ruling, so only stroke ink has weight.
        int w = qGray(blank.back_buffer().pixel(x, y)) - qGray(r.back_buffer().pixel(x, y));
        if (w <= 0) continue;
        k.x += x * w;
        k.y += y * w;
        total += w;
      }
    }
    ASSERT_GT(total, 0);
    k.x /= total;
    k.y /= total;
    // The ink of an L from (1000, 2000) over (3000, 2000) to (3000, 4000), in page fractions.
    double fx = (k.x - page.margin) / page.width;
    // No margin is taken off here, because the page sits at the top of the window.
    double fy = k.y / page.height;
    // Both legs are 2000 units long, so they weigh the same. Their middles, (2000, 2000) and
    // (3000, 3000), average to (2500, 2500), which is 0.623 of the width and 0.441 of the height.
    EXPECT_NEAR(fx, (2000.0 + 3000.0) / 2 / 4010.0, 0.02);
    EXPECT_NEAR(fy, (2000.0 + 3000.0) / 2 / 5670.0, 0.02);
  }
}

TEST(pen_page_renderer, margins_stay_white_beside_and_below_the_page) {
  stroke_store store;
  // Runs along the page's outer edge, where ink is most likely to spill into the margins.
  add_stroke(store, {{0, 0}, {4010, 0}, {4010, 5670}, {0, 5670}, {0, 0}});
  pen_page_renderer r;
  r.render(store, QSize(800, 400));
  const QImage& wide = r.back_buffer();
  page_layout page = fit_page(800, 400);
  for (int y = 0; y < 400; ++y) {
    // Looks two pixels out on the left and one past the right edge, leaving room for the width of
    // the outline itself.
    ASSERT_TRUE(is_white(wide.pixel(page.margin - 2, y)));
    ASSERT_TRUE(is_white(wide.pixel(page.margin + page.width + 1, y)));
  }
  EXPECT_EQ(page.margin, 800 - page.margin - page.width) << "equal margins";

  r.render(store, QSize(400, 800));
  const QImage& tall = r.back_buffer();
  page = fit_page(400, 800);
  for (int y = page.height + 1; y < 800; ++y) {
    for (int x = 0; x < 400; ++x) ASSERT_TRUE(is_white(tall.pixel(x, y)));
  }
}

TEST(pen_page_renderer, drawing_point_by_point_looks_like_drawing_all_at_once) {
  stroke_store store;
  pen_page_renderer live;
  const QSize size(500, 700);
  // Draws the empty page first; without it the first render in the loop would be a full redraw and
  // return true.
  live.render(store, size);
  for (int s = 0; s < 3; ++s) {
    store.pen_down();
    for (int i = 0; i < 60; ++i) {
      double a = i / 10.0;
      store.add_coord("p", static_cast<int>(800 + s * 900 + 300 * std::cos(a) + i * 10),
                      static_cast<int>(1500 + s * 700 + 300 * std::sin(a)), 0);
      // Rendering at every third point makes one call add several segments at once.
      if (i % 3 == 0) {
        EXPECT_FALSE(live.render(store, size)) << "only the new segments are drawn";
      }
    }
  }
  // The loop last renders at point 57, so the final two points of the last stroke are still to be
  // drawn.
  live.render(store, size);
  pen_page_renderer whole;
  EXPECT_TRUE(whole.render(store, size));
  const QImage& a = live.back_buffer();
  const QImage& b = whole.back_buffer();
  ASSERT_EQ(a.size(), b.size());
  ink ka = find_ink(a);
  ink kb = find_ink(b);
  // Segments drawn separately can blend differently where they meet, so the images need only be
  // close, not equal.
  EXPECT_NEAR(ka.count, kb.count, kb.count * 0.05 + 2);
  // Compares pixel by pixel, since a shifted stroke could have the same amount of ink.
  int far_apart = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      if (std::abs(qGray(a.pixel(x, y)) - qGray(b.pixel(x, y))) > 64) ++far_apart;
    }
  }
  EXPECT_LE(far_apart, kb.count / 20 + 2);

  // Clearing the store redraws from the empty page.
  store.clear();
  // Ink already in the image cannot be taken back by adding segments, so a cleared store must
  // report a full redraw.
  EXPECT_TRUE(live.render(store, size));
  EXPECT_EQ(find_ink(live.back_buffer()).count, 0);
}

int main(int argc, char** argv) {
  // Qt takes its own options out of argc and argv before GoogleTest reads the rest, and app
  // outlives the test run.
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
