// The settings and log folders under the XDG base directories, APPDATA's one
// tree, and the move of an earlier version's files out of the data folder.
#include "common/user_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/Configure.h"
#include "common/UtilsEx.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// HOME and the XDG variables point into a fresh folder, APPDATA is unset;
// all are put back afterwards.
class xdg_home : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"APPDATA", "HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME"}) {
      // The value is copied into a string at once, since the pointer from getenv need not stay
      // valid after the setenv and unsetenv calls below.
      const char* value = std::getenv(name);
      saved_.push_back({name, value != nullptr, value != nullptr ? value : ""});
    }
    ::unsetenv("APPDATA");
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_STATE_HOME");
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", home().c_str(), 1);
  }
  // Runs before the members are destroyed, so HOME has its old value again by the time home_ goes
  // away.
  void TearDown() override {
    for (const saved& s : saved_) {
      if (s.had) ::setenv(s.name.c_str(), s.value.c_str(), 1);
      else ::unsetenv(s.name.c_str());
    }
  }

  const std::string& home() const { return home_.path(); }
  // These three spell out the defaults that hold under HOME while the XDG variables are unset.
  // Each ends in a slash, because the tests append file names directly and compare whole strings
  // with what user_folders returns.
  std::string old_data() const { return home() + "/.local/share/lumo/Student/"; }
  std::string config() const { return home() + "/.config/lumo/"; }
  std::string logs() const { return home() + "/.local/state/lumo/log/"; }

  // An earlier version's files: cfg.xml, a log, glog's link to it, and the data.
  void make_old_layout(const std::string& data) {
    // `data` must end in a slash, as the names are joined to it without one.
    fs::create_directories(data + "Configure");
    fs::create_directories(data + "log");
    fs::create_directories(data + "update");
    write_file(data + "Configure/cfg.xml", k_cfg);
    ::chmod((data + "Configure/cfg.xml").c_str(), 0600);
    write_file(data + "log/student.host.pupil.log.INFO.20261214-080000.42", "I old line\n");
    // The target is relative, so the link still leads to its log once both have been moved into
    // the same new folder.
    fs::create_symlink("student.host.pupil.log.INFO.20261214-080000.42", data + "log/student.INFO");
    write_file(data + "update/student-6.zip", "zip");
  }

  void expect_moved(const std::string& data) {
    EXPECT_EQ(read_file(config() + "cfg.xml"), k_cfg);
    // The exact comparison fails if the move widens the 0600 set in make_old_layout, which matters
    // above all when a file is copied and not renamed.
    EXPECT_EQ(fs::status(config() + "cfg.xml").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_file(logs() + "student.host.pupil.log.INFO.20261214-080000.42"), "I old line\n");
    // Asserted because read_symlink throws when the name is not a link. A move that followed the
    // link would leave a second copy of the log here.
    ASSERT_TRUE(fs::is_symlink(logs() + "student.INFO"));
    EXPECT_EQ(fs::read_symlink(logs() + "student.INFO"), "student.host.pupil.log.INFO.20261214-080000.42");
    EXPECT_FALSE(fs::exists(data + "Configure"));
    EXPECT_FALSE(fs::exists(data + "log"));
    // The data stay where they are.
    EXPECT_EQ(read_file(data + "update/student-6.zip"), "zip");
    // Private: the settings hold the password's digest, the logs name the pupil.
    EXPECT_EQ(fs::status(config()).permissions(), fs::perms::owner_all);
    // The folder above log/ is the one checked: with owner-only access there, other users cannot
    // reach what lies below it.
    EXPECT_EQ(fs::status(home() + "/.local/state/lumo").permissions(), fs::perms::owner_all);
  }

  // The name and the version are read back through Configure in
  // first_start_moves_the_old_layout_once, so a change here needs the same change there.
  static constexpr const char* k_cfg =
      "<lumo>\r\n<login remember=\"1\" name=\"13800000000\" pwd=\"e10adc3949ba59abbe56e057f20f883e\"/>\r\n"
      "<updater version=\"4\"/>\r\n</lumo>\r\n";

 private:
  struct saved {
    std::string name;
    // Tells an unset variable from one set to an empty value, so that TearDown unsets the first
    // and restores the second.
    bool had;
    std::string value;
  };
  std::vector<saved> saved_;
  test_support::temp_dir home_;
};

