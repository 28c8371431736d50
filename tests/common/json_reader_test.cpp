// Guarded JSON parsing: bad or hostile answers give nothing, never an exception.
#include "common/json_reader.h"

#include <gtest/gtest.h>

TEST(parse_json, answers_that_give_no_value) {
  // The brackets balance, so this is well-formed JSON and only its 5000 levels of depth can make
  // the parse fail.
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

// A non-zero statusCode still parses: parse_json judges the text alone, and reading the code is
// left to status_code_of.
TEST(parse_json, reads_an_envelope) {
  auto v = parse_json(R"({"statusCode":1,"msg":"密码错误","data":{"uid":7}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["statusCode"].asInt(), 1);
  EXPECT_EQ((*v)["msg"].asString(), "密码错误");
  EXPECT_EQ((*v)["data"]["uid"].asInt(), 7);
}

TEST(status_code_of, reads_numbers_and_whole_numbers_in_text_only) {
  struct row {
    const char* json;
    // Empty means no usable code, which must stay distinct from 0, itself a valid code in the
    // first row.
    std::optional<int> code;
  };
  const row rows[] = {
      {R"({"statusCode": 0})", 0},
      {R"({"statusCode": 3})", 3},
      {R"({"statusCode": -1})", -1},
      {R"({"statusCode": "0"})", 0},
      {R"({"statusCode": "12"})", 12},
      {R"({"statusCode": 2.0})", 2},
      {R"({})", std::nullopt},
      {R"({"statusCode": null})", std::nullopt},
      {R"({"statusCode": true})", std::nullopt},
      {R"({"statusCode": ""})", std::nullopt},
      {R"({"statusCode": "0 but busy"})", std::nullopt},
      {R"({"statusCode": [0]})", std::nullopt},
      // Past the range of int: these must not wrap round to 0.
      {R"({"statusCode": 4294967296})", std::nullopt},
      {R"({"statusCode": "4294967296"})", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.json);
    auto v = parse_json(r.json);
    // Stops the test before an empty optional is dereferenced, and keeps a parse failure from
    // passing as a row that expects no code.
    ASSERT_TRUE(v.has_value());
    // For {} the lookup yields a JSON null, so a missing key and an explicit null take the same
    // path.
    EXPECT_EQ(status_code_of((*v)["statusCode"]), r.code);
  }
}
