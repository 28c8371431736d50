// The question page written from the template: real files in temporary folders.
#include "student/question_page.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "common/UtilsEx.h"
#include "platform/code_page.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// A program folder with a template and picture, and a page folder.
class question_page : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(program() + "/skin/html");
    fs::create_directories(pages());
    // Only the path is set. Each test writes the template it needs, and one of them points at a
    // template that is missing.
    files_.template_path = program() + "/template.html";
    files_.picture_path = program() + "/skin/html/background.png";
    files_.page_path = pages() + "/fenmo.html";
    files_.picture_copy_path = pages() + "/lumobackgroundimage.png";
    write_file(files_.picture_path, "picture 1");
  }
  std::string program() const { return dir_.path() + "/program"; }
  std::string pages() const { return dir_.path() + "/pages"; }

  test_support::temp_dir dir_;
  question_page_files files_;
};

}  // namespace

TEST_F(question_page, the_first_placeholder_takes_the_question) {
  struct row {
    const char* name;
    std::string template_text;
    std::string page;
  } rows[] = {
      {"one", "<body>LUMO_PLACE_HOLDER</body>", "<body><p>1+1=?</p></body>"},
      {"two: the second stays", "<p>LUMO_PLACE_HOLDER</p>LUMO_PLACE_HOLDER", "<p><p>1+1=?</p></p>LUMO_PLACE_HOLDER"},
      {"at both ends", "LUMO_PLACE_HOLDER", "<p>1+1=?</p>"},
      {"none: written unchanged", "<body>no question here</body>", "<body>no question here</body>"},
      {"a cut placeholder is none", "<body>LUMO_PLACE_HOLDE</body>", "<body>LUMO_PLACE_HOLDE</body>"},
      {"empty template", "", ""},
  };
  // The rows share one page file, so each also shows that a new page replaces the whole of the one
  // before, down to the empty page of the last row.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    write_file(files_.template_path, r.template_text);
    ASSERT_TRUE(build_question_page("<p>1+1=?</p>", files_));
    EXPECT_EQ(read_file(files_.page_path), r.page);
  }
}

TEST_F(question_page, the_page_is_utf8_whatever_the_ansi_code_page) {
  // The question comes in the ANSI code page, while the page is written as UTF-8: the GBK bytes CC
  // E2 have to come out as the three bytes of 题.
  code_page::set_ansi(code_page::k_gbk);
  write_file(files_.template_path, "<body>LUMO_PLACE_HOLDER</body>");
  // The literal is split before the 2 because a hex escape takes in every hex digit that follows;
  // \xCC2 would be read as one value too large for a char.
  ASSERT_TRUE(build_question_page("<p>\xCC\xE2: \xA1\xCC" "2</p>", files_));  // "题: √2" in GBK
  EXPECT_EQ(read_file(files_.page_path), "<body><p>题: √2</p></body>");
  // The code page is a setting shared by the whole process, so it is put back for the tests that
  // follow.
  code_page::set_ansi(0);
}

TEST_F(question_page, without_a_template_or_a_place_to_write_the_earlier_page_stays) {
  write_file(files_.page_path, "earlier page");
  // A path that exists but cannot be read as a file, unlike the missing template of the first row.
  std::string folder_template = program() + "/folder.html";
  fs::create_directories(folder_template);
  struct row {
    const char* name;
    question_page_files files;
  } rows[] = {
      {"no template", [&] { auto f = files_; f.template_path = program() + "/missing.html"; return f; }()},
      {"template is a folder", [&] { auto f = files_; f.template_path = folder_template; return f; }()},
      {"no temporary folder", [&] { auto f = files_; f.page_path.clear(); f.picture_copy_path.clear(); return f; }()},
      {"page folder gone", [&] { auto f = files_; f.page_path = pages() + "/gone/fenmo.html"; return f; }()},
  };
  // The rows with a bad page path get a good template, so that it is the writing that fails.
  write_file(files_.template_path, "LUMO_PLACE_HOLDER");
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(build_question_page("new", r.files));
    // Checked after each row, since a failed attempt must not even shorten the page already there.
    EXPECT_EQ(read_file(files_.page_path), "earlier page");
  }
  // Nothing half-written is left beside the page.
  std::size_t entries = 0;
  // Each name other than the page's adds 1. The picture's copy would count too, although its path
  // is good in three of the four rows, so a page that fails brings no picture along.
  for (const auto& e : fs::directory_iterator(pages())) entries += e.path().filename() != "fenmo.html";
  EXPECT_EQ(entries, 0u);
}

