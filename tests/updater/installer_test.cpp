// Installing packages over a temporary installation, ending real client processes.
#include "updater/installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>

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

void set_mode(const std::string& path, unsigned mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

unsigned mode_of(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// An installation with its two programs, a skin folder and a file no package holds.
void make_installation(const std::string& folder) {
  fs::create_directories(folder + "/skin");
  write_file(folder + "/student", "old client");
  write_file(folder + "/updater", "old updater");
  set_mode(folder + "/student", 0755);
  set_mode(folder + "/updater", 0755);
  write_file(folder + "/skin/ui_login.xml", "old skin");
  write_file(folder + "/user-notes.txt", "kept");
}

// The reason an install gave, or nothing when it went through.
std::optional<installer::failure> install_failure(const std::string& package, const std::string& install) {
  try {
    installer::install_package(package, install, {}, {});
    return std::nullopt;
  } catch (const installer::install_error& e) {
    return e.why;
  }
}

}  // namespace

TEST(installer, room_is_the_unpacked_size_and_a_margin_in_whole_mib) {
  constexpr std::int64_t mib = 1 << 20;
  struct row {
    std::int64_t available;
    std::uint64_t unpacked;
    bool enough;
  };
  for (row r : {row{0, 0, false}, row{50 * mib - 1, 0, false}, row{50 * mib, 0, true}, row{int64_t{1} << 40, 0, true},
                row{50 * mib, 1, false}, row{51 * mib, 1, true}, row{51 * mib, mib, true}, row{51 * mib, mib + 1, false},
                row{250 * mib, 200 * mib, true}, row{250 * mib - 1, 200 * mib, false}}) {
    SCOPED_TRACE(std::to_string(r.available) + " available, " + std::to_string(r.unpacked) + " unpacked");
    installer::disk_space space;
    space.available = r.available;
    space.free = space.total = int64_t{1} << 41;
    EXPECT_EQ(installer::has_room(space, r.unpacked), r.enough);
  }
  temp_dir dir;
  auto space = installer::query_disk_space(dir.path());
  ASSERT_TRUE(space.has_value());
  EXPECT_GT(space->total, 0);
  EXPECT_LE(space->available, space->free);
  EXPECT_FALSE(installer::query_disk_space(dir.path() + "/missing").has_value());
}

TEST(installer, the_unpacked_size_comes_from_the_central_directory) {
  temp_dir dir;
  // 3 MiB of zeros pack into a few kilobytes: the stated sizes count, not the file's.
  ASSERT_TRUE(write_zip(dir.path() + "/p.zip", {{"a.bin", std::string(3 << 20, '\0')}, {"skin/", ""}, {"b.txt", "12345"}}));
  EXPECT_LT(fs::file_size(dir.path() + "/p.zip"), 100000u);
  EXPECT_EQ(installer::unpacked_size(dir.path() + "/p.zip"), (3u << 20) + 5u);
  write_file(dir.path() + "/not.zip", "not a zip");
  EXPECT_EQ(installer::unpacked_size(dir.path() + "/not.zip"), 0u);
  EXPECT_EQ(installer::unpacked_size(dir.path() + "/missing.zip"), 0u);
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
                                                                    {"updater", "old updater"},
                                                                    {"skin", "<folder>"},
                                                                    {"skin/ui_login.xml", "new skin"},
                                                                    {"skin/updater", "<folder>"},
                                                                    {"skin/updater/pic_1.png", "png"},
                                                                    {"user-notes.txt", "kept"}}));
  EXPECT_EQ(fs::status(install + "/student").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

TEST(installer, entries_without_modes_keep_the_replaced_files_mode_and_the_programs_stay_runnable) {
  temp_dir dir;
  const std::string install = dir.path() + "/install";
  make_installation(install);
  // A helper script the installation keeps runnable, and a private file.
  write_file(install + "/tool.sh", "old tool");
  set_mode(install + "/tool.sh", 0750);
  write_file(install + "/private.cfg", "old");
  set_mode(install + "/private.cfg", 0600);
  // The installation's programs lost their bits somehow: the package puts them right.
  set_mode(install + "/updater", 0644);
  ASSERT_TRUE(write_zip(dir.path() + "/p.zip", {{"student", "new client"},
                                                {"updater", "new updater"},
                                                {"tool.sh", "new tool"},
                                                {"private.cfg", "new"},
                                                {"skin/new.xml", "new file"},
                                                {"skin/ui_login.xml", "new skin", 0600},
                                                {"bin/helper", "recorded", 0755}}));
  installer::install_package(dir.path() + "/p.zip", install, {}, {});
  const struct {
    const char* name;
    unsigned mode;
  } rows[] = {
      {"student", 0755},            // replaced, keeps its bits
      {"updater", 0755},            // replaced without bits over a 0644 file: made runnable
      {"tool.sh", 0750},            // replaced, keeps its bits
      {"private.cfg", 0600},        // replaced, keeps its bits
      {"skin/new.xml", 0644},       // new, no bits in the package
      {"skin/ui_login.xml", 0600},  // bits from the package win
      {"bin/helper", 0755},         // new, bits from the package
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(mode_of(install + "/" + r.name), r.mode);
  }
  EXPECT_EQ(read_file(install + "/updater"), "new updater");

  // New programs without bits in an installation that had none: runnable too.
  const std::string fresh = dir.path() + "/fresh";
  fs::create_directories(fresh);
  ASSERT_TRUE(write_zip(dir.path() + "/q.zip", {{"student", "client"}, {"updater", "updater", 0600}}));
  installer::install_package(dir.path() + "/q.zip", fresh, {}, {});
  EXPECT_EQ(mode_of(fresh + "/student"), 0755u);
  EXPECT_EQ(mode_of(fresh + "/updater"), 0711u);
}

TEST(installer, a_package_that_would_leave_a_program_missing_or_not_runnable_is_refused_before_anything_moves) {
  struct row {
    const char* what;
    std::vector<test_support::zip_item> items;
    std::function<void(const std::string&)> prepare;  // changes the installation first
  };
  const row rows[] = {
      {"no updater in the installation nor the package",
       {{"student", "new"}, {"skin/ui_login.xml", "new skin"}},
       [](const std::string& install) { fs::remove(install + "/updater"); }},
      {"an installed client that is not runnable and not replaced",
       {{"updater", "new"}, {"skin/ui_login.xml", "new skin"}},
       [](const std::string& install) { set_mode(install + "/student", 0644); }},
      {"a folder where the client belongs",
       {{"student/", ""}, {"skin/ui_login.xml", "new skin"}},
       [](const std::string& install) { fs::remove(install + "/student"); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    temp_dir dir;
    const std::string install = dir.path() + "/install";
    make_installation(install);
    r.prepare(install);
    const auto before = snapshot(install);
    ASSERT_TRUE(write_zip(dir.path() + "/p.zip", r.items));
    EXPECT_EQ(install_failure(dir.path() + "/p.zip", install), installer::failure::refused_entry);
    EXPECT_EQ(snapshot(install), before);
  }
}

TEST(installer, a_failed_install_leaves_the_installation_as_it_was) {
  using installer::failure;
  struct row {
    const char* what;
    std::vector<test_support::zip_item> items;  // empty: the package is not a zip
    failure why;
    bool damaged_list = false;  // the last central-directory header is broken
  };
  const row rows[] = {
      {"not an archive", {}, failure::not_a_package},
      {"climbing name", {{"student", "new"}, {"../escape.txt", "x"}}, failure::refused_entry},
      {"CRC mismatch", {{"student", "new"}, {"skin/ui_login.xml", "bad", 0, 0x5A8B6C2A, false, true}},
       failure::not_a_package},
      {"encrypted entry", {{"student", "new"}, {"lib.so", "x", 0, 0x5A8B6C2A, true}}, failure::not_a_package},
      {"file where the installation has a folder", {{"student", "new"}, {"skin", "file"}}, failure::refused_entry},
      {"folder where the installation has a file", {{"student", "new"}, {"user-notes.txt/x", "file"}},
       failure::refused_entry},
      {"link entry", {{"student", "new"}, {"skin", "/tmp", 0120777}, {"skin/ui_login.xml", "x"}},
       failure::refused_entry},
      {"the install's own journal name", {{"student", "new"}, {".update-journal", "state committed"}},
       failure::refused_entry},
      {"a backup folder name", {{"student", "new"}, {".update-backup-x/student", "x"}}, failure::refused_entry},
      {"entry list that ends early", {{"student", "new"}, {"skin/ui_login.xml", "new skin"}}, failure::not_a_package,
       true},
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
    EXPECT_EQ(install_failure(package, install), r.why);
    EXPECT_EQ(snapshot(install), before);
    EXPECT_FALSE(fs::exists(dir.path() + "/escape.txt"));
  }
}

TEST(installer, a_linked_folder_of_the_installation_is_written_through) {
  temp_dir dir;
  const std::string install = dir.path() + "/install";
  make_installation(install);
  fs::remove_all(install + "/skin");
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
  // Files move in the order of their names: the failing one comes last, after
  // files that replaced old ones and files and folders that were new.
  fs::create_directory_symlink(elsewhere, install + "/zz-linked");
  const auto before = snapshot(install);

  ASSERT_TRUE(write_zip(dir.path() + "/p.zip", {{"zz-linked/file.txt", "x"},
                                                {"student", "new client"},
                                                {"new/folder/file.txt", "new"},
                                                {"skin/ui_login.xml", "new skin"}}));
  EXPECT_EQ(install_failure(dir.path() + "/p.zip", install), installer::failure::cannot_write);
  EXPECT_EQ(snapshot(install), before);
  EXPECT_EQ(mode_of(install + "/student"), 0755u);
}

TEST(installer, a_package_that_cannot_be_checked_to_the_byte_is_refused_with_the_installation_untouched) {
  using test_support::deflated_entry;
  using test_support::raw_entry;
  using test_support::stored_entry;
  const std::string version = "6\n";
  auto packed_as = [&](std::uint16_t method) {
    raw_entry e = stored_entry("VERSION", "BZh91AY&SY packed bytes");
    e.method = method;
    e.crc = stored_entry("VERSION", version).crc;
    e.unpacked_size = version.size();
    return e;
  };
  auto flipped = [](raw_entry e) {
    e.crc ^= 0x80000000u;
    return e;
  };
  const raw_entry client = deflated_entry("student", "new client");
  const raw_entry skin = deflated_entry("skin/ui_login.xml", "new skin");
  struct row {
    const char* what;
    std::vector<raw_entry> entries;
    test_support::raw_layout layout;
  };
  const row rows[] = {
      {"method 12 (bzip2)", {client, skin, packed_as(12)}, {}},
      {"method 14 (LZMA)", {client, skin, packed_as(14)}, {}},
      {"method 93 (Zstandard)", {client, skin, packed_as(93)}, {}},
      {"method 95 (xz)", {client, skin, packed_as(95)}, {}},
      {"stored entry with its CRC flipped", {client, skin, flipped(stored_entry("VERSION", version))}, {}},
      {"deflated entry with its CRC flipped", {client, flipped(skin)}, {}},
      {"end record counts 2, the central directory holds 3", {client, skin, stored_entry("VERSION", version)}, {false, 2}},
      {"end record counts 4, the central directory holds 3", {client, skin, stored_entry("VERSION", version)}, {false, 4}},
      {"zip64 end record counts 2 of 3", {client, skin, stored_entry("VERSION", version)}, {true, 2}},
      {"sizes only in the central directory's zip64 field", {client, skin, [&] {
         raw_entry e = stored_entry("VERSION", version);
         e.zip64 = e.zip64_central = true;
         return e;
       }()},
       {true}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    temp_dir dir;
    const std::string install = dir.path() + "/install";
    make_installation(install);
    write_file(install + "/VERSION", "5\n");
    const auto before = snapshot(install);
    write_file(dir.path() + "/p.zip", test_support::raw_zip(r.entries, r.layout));
    const std::optional<installer::failure> why = install_failure(dir.path() + "/p.zip", install);
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(*why, installer::failure::not_a_package);
    EXPECT_EQ(installer::failure_text(*why), u"更新包已损坏");
    EXPECT_EQ(snapshot(install), before);
  }
}

TEST(installer, packages_that_install_still_install_zip64_ones_included) {
  using test_support::raw_entry;
  auto zip64 = [](raw_entry e) {
    e.zip64 = true;
    return e;
  };
  const std::vector<raw_entry> plain = {test_support::deflated_entry("student", "new client"),
                                        test_support::stored_entry("VERSION", "6\n"),
                                        test_support::deflated_entry("skin/ui_login.xml", "new skin")};
  std::vector<raw_entry> wide;
  for (const raw_entry& e : plain) wide.push_back(zip64(e));
  struct row {
    const char* what;
    std::vector<raw_entry> entries;
    test_support::raw_layout layout;
  };
  const row rows[] = {
      {"stored and deflated", plain, {}},
      {"zip64 entries", wide, {}},
      {"zip64 entries and end record", wide, {true}},
      {"zip64 end record only", plain, {true}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    temp_dir dir;
    const std::string install = dir.path() + "/install";
    make_installation(install);
    write_file(dir.path() + "/p.zip", test_support::raw_zip(r.entries, r.layout));
    EXPECT_EQ(install_failure(dir.path() + "/p.zip", install), std::nullopt);
    EXPECT_EQ(read_file(install + "/student"), "new client");
    EXPECT_EQ(read_file(install + "/VERSION"), "6\n");
    EXPECT_EQ(read_file(install + "/skin/ui_login.xml"), "new skin");
    EXPECT_EQ(read_file(install + "/user-notes.txt"), "kept");
  }
}

TEST(installer, an_earlier_install_that_recovery_cannot_settle_stops_the_new_one) {
  using installer::failure;
  // An install cut off after moving the new client in: the journal says the
  // old one is in the backup.
  const std::string journal =
      "lumo-install-journal 1\n"
      "staging .update-staging-cut\n"
      "backup .update-backup-cut\n"
      "state moving\n"
      "file 1 student\n"
      "end\n";
  struct row {
    const char* what;
    std::string journal;
    std::function<void(const std::string&)> block;  // keeps recovery from ending cleanly
    failure why;
  };
  const row rows[] = {
      {"a folder now stands where the old client goes back", journal,
       [](const std::string& install) {
         // A rename over a non-empty folder fails for root too.
         fs::remove(install + "/student");
         fs::create_directories(install + "/student/inside");
       },
       failure::restore_failed},
      {"a journal that cannot be read", "lumo-install-journal 1\nstate sideways\n", {}, failure::journal_unreadable},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    temp_dir dir;
    const std::string install = dir.path() + "/install";
    make_installation(install);
    write_file(install + "/student", "client of the cut-off install");
    fs::create_directories(install + "/.update-backup-cut");
    write_file(install + "/.update-backup-cut/student", "old client");
    write_file(install + "/.update-journal", r.journal);
    if (r.block) r.block(install);
    ASSERT_TRUE(write_zip(dir.path() + "/p.zip", {{"student", "new client", 0755}, {"skin/ui_login.xml", "new skin"}}));

    const std::optional<failure> why = install_failure(dir.path() + "/p.zip", install);
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(*why, r.why);
    EXPECT_FALSE(installer::failure_text(*why).empty());
    // The backup and the journal stay for the next start; nothing was installed.
    EXPECT_EQ(read_file(install + "/.update-backup-cut/student"), "old client");
    EXPECT_EQ(read_file(install + "/.update-journal"), r.journal);
    EXPECT_EQ(read_file(install + "/skin/ui_login.xml"), "old skin");
    // A second try meets the same and still keeps them.
    EXPECT_EQ(install_failure(dir.path() + "/p.zip", install), r.why);
    EXPECT_EQ(read_file(install + "/.update-backup-cut/student"), "old client");
  }

  // Once the obstacle is gone recovery puts the old client back, and the install goes on.
  temp_dir dir;
  const std::string install = dir.path() + "/install";
  make_installation(install);
  write_file(install + "/student", "client of the cut-off install");
  fs::create_directories(install + "/.update-backup-cut");
  write_file(install + "/.update-backup-cut/student", "old client");
  set_mode(install + "/.update-backup-cut/student", 0755);
  write_file(install + "/.update-journal", journal);
  ASSERT_TRUE(write_zip(dir.path() + "/p.zip", {{"skin/ui_login.xml", "new skin"}}));
  EXPECT_EQ(install_failure(dir.path() + "/p.zip", install), std::nullopt);
  EXPECT_EQ(read_file(install + "/student"), "old client");
  EXPECT_EQ(read_file(install + "/skin/ui_login.xml"), "new skin");
  EXPECT_FALSE(fs::exists(install + "/.update-journal"));
  EXPECT_FALSE(fs::exists(install + "/.update-backup-cut"));
}
