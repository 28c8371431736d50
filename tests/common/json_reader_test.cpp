// Guarded JSON parsing: bad or hostile answers give nothing, never an exception.
#include "common/json_reader.h"

#include <gtest/gtest.h>

TEST(parse_json, answers_that_give_no_value) {
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  struct row { const char* what; std::string text; };
  const row rows[] = {
      {"empty", ""},
      {"not JSON", "<html><body>Bad Gateway</body></html>"},
      {"cut short", R"({"statusCode":0,"msg":"o)"},
      {"nested past the reader's limit", deep},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_FALSE(parse_json(r.text).has_value());
  }
}

TEST(parse_json, reads_an_envelope) {
  auto v = parse_json(R"({"statusCode":1,"msg":"密码错误","data":{"uid":7}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["statusCode"].asInt(), 1);
  EXPECT_EQ((*v)["msg"].asString(), "密码错误");
  EXPECT_EQ((*v)["data"]["uid"].asInt(), 7);
}
