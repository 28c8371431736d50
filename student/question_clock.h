// The question clock of the question page: seconds since the push, shown as
// minutes and seconds and held at one day.
#pragma once

#include <cstdint>
#include <string>

// A clock past a day shows a day.
constexpr std::int64_t k_question_clock_cap = 86400;

// One second later (timer 2); stays put at the top of the range.
std::int64_t next_question_clock(std::int64_t seconds);

// At most k_question_clock_cap; a negative clock (a push time ahead of the
// server's time) keeps its value.
std::int64_t capped_question_clock(std::int64_t seconds);

// "%.2d:%.2d" of seconds / 60 and seconds % 60 (integer division): 91 gives
// "01:31", 86400 "1440:00", -91 "-01:-31".
std::string question_clock_text(std::int64_t seconds);
