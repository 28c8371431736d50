// The question clock's text and limits.
#include "student/question_clock.h"

#include <gtest/gtest.h>

#include <limits>

TEST(question_clock, text_is_minutes_and_seconds_held_at_a_day) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  struct row {
    std::int64_t clock;
    const char* text;
  } rows[] = {
      {0, "00:00"},
      {9, "00:09"},
      {91, "01:31"},
      {3599, "59:59"},
      {6000, "100:00"},
      {86399, "1439:59"},
      {86400, "1440:00"},
      {86401, "1440:00"},
      {max, "1440:00"},
      // A push time ahead of the server's time: shown as it is.
      {-1, "00:-01"},
      {-91, "-01:-31"},
      {-6000, "-100:00"},
      {min, "-153722867280912930:-08"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.clock);
    EXPECT_EQ(question_clock_text(capped_question_clock(r.clock)), r.text);
  }
}

TEST(question_clock, a_tick_adds_a_second_and_the_cap_stops_it) {
  // Opened on a question pushed 90 s before it arrived: one tick shows 01:31.
  std::int64_t clock = next_question_clock(90);
  EXPECT_EQ(question_clock_text(capped_question_clock(clock)), "01:31");
  clock = 86400;
  for (int i = 0; i < 3; ++i) clock = capped_question_clock(next_question_clock(clock));
  EXPECT_EQ(clock, 86400);
  EXPECT_EQ(next_question_clock(std::numeric_limits<std::int64_t>::max()), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(next_question_clock(-5), -4);
}