bool has_line_with(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines) {
    // A part of the line is enough, so the tests do not depend on what else a message says.
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

TEST_F(xdg_home, folders_follow_the_base_directory_variables) {
  struct row {
    const char* config_home;  // nullptr: unset
    const char* state_home;
    std::string config;
    std::string logs;
  };
  const row rows[] = {
      {nullptr, nullptr, config(), logs()},
      {"/cfg", "/state", home() + "/x/cfg/lumo/", home() + "/x/state/lumo/log/"},
      // Relative values do not count.
      {"cfg", "state", config(), logs()},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.config);
    if (r.config_home != nullptr) {
      // Absolute values get <home>/x put in front, so "/cfg" becomes <home>/x/cfg and nothing is
      // made outside the temporary folder. Relative ones are passed as they stand, because being
      // relative is what they test.
      const bool absolute = r.config_home[0] == '/';
      ::setenv("XDG_CONFIG_HOME", absolute ? (home() + "/x" + r.config_home).c_str() : r.config_home, 1);
      ::setenv("XDG_STATE_HOME", absolute ? (home() + "/x" + r.state_home).c_str() : r.state_home, 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
      ::unsetenv("XDG_STATE_HOME");
    }
    // The two calls create the folders as well as name them, which the is_directory checks rely
    // on.
    EXPECT_EQ(wide_to_utf8(user_folders::make_config_folder()), r.config);
    EXPECT_EQ(wide_to_utf8(user_folders::make_log_folder()), r.logs);
    EXPECT_TRUE(fs::is_directory(r.config));
    EXPECT_TRUE(fs::is_directory(r.logs));
    // The configuration must look in the same folder, or it would miss a file that was moved
    // there.
    EXPECT_EQ(wide_to_utf8(Configure::file_path()), r.config + "cfg.xml");
  }
  // Nothing of an earlier version: nothing to say, and no old folders made.
  EXPECT_TRUE(user_folders::move_old_layout().empty());
  EXPECT_FALSE(fs::exists(home() + "/.local/share/lumo"));
}

TEST_F(xdg_home, appdata_keeps_everything_in_its_one_tree) {
  // Being local, this is destroyed at the end of the body, before TearDown puts back the APPDATA
  // that SetUp saved.
  test_support::temp_appdata appdata;
  // Under APPDATA the old layout's place is also the current one, so the files must stay and no
  // move may be reported.
  make_old_layout(appdata.path() + "/lumo/Student/");
  EXPECT_TRUE(user_folders::move_old_layout().empty());
  EXPECT_EQ(wide_to_utf8(user_folders::make_config_folder()), appdata.path() + "/lumo/Student/Configure/");
  EXPECT_EQ(wide_to_utf8(user_folders::make_log_folder()), appdata.path() + "/lumo/Student/log/");
  EXPECT_EQ(read_file(appdata.path() + "/lumo/Student/Configure/cfg.xml"), k_cfg);
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_FALSE(fs::exists(home() + "/.local/state"));
}

TEST_F(xdg_home, first_start_moves_the_old_layout_once) {
  make_old_layout(old_data());
  // The new folders do not exist yet; the move has to make them itself.
  const std::vector<std::string> lines = user_folders::move_old_layout();
  expect_moved(old_data());
  // Configure held one file, while the log folder held two entries, the log and the link to it.
  // The message changes between "file" and "files" accordingly.
  EXPECT_TRUE(has_line_with(lines, "moved 1 file from " + old_data() + "Configure/ to " + config())) << lines.size();
  EXPECT_TRUE(has_line_with(lines, "moved 2 files from " + old_data() + "log/ to " + logs()));
  // The configuration reads the moved file.
  Configure moved;
  EXPECT_TRUE(moved.remember());
  EXPECT_EQ(moved.name(), u"13800000000");
  EXPECT_EQ(moved.get_version(), u"4");
  // Once: the next start finds nothing left to move.
  EXPECT_TRUE(user_folders::move_old_layout().empty());
  expect_moved(old_data());
}

TEST_F(xdg_home, a_name_already_taken_keeps_both_files) {
  make_old_layout(old_data());
  fs::create_directories(config());
  // This text is neither k_cfg nor valid settings, so overwriting or merging it would show at
  // once.
  write_file(config() + "cfg.xml", "newer");
  fs::create_directories(logs());
  write_file(logs() + "student.INFO", "a file of that name");
  const std::vector<std::string> lines = user_folders::move_old_layout();
  EXPECT_EQ(read_file(config() + "cfg.xml"), "newer");
  EXPECT_EQ(read_file(old_data() + "Configure/cfg.xml"), k_cfg);
  EXPECT_EQ(read_file(logs() + "student.INFO"), "a file of that name");
  EXPECT_TRUE(fs::is_symlink(old_data() + "log/student.INFO"));
  // A taken name holds back only its own file: the log beside the link is still moved, which is
  // why the last check expects one file and not two.
  EXPECT_TRUE(fs::exists(logs() + "student.host.pupil.log.INFO.20261214-080000.42"));
  EXPECT_TRUE(has_line_with(lines, "kept " + old_data() + "Configure/cfg.xml"));
  EXPECT_TRUE(has_line_with(lines, "kept " + old_data() + "log/student.INFO"));
  EXPECT_TRUE(has_line_with(lines, "moved 1 file from " + old_data() + "log/"));
}

TEST_F(xdg_home, across_file_systems_a_whole_copy_replaces_the_original) {
  // The data folder on another file system than the new folders: /dev/shm is
  // a memory file system where it exists.
  struct stat shm{}, tmp{};
  // A rename works only within one file system. Unless the device numbers differ, this test would
  // just repeat the ordinary move, so it is skipped.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(home().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev ||
      ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no second writable file system at /dev/shm";
  }
  std::string data_home = "/dev/shm/lumo-user-folders-XXXXXX";
  // mkdtemp writes the chosen name over the X characters in place, so data_home holds the real
  // path afterwards.
  ASSERT_NE(::mkdtemp(data_home.data()), nullptr);
  ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  const std::string data = data_home + "/lumo/Student/";
  make_old_layout(data);
  const std::vector<std::string> lines = user_folders::move_old_layout();
  expect_moved(data);
  // One line for Configure and one for log; a third would mean that some file was kept behind.
  EXPECT_EQ(lines.size(), 2u);
  // No temporary copy is left beside the moved files.
  for (const std::string& folder : {config(), logs()}) {
    for (const auto& item : fs::directory_iterator(folder)) {
      EXPECT_EQ(item.path().filename().string().find(".moving-"), std::string::npos) << item.path();
    }
  }
  // This folder lies outside the fixture's home, so the test removes it itself.
  fs::remove_all(data_home);
}
