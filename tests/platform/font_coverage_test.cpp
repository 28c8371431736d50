// Font coverage against fontconfig configurations of the test's own: which
// fonts are installed decides, not which fonts this machine happens to have.
#include "platform/toolkit/font_coverage.h"

#include <gtest/gtest.h>

#include <fontconfig/fontconfig.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

const std::string k_latin_fonts = "/usr/share/fonts/truetype/dejavu";
const std::string k_cjk_fonts = "/usr/share/fonts/opentype/noto";

// Makes fontconfig see only `folders` until the object goes.
class only_fonts {
 public:
  only_fonts(const test_support::temp_dir& dir, const std::vector<std::string>& folders) {
    const std::string conf = dir.path() + "/fonts.conf";
    std::ofstream out(conf);
    out << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n";
    for (const std::string& f : folders) out << "  <dir>" << f << "</dir>\n";
    // The system's caches spare the test a scan of the large CJK files.
    out << "  <cachedir>" << dir.path() << "/cache</cachedir>\n  <cachedir>/var/cache/fontconfig</cachedir>\n";
    out << "</fontconfig>\n";
    out.close();
    ::setenv("FONTCONFIG_FILE", conf.c_str(), 1);
    FcInitReinitialize();
  }
  ~only_fonts() {
    ::unsetenv("FONTCONFIG_FILE");
    FcInitReinitialize();
  }
};

}  // namespace

TEST(font_coverage, the_match_for_a_language_must_draw_its_characters) {
  for (const std::string& folder : {k_latin_fonts, k_cjk_fonts}) {
    if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << folder << " missing (scripts/install-deps)";
  }
  const std::u32string pupil = U"\u5B66\u751F";  // "学生"
  struct test_case {
    const char* what;
    std::vector<std::string> folders;
    const char* language;
    std::u32string sample;
    bool covers;
  };
  const std::vector<test_case> cases = {
      {"no fonts at all", {}, "zh-cn", pupil, false},
      {"Latin fonts only: some font matches, but draws no Chinese", {k_latin_fonts}, "zh-cn", pupil, false},
      {"Latin fonts only, asked for English", {k_latin_fonts}, "en", U"Ab", true},
      {"with a CJK font", {k_latin_fonts, k_cjk_fonts}, "zh-cn", pupil, true},
      {"a CJK font alone", {k_cjk_fonts}, "zh-cn", pupil, true},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::temp_dir dir;
    only_fonts fonts(dir, c.folders);
    EXPECT_EQ(font_covers_language(c.language, c.sample), c.covers);
  }
}
