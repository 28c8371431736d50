// Fonts and text widths used to size labels.
#include "student/ui/text_measure.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>

#include "common/UtilsEx.h"

TEST(text_measure, font_is_bold_at_the_given_point_size) {
  for (int size : {14, 16, 26}) {
    SCOPED_TRACE(size);
    QFont f = make_text_font(size);
    EXPECT_TRUE(f.bold());
    EXPECT_EQ(f.pointSize(), size);
    // QFontInfo describes the font the system actually matched, not the one asked for.
    EXPECT_FALSE(QFontInfo(f).family().isEmpty());
  }
}

TEST(text_measure, widths_grow_with_the_text_and_the_font) {
  QFont f14 = make_text_font(14);
  QFont f26 = make_text_font(26);
  EXPECT_EQ(measure_text_width(f14, ""), 0.0);
  double one = measure_text_width(f14, utf8_to_ansi("密"));
  double four = measure_text_width(f14, utf8_to_ansi("密码错误"));
  EXPECT_GT(one, 5.0);
  // Four characters are asked for only more than three widths, and below 26 points against 14 (a
  // ratio of about 1.86) only a factor of 1.5, which leaves room for rounding and hinting.
  EXPECT_GT(four, 3.0 * one);
  EXPECT_GT(measure_text_width(f26, utf8_to_ansi("密码错误")), four * 1.5);
  // The main window counts spaces with a digit's width by measuring "0" instead.
  EXPECT_GT(measure_text_width(f14, "a0b"), measure_text_width(f14, "ab"));
}

int main(int argc, char** argv) {
  // Font measuring needs a living application object, so it is made before the tests run.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