TEST_F(question_page, the_background_picture_is_copied_once) {
  write_file(files_.template_path, "LUMO_PLACE_HOLDER");
  ASSERT_TRUE(build_question_page("1", files_));
  EXPECT_EQ(read_file(files_.picture_copy_path), "picture 1");
  // A new picture beside the program does not replace the copy.
  write_file(files_.picture_path, "picture 2");
  // The two outputs follow different rules: the page is written anew on each call, the picture
  // only while there is no copy.
  ASSERT_TRUE(build_question_page("2", files_));
  EXPECT_EQ(read_file(files_.picture_copy_path), "picture 1");
  EXPECT_EQ(read_file(files_.page_path), "2");
}

TEST_F(question_page, a_missing_picture_leaves_the_page_and_is_copied_when_it_appears) {
  fs::remove(files_.picture_path);
  write_file(files_.template_path, "LUMO_PLACE_HOLDER");
  // True without a picture: a missing background does not make the page a failure.
  ASSERT_TRUE(build_question_page("1", files_));
  EXPECT_EQ(read_file(files_.page_path), "1");
  // An empty file left here could pass for the copy and keep the real picture out on the next
  // call.
  EXPECT_FALSE(fs::exists(files_.picture_copy_path));
  write_file(files_.picture_path, "picture 3");
  ASSERT_TRUE(build_question_page("2", files_));
  EXPECT_EQ(read_file(files_.picture_copy_path), "picture 3");
}

TEST(question_page_files, the_program_folder_and_a_folder_of_its_own_for_the_page) {
  test_support::temp_dir runtime;
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  // The text is copied because setenv may invalidate the pointer from getenv; afterwards old only
  // tells whether the variable was set.
  std::string saved = old ? old : "";
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  question_page_files files = default_question_page_files();
  EXPECT_EQ(files.template_path, module_folder() + "/template.html");
  EXPECT_EQ(files.picture_path, module_folder() + "/skin/html/background.png");
  // Not the runtime folder itself, where other private files live.
  EXPECT_EQ(files.page_path, runtime.path() + "/lumo/question/fenmo.html");
  EXPECT_EQ(files.picture_copy_path, runtime.path() + "/lumo/question/lumobackgroundimage.png");
  struct stat st{};
  // lstat looks at the entry itself, so a symbolic link to a folder would not pass the next check.
  ASSERT_EQ(::lstat((runtime.path() + "/lumo/question").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Only the owner may list, enter or write the folder, which is created by asking for the default
  // paths.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A page folder that is not ours, or a runtime folder that is not, gives no page to write.
  fs::remove_all(runtime.path() + "/lumo/question");
  fs::create_symlink("/tmp", runtime.path() + "/lumo/question");
  // The link leads to a real folder, yet the page path stays empty, because the entry itself is
  // not a folder.
  EXPECT_TRUE(default_question_page_files().page_path.empty());
  // Without an explicit set of paths the defaults are used, and an empty page path makes the build
  // fail.
  EXPECT_FALSE(build_question_page("x"));
  // remove_all deletes a link and not its target, so /tmp stays as it is. The second link stands
  // one level higher, to show that the parent folder is checked too.
  fs::remove_all(runtime.path() + "/lumo");
  fs::create_symlink("/tmp", runtime.path() + "/lumo");
  EXPECT_TRUE(default_question_page_files().page_path.empty());
  if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(question_page_template, the_shipped_template_holds_one_placeholder_in_plain_ascii) {
  // The shipped file is looked up in the source tree, so the variable must be set when the tests
  // run.
  const char* source = std::getenv("LUMO_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::string text = read_file(std::string(source) + "/skin/template.html");
  ASSERT_FALSE(text.empty());
  std::size_t at = text.find(k_question_placeholder);
  ASSERT_NE(at, std::string::npos);
  // Only the first placeholder is replaced, so a second one would show up as text in the page.
  EXPECT_EQ(text.find(k_question_placeholder, at + 1), std::string::npos);
  // Read in the ANSI code page, so only ASCII reads the same in every one.
  for (unsigned char c : text) ASSERT_LT(c, 0x80);
  // The default paths put the picture's copy in the page's own folder under this name, so the two
  // must agree.
  EXPECT_NE(text.find("lumobackgroundimage.png"), std::string::npos);
}
