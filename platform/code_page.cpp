// Code page conversions: UTF-8 by hand (it is on every hot path), the rest over iconv.
#include "code_page.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <atomic>
#include <cerrno>
#include <cctype>
#include <string>

#include "settings.h"

namespace code_page {
namespace {

// Turns text between UTF-16 and a code page given by number. from_utf16 and to_utf16 first settle
// a 0 into the locale's code page, then send UTF-8 to the hand-written coders and other numbers to
// iconv under a "CP" name. The one piece of shared state is the atomic g_ansi, which set_ansi
// writes and ansi fills on first use. The conversions don't consult it, so a caller who wants the
// ANSI code page passes the result of ansi().
constexpr unsigned k_unset = 0xffffffffu;
std::atomic<unsigned> g_ansi{k_unset};

// newlocale with an empty name reads the environment without changing the process's own locale. If
// the environment names a locale that can't be loaded, the answer is UTF-8.
unsigned locale_code_page() {
  locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return k_utf8;
  // The codeset is copied into a string because nl_langinfo_l's text may not outlive the
  // freelocale call below.
  std::string codeset = nl_langinfo_l(CODESET, loc);
  freelocale(loc);
  for (auto& c : codeset) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The GB family shares code page 936, so under a GB18030 locale a character that CP936 lacks
  // becomes "?".
  if (codeset == "GBK" || codeset == "GB2312" || codeset == "GB18030" || codeset == "CP936") return k_gbk;
  // C, POSIX and everything unknown count as UTF-8, never as ASCII.
  return k_utf8;
}

unsigned resolve(unsigned cp) { return cp == 0 ? locale_code_page() : cp; }

std::string iconv_name(unsigned cp) {
  if (cp == k_gbk) return "CP936";
  return "CP" + std::to_string(cp);
}

// Expects a code point up to U+10FFFF that is not a surrogate, which utf8_to_utf16 has checked.
// U+1F600 leaves 0xF600 after the subtraction, giving 0xD83D and 0xDE00.
void append_utf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (c >> 10));
    out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  }
}

std::string utf16_to_utf8(std::u16string_view in) {
  std::string out;
  // Only a first guess: a Chinese character takes three bytes per unit, so the string may still
  // grow.
  out.reserve(in.size() * 3 / 2);
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      // The reverse of append_utf16: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
      // extra ++i below consumes the low half.
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;  // a lone surrogate
    }
    append_utf8(out, c);
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view in) {
  std::u16string out;
  out.reserve(in.size());
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      out += static_cast<char16_t>(b);
      ++i;
      continue;
    }
    int extra = 0;
    char32_t c = 0;
    char32_t min = 0;
    // min is the smallest value that needs this length. It rejects overlong forms: C0 80 decodes
    // to 0, which is below 0x80.
    if ((b & 0xE0) == 0xC0) { extra = 1; c = b & 0x1F; min = 0x80; }
    else if ((b & 0xF0) == 0xE0) { extra = 2; c = b & 0x0F; min = 0x800; }
    else if ((b & 0xF8) == 0xF0) { extra = 3; c = b & 0x07; min = 0x10000; }
    else { out += u'\uFFFD'; ++i; continue; }
    bool ok = true;
    size_t j = 1;
    for (; ok && j <= static_cast<size_t>(extra); ++j) {
      if (i + j >= n || (p[i + j] & 0xC0) != 0x80) { ok = false; break; }
      c = (c << 6) | (p[i + j] & 0x3F);
    }
    if (!ok || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out += u'\uFFFD';
      // For E4 B8 41 the loop stops at j = 2, so two bytes become one U+FFFD and the "A" is read
      // next as itself.
      i += (j > 1 ? j : 1);  // skip the bytes that belonged to the broken sequence
      continue;
    }
    append_utf16(out, c);
    i += static_cast<size_t>(extra) + 1;
  }
  return out;
}

// iconv handles are not thread-safe; each call opens its own.
std::string utf16_to_iconv(std::u16string_view in, const std::string& target) {
  // UTF-16LE fixes the byte order, so iconv neither expects nor writes a byte order mark.
  iconv_t cd = iconv_open(target.c_str(), "UTF-16LE");
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  std::string out;
  char buf[8];
  // Feeding one character at a time confines a failure to that character: it becomes a single "?"
  // and the next starts from a reset state.
  for (size_t i = 0; i < in.size(); ++i) {
    char16_t unit[2] = {in[i], 0};
    size_t units = 1;
    if (in[i] >= 0xD800 && in[i] <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      unit[1] = in[i + 1];
      units = 2;
    }
    char* src = reinterpret_cast<char*>(unit);
    size_t src_left = units * 2;
    char* dst = buf;
    size_t dst_left = sizeof buf;
    if (iconv(cd, &src, &src_left, &dst, &dst_left) == static_cast<size_t>(-1)) {
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      out += '?';
    } else {
      out.append(buf, sizeof buf - dst_left);
    }
    i += units - 1;
  }
  iconv_close(cd);
  return out;
}

std::u16string iconv_to_utf16(std::string_view in, const std::string& source) {
  iconv_t cd = iconv_open("UTF-16LE", source.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  std::u16string out;
  out.reserve(in.size());
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char16_t buf[256];
  while (src_left > 0) {
    char* dst = reinterpret_cast<char*>(buf);
    size_t dst_left = sizeof buf;
    size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
    out.append(buf, (sizeof buf - dst_left) / 2);
    if (r == static_cast<size_t>(-1)) {
      // E2BIG only means buf is full. Its contents were appended above and src has advanced, so
      // the loop resumes where iconv stopped.
      if (errno == E2BIG) continue;
      // An invalid or truncated sequence: one replacement, then go on after the byte.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      out += u'\uFFFD';
      ++src;
      --src_left;
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace

// U+4E2D takes the three-byte branch and becomes E4 B8 AD. Surrogate values are not filtered here,
// so callers must deal with them first.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A 0 is resolved now, so the stored value is a real code page and never 0.
void set_ansi(unsigned cp) { g_ansi.store(resolve(cp)); }

unsigned ansi() {
  unsigned cp = g_ansi.load();
  if (cp == k_unset) {
    cp = resolve(settings::ansi_code_page());
    g_ansi.store(cp);
  }
  return cp;
}

std::string from_utf16(std::u16string_view text, unsigned cp) {
  if (text.empty()) return {};
  cp = resolve(cp);
  if (cp == k_utf8) return utf16_to_utf8(text);
  return utf16_to_iconv(text, iconv_name(cp));
}

std::u16string to_utf16(std::string_view text, unsigned cp) {
  if (text.empty()) return {};
  cp = resolve(cp);
  if (cp == k_utf8) return utf8_to_utf16(text);
  return iconv_to_utf16(text, iconv_name(cp));
}

}  // namespace code_page
