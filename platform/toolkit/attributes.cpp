// Attribute lists and value parsing shared by the skin loader and SetAttributeList.
#include "platform/toolkit/attributes.h"

#include <cstdlib>

namespace attributes {
namespace {

// Only these four characters count as blanks. A no-break space stays part of the value, so a
// number or colour that has one is refused.
bool is_blank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

std::u16string trim(const std::u16string& s) {
  size_t b = 0, e = s.size();
  while (b < e && is_blank(s[b])) ++b;
  while (e > b && is_blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// All or nothing: one bad item, or more than max_count of them, gives an empty vector, which
// callers read as failure. " 5, 6" gives {5, 6}; "5,,6", "5," and an empty value fail, because an
// empty item is no number.
std::vector<int> parse_ints(const std::u16string& value, size_t max_count) {
  std::vector<int> out;
  std::u16string item;
  auto flush = [&]() -> bool {
    auto n = parse_int(item);
    if (!n) return false;
    out.push_back(*n);
    item.clear();
    return true;
  };
  for (char16_t c : value) {
    if (c == u',') {
      if (!flush()) return {};
    } else {
      item.push_back(c);
    }
  }
  // No comma follows the last item, so the loop leaves it in item.
  if (!flush()) return {};
  if (out.size() > max_count) return {};
  return out;
}

}  // namespace

std::vector<std::pair<std::u16string, std::u16string>> parse_list(const std::u16string& list) {
  std::vector<std::pair<std::u16string, std::u16string>> out;
  size_t i = 0;
  const size_t n = list.size();
  while (true) {
    while (i < n && is_blank(list[i])) ++i;
    if (i >= n) break;
    size_t name_start = i;
    while (i < n && list[i] != u'=' && !is_blank(list[i])) ++i;
    std::u16string name = list.substr(name_start, i - name_start);
    while (i < n && is_blank(list[i])) ++i;
    if (i >= n || list[i] != u'=' || name.empty()) break;
    ++i;
    while (i < n && is_blank(list[i])) ++i;
    if (i >= n || (list[i] != u'"' && list[i] != u'\'')) break;
    // The value runs to the same quote that opened it, so the other kind may stand inside:
    // bkimage="file='a.png' dest='0,0,8,8'" is one pair here, and parse_image splits the inner
    // list later.
    char16_t quote = list[i++];
    size_t value_start = i;
    while (i < n && list[i] != quote) ++i;
    if (i >= n) break;
    out.emplace_back(std::move(name), list.substr(value_start, i - value_start));
    ++i;
  }
  return out;
}

std::optional<std::uint32_t> parse_color(const std::u16string& raw) {
  std::u16string v = trim(raw);
  size_t start;
  if (!v.empty() && v[0] == u'#') {
    start = 1;
  } else if (v.size() > 2 && v[0] == u'0' && (v[1] == u'x' || v[1] == u'X')) {
    start = 2;
  } else {
    return std::nullopt;
  }
  size_t digits = v.size() - start;
  if (digits != 6 && digits != 8) return std::nullopt;
  std::uint32_t value = 0;
  for (size_t i = start; i < v.size(); ++i) {
    char16_t c = v[i];
    int d;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    else if (c >= u'a' && c <= u'f') d = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F') d = c - u'A' + 10;
    else return std::nullopt;
    value = (value << 4) | static_cast<std::uint32_t>(d);
  }
  // Six digits carry no alpha, and zero alpha would paint nothing: "#FF8000" becomes 0xFFFF8000.
  if (digits == 6) value |= 0xFF000000u;
  return value;
}

std::optional<int> parse_int(const std::u16string& raw) {
  std::u16string v = trim(raw);
  // Eleven characters is the length of "-2147483647", the longest number accepted.
  if (v.empty() || v.size() > 11) return std::nullopt;
  std::string ascii;
  for (char16_t c : v) {
    if (c > 0x7F) return std::nullopt;
    ascii.push_back(static_cast<char>(c));
  }
  char* end = nullptr;
  long n = std::strtol(ascii.c_str(), &end, 10);
  if (end == ascii.c_str() || *end != '\0') return std::nullopt;
  // The range is symmetric, so -2147483648 is refused and every result can be negated without
  // overflow.
  if (n < -2147483647L || n > 2147483647L) return std::nullopt;
  return static_cast<int>(n);
}

std::optional<RECT> parse_rect(const std::u16string& value) {
  auto n = parse_ints(value, 4);
  if (n.empty()) return std::nullopt;
  // parse_ints has capped the count at four, so this only pads: "10,20" becomes {10, 20, 0, 0}.
  n.resize(4, 0);
  return RECT{n[0], n[1], n[2], n[3]};
}

std::optional<SIZE> parse_size(const std::u16string& value) {
  auto n = parse_ints(value, 2);
  // A size has no default for a missing number, unlike a rectangle: "10" alone fails.
  if (n.size() != 2) return std::nullopt;
  return SIZE{n[0], n[1]};
}

bool parse_bool(const std::u16string& value) { return trim(value) == u"true"; }

image_spec parse_image(const std::u16string& value) {
  image_spec spec;
  // An equals sign marks the list form, so a bare path must not contain one. A dest that does not
  // parse stays empty, and draw_image then fills the whole control.
  if (value.find(u'=') == std::u16string::npos) {
    spec.file = trim(value);
    return spec;
  }
  for (auto& [name, v] : parse_list(value)) {
    if (name == u"file") spec.file = v;
    else if (name == u"dest") spec.dest = parse_rect(v);
  }
  return spec;
}

}  // namespace attributes
