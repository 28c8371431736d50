// Guarded JSON parsing over jsoncpp's classic reader.
#include "common/json_reader.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <json/reader.h>
#pragma GCC diagnostic pop

#include <exception>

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
