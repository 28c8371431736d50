// Installing packages over a temporary installation, ending real client processes.
#include "updater/installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "tests/support/test_support.h"
#include "tests/updater/program_copy.h"
#include "tests/updater/zip_builder.h"

namespace fs = std::filesystem;
using test_support::program_copy;
using test_support::read_file;
using test_support::temp_dir;
using test_support::write_file;
using test_support::write_zip;

namespace {

// Every file below `root` with its content, for before/after comparisons.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    std::string relative = fs::relative(item.path(), root).string();
    files[relative] = item.is_directory() ? "<folder>" : read_file(item.path().string());
  }
  return files;
}

// An installation with a client, a skin folder and a file no package holds.
void make_installation(const std::string& folder) {
  fs::create_directories(folder + "/skin");
  write_file(folder + "/student", "old client");
  write_file(folder + "/skin/ui_login.xml", "old skin");
  write_file(folder + "/user-notes.txt", "kept");
}

}  // namespace

TEST(installer, room_is_whole_mib_available_to_the_user) {
  struct row {
    std::int64_t available;
    bool enough;
  };
  for (row r : {row{0, false}, row{52428799, false}, row{52428800, true}, row{int64_t{1} << 40, true}}) {
    SCOPED_TRACE(r.available);
    installer::disk_space space;
    space.available = r.available;
    space.free = space.total = int64_t{1} << 41;
    EXPECT_EQ(installer::has_room(space), r.enough);
  }
  temp_dir dir;
  auto space = installer::query_disk_space(dir.path());
  ASSERT_TRUE(space.has_value());
  EXPECT_GT(space->total, 0);
  EXPECT_LE(space->available, space->free);
  EXPECT_FALSE(installer::query_disk_space(dir.path() + "/missing").has_value());
}

TEST(installer, progress_value_and_text) {
  struct row {
    float fraction;
    int value;
    const char16_t* text;
  };
  for (row r : {row{0.25f, 25, u"(25.0%)"}, row{0.375f, 37, u"(37.5%)"}, row{1.0f / 3.0f, 33, u"(33.3%)"},
                row{1.0f, 100, u"(100.0%)"}}) {
    SCOPED_TRACE(r.fraction);
    EXPECT_EQ(installer::progress_value(r.fraction), r.value);
    EXPECT_EQ(installer::progress_text(r.fraction), r.text);
  }
}

TEST(installer, ends_only_the_installations_client_and_waits_for_it) {
  temp_dir dir;
  const std::string install = dir.path() + "/install";
  program_copy client(install + "/student");
  program_copy other_install(dir.path() + "/other/student");
  program_copy other_program(install + "/helper");

  EXPECT_FALSE(installer::wait_client_gone(install, std::chrono::milliseconds(50)));
  EXPECT_EQ(installer::end_client(install), 1);
  EXPECT_TRUE(test_support::wait_until([&] { return client.ended(); }));
  EXPECT_TRUE(installer::wait_client_gone(install, std::chrono::seconds(5)));
  EXPECT_FALSE(other_install.ended());
  EXPECT_FALSE(other_program.ended());
  EXPECT_EQ(installer::end_client(dir.path() + "/nowhere"), 0);
}

