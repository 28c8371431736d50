// The question clock's arithmetic and text.
#include "student/question_clock.h"

#include <cstdio>
#include <limits>

// Steps, caps and formats a count of seconds without keeping state; stepping does not apply the
// cap.
std::int64_t next_question_clock(std::int64_t seconds) {
  return seconds == std::numeric_limits<std::int64_t>::max() ? seconds : seconds + 1;
}

std::int64_t capped_question_clock(std::int64_t seconds) {
  return seconds > k_question_clock_cap ? k_question_clock_cap : seconds;
}

std::string question_clock_text(std::int64_t seconds) {
  char text[48];
  // The precision counts digits, not the sign: -5 gives "00:-05".
  std::snprintf(text, sizeof text, "%.2lld:%.2lld", static_cast<long long>(seconds / 60),
                static_cast<long long>(seconds % 60));
  return text;
}
