// The one parser for skin attributes: attribute lists and their value kinds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/toolkit/geometry.h"

namespace attributes {

// Splits `name="value" other='value'` into pairs, in order. Names and values
// are taken as written (no entity decoding). A malformed tail (a name without
// "=" or a value without its closing quote) ends the list: the pairs before it
// are returned and the rest is ignored.
std::vector<std::pair<std::u16string, std::u16string>> parse_list(const std::u16string& list);

// "#AARRGGBB", "#RRGGBB" (opaque), or the same digits after "0x".
std::optional<std::uint32_t> parse_color(const std::u16string& value);

// "l,t,r,b" with optional blanks; missing trailing numbers count as 0.
std::optional<RECT> parse_rect(const std::u16string& value);

// "cx,cy".
std::optional<SIZE> parse_size(const std::u16string& value);

// A decimal integer with optional sign and surrounding blanks.
std::optional<int> parse_int(const std::u16string& value);

// "true" is true; everything else is false.
bool parse_bool(const std::u16string& value);

// An image attribute: a bare path, or "file='path' dest='l,t,r,b'".
struct image_spec {
  std::u16string file;
  std::optional<RECT> dest;
};
image_spec parse_image(const std::u16string& value);

}  // namespace attributes
