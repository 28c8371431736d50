// A skin's attribute lists and values (skins arrive inside update packages):
// the list as UTF-8 text split by the toolkit's one parser, each value through
// every value parser. What a parser accepts must read back the same once
// written in its own form.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/code_page.h"
#include "platform/toolkit/attributes.h"

namespace {

std::u16string ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

void check_value(const std::u16string& value) {
  if (auto c = attributes::parse_color(value)) {
    char text[16];
    std::snprintf(text, sizeof text, "#%08X", *c);
    if (attributes::parse_color(ascii(text)) != c) std::abort();
  }
  if (auto n = attributes::parse_int(value)) {
    if (attributes::parse_int(ascii(std::to_string(*n))) != n) std::abort();
  }
  if (auto r = attributes::parse_rect(value)) {
    const std::string text = std::to_string(r->left) + "," + std::to_string(r->top) + "," +
                             std::to_string(r->right) + "," + std::to_string(r->bottom);
    const auto back = attributes::parse_rect(ascii(text));
    if (!back || back->left != r->left || back->top != r->top || back->right != r->right ||
        back->bottom != r->bottom) {
      std::abort();
    }
  }
  if (auto s = attributes::parse_size(value)) {
    const auto back = attributes::parse_size(ascii(std::to_string(s->cx) + "," + std::to_string(s->cy)));
    if (!back || back->cx != s->cx || back->cy != s->cy) std::abort();
  }
  (void)attributes::parse_bool(value);
  const attributes::image_spec image = attributes::parse_image(value);
  if (image.file.size() > value.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::u16string list = code_page::to_utf16(bytes, code_page::k_utf8);
  const auto pairs = attributes::parse_list(list);
  std::size_t taken = 0;
  for (const auto& [name, value] : pairs) {
    if (name.empty()) std::abort();
    taken += name.size() + value.size();
    check_value(value);
  }
  if (taken > list.size()) std::abort();
  // A value alone, as a skin's element attribute reaches SetAttribute.
  check_value(list);
  return 0;
}
