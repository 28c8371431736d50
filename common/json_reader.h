// Reading the web service's JSON answers with the library's default reader features.
#pragma once

#include <json/value.h>

#include <optional>
#include <string>

// The parsed value, or nullopt for empty text, text that is not JSON, or
// nesting deeper than the reader takes (which it reports by throwing).
// Never throws. Any thread.
std::optional<Json::Value> parse_json(const std::string& text);

// statusCode as the service sends it: a number, or a whole number in a text.
// nullopt for anything else (missing, a fraction of text, out of int range),
// so that an unreadable code never passes as success. Any thread.
std::optional<int> status_code_of(const Json::Value& value);
