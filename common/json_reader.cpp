// Guarded JSON parsing over jsoncpp's classic reader.
#include "common/json_reader.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <json/reader.h>
#pragma GCC diagnostic pop

#include <exception>
#include <string>

// Parses JSON text and reads a status code from a parsed value. Both functions turn failure into
// nullopt, so a caller tests the result.
std::optional<Json::Value> parse_json(const std::string& text) {
  if (text.empty()) return std::nullopt;
  Json::Value root;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::Reader reader;
#pragma GCC diagnostic pop
  // The reader throws, rather than failing, on nesting deeper than its limit.
  try {
    if (!reader.parse(text, root)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return root;
}

std::optional<int> status_code_of(const Json::Value& value) {
  if (value.isInt()) return value.asInt();
  if (value.isUInt() || value.isDouble()) {
    double d = value.asDouble();
    // Casting a double outside int's range is undefined, so the range is checked first: 3000000000
    // gives nullopt, 200.7 gives 200.
    if (d >= -2147483648.0 && d <= 2147483647.0) return static_cast<int>(d);
    return std::nullopt;
  }
  if (value.isString()) {
    try {
      size_t used = 0;
      std::string s = value.asString();
      int n = std::stoi(s, &used);
      // stoi stops at the first character it cannot use: "200abc" leaves used at 3 of 6 and is
      // refused.
      if (used == s.size()) return n;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}
