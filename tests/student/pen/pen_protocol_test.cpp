// The pen service's event lines.
#include "student/pen/pen_protocol.h"

#include <gtest/gtest.h>

using pen_protocol::kind;

// Formats one message of each kind, parses the line back and compares every field, so fields a
// kind does not carry must return with their defaults.
TEST(pen_protocol, every_event_survives_a_round_trip) {
  std::vector<pen_protocol::message> messages(7);
  messages[0].what = kind::connect;
  messages[1].what = kind::disconnect;
  messages[2].what = kind::down;
  messages[2].t = 12;
  messages[3].what = kind::coord;
  messages[3].t = 13;
  messages[3].x = 4010;
  messages[3].y = -5;
  messages[3].force = 300;
  // The literal is split because a hex escape takes in every hex digit after it, and would swallow
  // the 1.
  messages[3].page = "\xE7\xAC\xAC" "1.2.3";
  messages[4].what = kind::up;
  // The largest 32-bit value must still be accepted.
  messages[4].t = 2147483647;
  messages[5].what = kind::info;
  messages[5].text = "low battery 10%";
  messages[6].what = kind::tick;
  messages[6].words[0] = 1;
  messages[6].words[3] = -4;
  for (auto& m : messages) {
    // A tick line carries four numbers and no pen name.
    if (m.what != kind::tick) m.pen = "pen-7";
    std::string line = pen_protocol::format_line(m);
    SCOPED_TRACE(line);
    ASSERT_EQ(line.back(), '\n');
    // The parser takes a line without its newline.
    auto back = pen_protocol::parse_line(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->what, m.what);
    EXPECT_EQ(back->pen, m.pen);
    EXPECT_EQ(back->t, m.t);
    EXPECT_EQ(back->x, m.x);
    EXPECT_EQ(back->y, m.y);
    EXPECT_EQ(back->force, m.force);
    EXPECT_EQ(back->page, m.page);
    EXPECT_EQ(back->text, m.text);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(back->words[i], m.words[i]);
  }
}

TEST(pen_protocol, malformed_lines_are_refused) {
  // Covers missing, extra and empty fields, a doubled space, non-integers and a number beyond 32
  // bits.
  const char* bad[] = {
      "",
      "hello pen",
      "connect",
      "connect a b",
      "down pen",
      "down pen x",
      "coord pen 1 2 3 4",
      "coord pen 1 2 3 4 page extra",
      "coord pen 1 99999999999 3 4 page",
      "coord pen 1 2 3 4 ",
      "coord  pen 1 2 3 4 page",
      "tick 1 2 3",
      "up pen 1.5",
  };
  for (const char* line : bad) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(pen_protocol::parse_line(line).has_value());
  }
  // An overlong pen name is refused, while a trailing carriage return is tolerated.
  EXPECT_FALSE(pen_protocol::parse_line("connect " + std::string(300, 'a')).has_value());
  EXPECT_TRUE(pen_protocol::parse_line("connect pen\r").has_value());
}
