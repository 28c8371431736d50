// The code-page conversions: any bytes as UTF-8 and as code page 936, any
// UTF-16 units out to both; converting what came out of a conversion again
// must give the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/UtilsEx.h"
#include "platform/code_page.h"

namespace {

void check_fixed_point(std::u16string_view wide, unsigned cp) {
  const std::string bytes = code_page::from_utf16(wide, cp);
  const std::u16string back = code_page::to_utf16(bytes, cp);
  if (code_page::from_utf16(back, cp) != bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  code_page::set_ansi(code_page::k_gbk);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const unsigned cp : {code_page::k_utf8, code_page::k_gbk}) {
    check_fixed_point(code_page::to_utf16(bytes, cp), cp);
  }
  std::u16string units(size / 2, u'\0');
  if (!units.empty()) std::memcpy(units.data(), data, units.size() * 2);
  for (const unsigned cp : {code_page::k_utf8, code_page::k_gbk}) check_fixed_point(units, cp);

  // The helpers every caller uses, over the same bytes.
  const std::string text(bytes);
  (void)wide_to_ansi(units);
  (void)wide_to_utf8(units);
  (void)ansi_to_wide(text);
  (void)utf8_to_wide(text);
  (void)utf8_to_ansi(text);
  (void)ansi_to_utf8(text);
  return 0;
}
