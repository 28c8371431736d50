// Reading the web service's JSON answers with the library's default reader features.
#pragma once

#include <json/value.h>

#include <optional>
#include <string>

// The parsed value, or nullopt for empty text, text that is not JSON, or
// nesting deeper than the reader takes (which it reports by throwing).
// Never throws. Any thread.
std::optional<Json::Value> parse_json(const std::string& text);
