// Whether the system's fonts can draw a language, asked of fontconfig once.
#pragma once

#include <string>

// True when the font fontconfig picks for `language` (an RFC 3066 tag such as
// "zh-cn") draws every character of `sample` (UTF-32 code points). One match
// against fontconfig's cached font list: the whole font database is not
// listed. False when fontconfig is missing or finds nothing fitting.
// Any thread; fontconfig's current configuration.
bool font_covers_language(const char* language, const std::u32string& sample);
