// Text conversions, data folders and path helpers.
#include "common/UtilsEx.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "platform/code_page.h"
#include "tests/support/test_support.h"

namespace {

// Checks the text conversions, path helpers and data folder functions with small tables of inputs
// and with real temporary folders. The ANSI code page and the environment belong to the whole
// process, so the tests that switch to GBK or set variables themselves hold a guard whose
// destructor puts things back, even when an ASSERT leaves the test early. The data folder tests
// set up the bases first, then call make_appdata_folder and look at the disk separately, because
// the function returns a path even when it could not make the folder.
struct ansi_page_guard {
  explicit ansi_page_guard(unsigned cp) { code_page::set_ansi(cp); }
  ~ansi_page_guard() { code_page::set_ansi(0); }
};

// Each variable is put back as it was, whatever the test did.
struct env_guard {
  std::string name, old;
  // Tells a variable that was set to an empty string from one that was not set; `old` is empty in
  // both cases.
  bool had;
  explicit env_guard(const char* n) : name(n), had(std::getenv(n) != nullptr) {
    if (had) old = std::getenv(n);
  }
  ~env_guard() {
    if (had) {
      ::setenv(name.c_str(), old.c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
};

bool is_dir(const std::string& p) {
  struct stat st{};
  // stat follows links, so a link to a folder counts as a folder here. Where that difference
  // matters, the fallback test calls lstat itself.
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// One separator of either kind is dropped at the end of the first part and one at the start of the
// second, then a single "/" goes between them. So "dir//" and "//file" become "dir/" + "/" +
// "/file", and two empty parts still give "/".
TEST(UtilsEx, join_path_drops_one_separator_each_side) {
  struct row { const char* a; const char* b; const char* want; };
  const row rows[] = {
      {"C:/dir/", "/file", "C:/dir/file"},
      {"C:/dir", "file", "C:/dir/file"},
      {"C:\\dir\\", "\\file", "C:\\dir/file"},
      {"dir//", "//file", "dir///file"},  // only one is removed at each side
      {"dir", "", "dir/"},
      {"", "file", "/file"},
      {"", "", "/"},
  };
  for (const auto& r : rows) {
    // The first operand must be a std::string, since two plain char pointers cannot be added.
    SCOPED_TRACE(std::string(r.a) + " + " + r.b);
    EXPECT_EQ(join_path(r.a, r.b), r.want);
  }
}

// The name is what follows the last separator of either kind, so in "a/b\\c.txt" the backslash
// decides. A path that ends in a separator has an empty name.
TEST(UtilsEx, file_name_of_splits_on_both_separators) {
  struct row { const char* path; const char* want; };
  const row rows[] = {
      {"a/b/c.txt", "c.txt"}, {"a\\b\\c.txt", "c.txt"}, {"a/b\\c.txt", "c.txt"},
      {"name.zip", "name.zip"}, {"dir/", ""}, {"", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(file_name_of(r.path), r.want);
  }
  // A null pointer counts as an empty path; it must not reach a string constructor.
  EXPECT_EQ(file_name_of(nullptr), "");
}

TEST(UtilsEx, to_native_separators_takes_any_length) {
  // 5000 characters is more than the 4096 of PATH_MAX on Linux, so a fixed path buffer would cut
  // the text. The two backslashes near the ends show that the whole length is converted.
  std::string long_path(5000, 'a');
  long_path[10] = '\\';
  long_path[4990] = '\\';
  std::string got = to_native_separators(long_path);
  ASSERT_EQ(got.size(), 5000u);
  EXPECT_EQ(got[10], '/');
  EXPECT_EQ(got[4990], '/');
}

TEST(UtilsEx, utf8_and_utf16_round_trip) {
  // The last four bytes are U+1F600, which takes two UTF-16 units, a surrogate pair; a conversion
  // that works unit by unit would break it.
  const std::string text = "学生端 abc \xF0\x9F\x98\x80";  // includes a character outside the BMP
  std::u16string wide = utf8_to_wide(text);
  EXPECT_EQ(wide, u"学生端 abc \U0001F600");
  EXPECT_EQ(wide_to_utf8(wide), text);
  EXPECT_EQ(utf8_to_wide(""), u"");
  EXPECT_EQ(wide_to_utf8(u""), "");
}

TEST(UtilsEx, conversion_stops_at_embedded_nul) {
  // The explicit length keeps the bytes behind the NUL in the string; without it the constructor
  // would stop at "ab" and the test would prove nothing.
  std::string with_nul("ab\0cd", 5);
  EXPECT_EQ(utf8_to_wide(with_nul), u"ab");
  std::u16string wide_nul(u"xy\0z", 4);
  EXPECT_EQ(wide_to_utf8(wide_nul), "xy");
}

TEST(UtilsEx, invalid_utf8_becomes_replacement_character) {
  // The literal is split because "\xFFb" would be read as one longer hex escape.
  EXPECT_EQ(utf8_to_wide("a\xFF" "b"), u"a\uFFFDb");
  // These are the first two bytes of a three-byte character. Together they give one U+FFFD, not
  // one for each byte.
  EXPECT_EQ(utf8_to_wide("a\xE5\xAD"), u"a\uFFFD");  // truncated sequence
}

TEST(UtilsEx, gbk_round_trip_with_ansi_page_936) {
  ansi_page_guard gbk(code_page::k_gbk);
  std::u16string wide = u"学生登录";
  std::string ansi = wide_to_ansi(wide);
  // Each of the four characters takes two bytes in GBK, so the result has eight.
  EXPECT_EQ(ansi, "\xD1\xA7\xC9\xFA\xB5\xC7\xC2\xBC");
  EXPECT_EQ(ansi_to_wide(ansi), wide);
  EXPECT_EQ(utf8_to_ansi("学生"), "\xD1\xA7\xC9\xFA");
  EXPECT_EQ(ansi_to_utf8("\xD1\xA7\xC9\xFA"), "学生");
}

TEST(UtilsEx, character_outside_936_becomes_default_character) {
  ansi_page_guard gbk(code_page::k_gbk);
  // U+AC00 (Hangul) and an emoji are not in code page 936: one "?" each, nothing dropped.
  EXPECT_EQ(utf8_to_ansi("a\xEA\xB0\x80" "b\xF0\x9F\x98\x80" "c"), "a?b?c");
  EXPECT_EQ(wide_to_ansi(u"x\uAC00y"), "x?y");
}

TEST(UtilsEx, default_ansi_page_is_utf8_under_c_locale) {
  // Page 0 removes an override and goes back to the platform's default; the UTF-8 bytes then pass
  // through unchanged.
  code_page::set_ansi(0);
  EXPECT_EQ(utf8_to_ansi("学生"), "学生");
}

TEST(UtilsEx, make_appdata_folder_creates_one_level_and_repeats) {
  test_support::temp_appdata appdata;
  std::u16string first = make_appdata_folder(u"lumo");
  EXPECT_EQ(wide_to_utf8(first), appdata.path() + "/lumo");
  EXPECT_TRUE(is_dir(appdata.path() + "/lumo"));

  // "lumo" exists from the call above, so only "Student" has to be made. Backslashes come back as
  // "/", and the closing separator is kept.
  std::u16string log = make_appdata_folder(u"lumo\\Student\\");
  EXPECT_EQ(wide_to_utf8(log), appdata.path() + "/lumo/Student/");
  EXPECT_TRUE(is_dir(appdata.path() + "/lumo/Student"));
  EXPECT_EQ(make_appdata_folder(u"lumo\\Student\\"), log);

  // Only the last level is made: a missing parent leaves the path uncreated.
  std::u16string deep = make_appdata_folder(u"lumo/x/y");
  EXPECT_EQ(wide_to_utf8(deep), appdata.path() + "/lumo/x/y");
  // The first missing level is checked: had it been made, the function would be creating parents
  // too.
  EXPECT_FALSE(is_dir(appdata.path() + "/lumo/x"));
}

TEST(UtilsEx, make_appdata_folder_root_order_and_missing_bases) {
  env_guard appdata_env("APPDATA"), xdg_env("XDG_DATA_HOME"), home_env("HOME");
  test_support::temp_dir dir;
  const std::string d = dir.path();
  struct row {
    const char* name;
    std::string appdata, xdg, home;  // empty: unset
    std::string want;                // empty: the private runtime fallback
  };
  const row rows[] = {
      {"APPDATA first", d + "/roaming", d + "/xdg", d + "/home", d + "/roaming/lumo"},
      {"XDG_DATA_HOME next, made when missing", "", d + "/fresh/xdg", d + "/home", d + "/fresh/xdg/lumo"},
      {"relative XDG_DATA_HOME is ignored", "", "relative", d + "/home2", d + "/home2/.local/share/lumo"},
      // A fresh account has no ~/.local/share yet.
      {"HOME without .local/share", "", "", d + "/home3", d + "/home3/.local/share/lumo"},
      {"nothing set", "", "", "", ""},
  };
  // Only these bases exist beforehand. "fresh/xdg" is left out on purpose: the missing levels of a
  // base are created, unlike those of the requested name.
  std::filesystem::create_directories(d + "/roaming");
  std::filesystem::create_directories(d + "/home2");
  std::filesystem::create_directories(d + "/home3");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto set = [](const char* n, const std::string& v) {
      if (v.empty()) {
        ::unsetenv(n);
      } else {
        ::setenv(n, v.c_str(), 1);
      }
    };
    set("APPDATA", r.appdata);
    set("XDG_DATA_HOME", r.xdg);
    set("HOME", r.home);
    std::string got = wide_to_utf8(make_appdata_folder(u"lumo"));
    if (r.want.empty()) {
      // The fallback's root depends on the machine's runtime folder, which this test does not set,
      // so only the tail is compared.
      EXPECT_NE(got.find("/appdata/lumo"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, r.want);
    }
    EXPECT_TRUE(is_dir(got)) << got;
  }
  struct stat st{};
  ASSERT_EQ(::stat((d + "/home3/.local/share").c_str(), &st), 0);
  // The mask drops the file type bits. What is created on the way under a new HOME is open to its
  // owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(UtilsEx, without_a_data_folder_the_fallback_is_private_and_named) {
  env_guard appdata_env("APPDATA"), xdg_env("XDG_DATA_HOME"), home_env("HOME"), runtime_env("XDG_RUNTIME_DIR");
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_TRUE(appdata_fallback().empty());  // a data folder is set: nothing to say
  ::unsetenv("APPDATA");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  test_support::temp_dir dir;
  const std::string run = dir.path() + "/run";
  std::filesystem::create_directories(run);

  // The runtime folder is ours: the data go there, and start-up can say so.
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  // The first "lumo" is the private folder inside the runtime folder, the second is the name asked
  // for.
  EXPECT_EQ(wide_to_utf8(make_appdata_folder(u"lumo")), run + "/lumo/appdata/lumo");
  EXPECT_NE(appdata_fallback().find(run + "/lumo/appdata/"), std::string::npos) << appdata_fallback();

  // The runtime folder is refused (a link planted at its name): the data go to
  // a folder made private for this process, never to a shared name in /tmp.
  const std::string planted = dir.path() + "/planted";
  std::filesystem::create_directories(planted);
  const std::string run2 = dir.path() + "/run2";
  std::filesystem::create_directories(run2);
  // The link sits at exactly the name that the first case used under its runtime folder.
  std::filesystem::create_directory_symlink(planted, run2 + "/lumo");
  ::setenv("XDG_RUNTIME_DIR", run2.c_str(), 1);
  std::string got = wide_to_utf8(make_appdata_folder(u"lumo"));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.find("/tmp/appdata/"), std::string::npos) << got;
  EXPECT_EQ(got.find(planted), std::string::npos) << got;
  // Cuts the requested "/lumo" off again, which leaves the folder made for this process.
  std::string root = got.substr(0, got.size() - std::string("/lumo").size());
  struct stat st{};
  // lstat does not follow a link, so a link in place of the folder fails the check below.
  ASSERT_EQ(::lstat(root.c_str(), &st), 0) << root;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(wide_to_utf8(make_appdata_folder(u"lumo")), got);  // one folder for the whole run
  EXPECT_NE(appdata_fallback().find(root), std::string::npos) << appdata_fallback();
  // Nothing was written through the link.
  EXPECT_TRUE(std::filesystem::is_empty(planted));
  // The function under test made this folder in a place the test did not name, so it is removed by
  // hand.
  std::filesystem::remove_all(root);
}

TEST(UtilsEx, temp_and_module_folders) {
  std::string tmp = temp_folder();
  ASSERT_FALSE(tmp.empty());
  EXPECT_EQ(tmp.back(), '/');
  struct stat st{};
  ASSERT_EQ(::stat(tmp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string mod = module_folder();
  ASSERT_FALSE(mod.empty());
  // Unlike the temporary folder, the module folder has no closing "/"; callers add their own
  // before a file name.
  EXPECT_NE(mod.back(), '/');
  EXPECT_TRUE(is_dir(mod));
}