TEST(installer, a_package_is_staged_then_moved_into_place) {
  temp_dir dir;
  const std::string install = dir.path() + "/install";
  make_installation(install);
  ASSERT_TRUE(write_zip(dir.path() + "/p.zip", {{"student", "new client", 0755},
                                                {"skin/", ""},
                                                {"skin/ui_login.xml", "new skin"},
                                                {"skin/updater/pic_1.png", "png"}}));
  std::vector<std::u16string> labels;
  bool moved_after_unpack = false;
  installer::install_package(
      dir.path() + "/p.zip", install, [&](float f) { labels.push_back(installer::progress_text(f)); },
      [&] {
        // Nothing reached the installation before every entry was written.
        moved_after_unpack = read_file(install + "/student") == "old client" && labels.size() == 4;
      });
  EXPECT_TRUE(moved_after_unpack);
  EXPECT_EQ(labels, std::vector<std::u16string>({u"(25.0%)", u"(50.0%)", u"(75.0%)", u"(100.0%)"}));
  EXPECT_EQ(snapshot(install), (std::map<std::string, std::string>{{"student", "new client"},
                                                                    {"skin", "<folder>"},
                                                                    {"skin/ui_login.xml", "new skin"},
                                                                    {"skin/updater", "<folder>"},
                                                                    {"skin/updater/pic_1.png", "png"},
                                                                    {"user-notes.txt", "kept"}}));
  EXPECT_EQ(fs::status(install + "/student").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

TEST(installer, a_failed_install_leaves_the_installation_as_it_was) {
  struct row {
    const char* what;
    std::vector<test_support::zip_item> items;  // empty: the package is not a zip
    bool damaged_list = false;                   // the last central-directory header is broken
  };
  const row rows[] = {
      {"not an archive", {}},
      {"climbing name", {{"student", "new"}, {"../escape.txt", "x"}}},
      {"CRC mismatch", {{"student", "new"}, {"skin/ui_login.xml", "bad", 0, 0x5A8B6C2A, false, true}}},
      {"encrypted entry", {{"student", "new"}, {"lib.so", "x", 0, 0x5A8B6C2A, true}}},
      {"file where the installation has a folder", {{"student", "new"}, {"skin", "file"}}},
      {"folder where the installation has a file", {{"student", "new"}, {"user-notes.txt/x", "file"}}},
      {"link entry", {{"student", "new"}, {"skin", "/tmp", 0120777}, {"skin/ui_login.xml", "x"}}},
      {"entry list that ends early", {{"student", "new"}, {"skin/ui_login.xml", "new skin"}}, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    temp_dir dir;
    const std::string install = dir.path() + "/install";
    make_installation(install);
    const auto before = snapshot(install);
    const std::string package = dir.path() + "/p.zip";
    if (r.items.empty()) {
      write_file(package, "not a zip");
    } else {
      ASSERT_TRUE(write_zip(package, r.items));
    }
    if (r.damaged_list) {
      std::string bytes = read_file(package);
      std::size_t last = bytes.rfind(std::string("PK\x01\x02", 4));
      ASSERT_NE(last, std::string::npos);
      bytes[last + 2] = 'X';
      write_file(package, bytes);
    }
    EXPECT_ANY_THROW(installer::install_package(package, install, {}, {}));
    EXPECT_EQ(snapshot(install), before);
    EXPECT_FALSE(fs::exists(dir.path() + "/escape.txt"));
  }
}

TEST(installer, a_linked_folder_of_the_installation_is_written_through) {
  temp_dir dir;
  const std::string install = dir.path() + "/install";
  fs::create_directories(install);
  fs::create_directories(dir.path() + "/shared-skin");
  fs::create_directory_symlink(dir.path() + "/shared-skin", install + "/skin");
  ASSERT_TRUE(write_zip(dir.path() + "/p.zip", {{"skin/ui_login.xml", "new skin"}}));
  installer::install_package(dir.path() + "/p.zip", install, {}, {});
  EXPECT_TRUE(fs::is_symlink(install + "/skin"));
  EXPECT_EQ(read_file(dir.path() + "/shared-skin/ui_login.xml"), "new skin");
}

TEST(installer, a_move_that_fails_puts_everything_back) {
  temp_dir dir;
  const std::string install = dir.path() + "/install";
  make_installation(install);
  // A linked folder on another file system: moving a staged file into it fails.
  temp_dir elsewhere_root;
  const std::string elsewhere = "/dev/shm/" + fs::path(elsewhere_root.path()).filename().string();
  fs::create_directories(elsewhere);
  struct cleanup {
    std::string path;
    ~cleanup() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } remove_elsewhere{elsewhere};
  struct stat a {}, b {};
  ASSERT_EQ(stat(install.c_str(), &a), 0);
  ASSERT_EQ(stat(elsewhere.c_str(), &b), 0);
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system here";
  fs::create_directory_symlink(elsewhere, install + "/linked");
  const auto before = snapshot(install);

  ASSERT_TRUE(write_zip(dir.path() + "/p.zip", {{"student", "new client"},
                                                {"new/folder/file.txt", "new"},
                                                {"skin/ui_login.xml", "new skin"},
                                                {"linked/file.txt", "x"}}));
  EXPECT_ANY_THROW(installer::install_package(dir.path() + "/p.zip", install, {}, {}));
  EXPECT_EQ(snapshot(install), before);
}
