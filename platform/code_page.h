// The process-wide ANSI code page and conversions between it, UTF-8 and UTF-16,
// standing in for the system's wide/multibyte conversion calls.
#pragma once

#include <string>
#include <string_view>

namespace code_page {

constexpr unsigned k_utf8 = 65001;
constexpr unsigned k_gbk = 936;

// Sets the ANSI code page for the whole process. 0 means the locale's codeset
// (a C or POSIX locale counts as UTF-8). Any thread; takes effect for later calls.
void set_ansi(unsigned code_page);

// The ANSI code page in force; on first use it comes from the settings.
unsigned ansi();

// Conversions never fail loudly: a character the target cannot hold becomes
// "?" (UTF-16 U+003F), a byte sequence invalid in the source becomes U+FFFD.
// An unknown code page gives an empty result. Thread-safe.
std::string from_utf16(std::u16string_view text, unsigned code_page);
std::u16string to_utf16(std::string_view text, unsigned code_page);

// Appends the UTF-8 bytes of one code point (at most U+10FFFF); for encoders
// with their own rules around it.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace code_page
