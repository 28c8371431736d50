// Font coverage through fontconfig's best match.
#include "platform/toolkit/font_coverage.h"

#ifdef LUMO_HAVE_FONTCONFIG
#include <fontconfig/fontconfig.h>
#endif

bool font_covers_language(const char* language, const std::u32string& sample) {
#ifdef LUMO_HAVE_FONTCONFIG
  FcPattern* pattern = FcPatternCreate();
  if (pattern == nullptr) return false;
  FcLangSet* languages = FcLangSetCreate();
  FcLangSetAdd(languages, reinterpret_cast<const FcChar8*>(language));
  FcPatternAddLangSet(pattern, FC_LANG, languages);
  FcLangSetDestroy(languages);
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  // The best match always names some font: whether it draws the language is
  // in its character set, not in its being found.
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  if (match == nullptr) return false;
  bool covers = false;
  FcCharSet* chars = nullptr;
  if (FcPatternGetCharSet(match, FC_CHARSET, 0, &chars) == FcResultMatch && chars != nullptr) {
    covers = true;
    for (char32_t c : sample) covers = covers && FcCharSetHasChar(chars, static_cast<FcChar32>(c));
  }
  FcPatternDestroy(match);
  return covers;
#else
  (void)language;
  (void)sample;
  return false;
#endif
}
