// An install of a 3,000-file package killed (SIGKILL) at points of its run,
// then the installation's own program started again: the installation is
// wholly the old version or wholly the new one, with nothing of the install left.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/updater/zip_builder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::temp_dir;
using test_support::write_file;

constexpr int k_entries = 3000;
constexpr int k_old_files = 1000;  // of the package's files, these replace old ones

std::string bin_dir() {
  const char* bin = std::getenv("LUMO_BIN_DIR");
  return bin != nullptr ? bin : ".";
}

std::string data_file(int i) { return "data/" + std::to_string(i % 20) + "/file" + std::to_string(i) + ".txt"; }

// Every entry below `root` (names starting "." included) with its content and mode.
std::map<std::string, std::string> tree_of(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(item.path(), root).string();
    struct stat info {};
    ::lstat(item.path().c_str(), &info);
    const std::string mode = std::to_string(info.st_mode & 07777);
    tree[name] = item.is_directory() ? "<folder> " + mode : mode + " " + read_file(item.path().string());
  }
  return tree;
}

// Version 5: the real update program, a client, 1,000 data files and a pupil's file.
void make_installation(const std::string& folder) {
  fs::create_directories(folder);
  fs::copy_file(bin_dir() + "/updater", folder + "/updater");
  write_file(folder + "/student", "#!/bin/sh\necho 5\n");
  ::chmod((folder + "/student").c_str(), 0755);
  for (int i = 0; i < k_old_files; ++i) {
    fs::create_directories(fs::path(folder + "/" + data_file(i)).parent_path());
    write_file(folder + "/" + data_file(i), "old " + std::to_string(i));
  }
  write_file(folder + "/notes.txt", "the pupil's own file");
}

// Runs `program` with `args` and `env` added to the environment; its exit status.
int run(const std::string& program, std::vector<std::string> args, const std::vector<std::string>& env) {
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text(env);
  for (char** e = environ; *e != nullptr; ++e) env_text.push_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

class install_kill : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    package_ = new temp_dir;
    std::vector<test_support::zip_item> items;
    items.push_back({"student", "#!/bin/sh\necho 6\n", 0755});
    for (int i = 0; i < k_entries - 1; ++i) items.push_back({data_file(i), "new " + std::to_string(i), 0, 0x5A8B6C2A, false, false, true});
    ASSERT_TRUE(test_support::write_zip(package(), items));
  }
  static void TearDownTestSuite() {
    delete package_;
    package_ = nullptr;
  }
  static std::string package() { return package_->path() + "/student-6.zip"; }

  void SetUp() override {
    ::chmod(runtime_.path().c_str(), 0700);
    env_ = {"APPDATA=" + appdata_.path(), "XDG_RUNTIME_DIR=" + runtime_.path()};
  }

  static temp_dir* package_;
  temp_dir appdata_;
  temp_dir runtime_;
  std::vector<std::string> env_;
};

temp_dir* install_kill::package_ = nullptr;

}  // namespace

TEST_F(install_kill, a_killed_install_is_wholly_old_or_wholly_new_after_the_next_start) {
  temp_dir dir;
  // The versions to compare with: as it was, and as a whole install leaves it.
  const std::string reference = dir.path() + "/reference";
  make_installation(reference);
  const auto old_tree = tree_of(reference);
  ASSERT_EQ(run(bin_dir() + "/install_until", {package(), reference, "never", "0"}, env_), 0);
  const auto new_tree = tree_of(reference);
  ASSERT_NE(new_tree, old_tree);
  EXPECT_EQ(new_tree.at("student"), "493 #!/bin/sh\necho 6\n");
  EXPECT_EQ(new_tree.at(data_file(0)), "420 new 0");
  EXPECT_EQ(new_tree.at("notes.txt"), old_tree.at("notes.txt"));

  struct row {
    const char* point;
    int count;
    bool becomes_new;
  };
  const row rows[] = {
      {"unpack", 1, false},          // the staging folder just made
      {"unpack", 1500, false},       // half unpacked
      {"staged", 0, false},          // all unpacked, nothing moved
      {"journal", 0, false},         // the journal written, nothing moved
      {"moved", 1, false},           // the first file in place
      {"moved", 1500, false},        // half moved
      {"moved", k_entries, false},   // every file moved, not yet committed
      {"committed", k_entries, true},  // committed, backup still there
      {"cleaned", k_entries, true},    // backup gone, staging folder not yet
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.point) + " " + std::to_string(r.count));
    const std::string install = dir.path() + "/install-" + r.point + "-" + std::to_string(r.count);
    make_installation(install);
    const int status = run(bin_dir() + "/install_until", {package(), install, r.point, std::to_string(r.count)}, env_);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    EXPECT_NE(tree_of(install), r.becomes_new ? new_tree : old_tree);  // the kill left it half-way

    // The update program starts again, for whatever reason: the version report here.
    ASSERT_EQ(run(install + "/updater", {"-v"}, env_), 0);
    const auto after = tree_of(install);
    EXPECT_EQ(after, r.becomes_new ? new_tree : old_tree);
    if (after != (r.becomes_new ? new_tree : old_tree)) {
      for (const auto& [name, content] : after) {
        if (name.rfind(".update", 0) == 0) ADD_FAILURE() << "left: " << name;
      }
    }
    fs::remove_all(install);
  }
}

// The version report starts (the client opened) while an install is stopped
// half-way: it must leave the running install alone, which then finishes.
TEST_F(install_kill, a_version_report_during_a_stopped_install_touches_nothing) {
  temp_dir dir;
  const std::string reference = dir.path() + "/reference";
  make_installation(reference);
  ASSERT_EQ(run(bin_dir() + "/install_until", {package(), reference, "never", "0"}, env_), 0);
  const auto new_tree = tree_of(reference);

  const std::string install = dir.path() + "/install";
  make_installation(install);
  std::vector<std::string> args = {bin_dir() + "/install_until", package(), install, "moved", "1500", "stop"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text(env_);
  for (char** e = environ; *e != nullptr; ++e) env_text.push_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t installing = 0;
  ASSERT_EQ(::posix_spawn(&installing, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(installing, &status, WUNTRACED), installing);
  ASSERT_TRUE(WIFSTOPPED(status)) << "status " << status;
  const auto halfway = tree_of(install);

  EXPECT_EQ(run(install + "/updater", {"-v"}, env_), 0);
  EXPECT_EQ(tree_of(install), halfway) << "the version report touched a running install";

  ASSERT_EQ(::kill(installing, SIGCONT), 0);
  ASSERT_EQ(::waitpid(installing, &status, 0), installing);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(tree_of(install), new_tree);
}

TEST_F(install_kill, the_client_settles_a_killed_install_when_it_starts) {
  temp_dir dir;
  struct row {
    const char* point;
    int count;
    bool becomes_new;
  };
  for (const row& r : {row{"moved", 1500, false}, row{"committed", k_entries, true}}) {
    SCOPED_TRACE(r.point);
    const std::string install = dir.path() + "/install-" + r.point;
    make_installation(install);
    const int status = run(bin_dir() + "/install_until", {package(), install, r.point, std::to_string(r.count)}, env_);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    // The installation's client is the build's here (the package moves "student"
    // after every data file, so neither kill point has moved it yet or it is
    // past needing it). It settles the install, then opens its login window.
    fs::copy_file(bin_dir() + "/student", install + "/student", fs::copy_options::overwrite_existing);
    std::string program = install + "/student";
    std::vector<char*> argv = {program.data(), nullptr};
    std::vector<std::string> env_text = env_;
    env_text.push_back("QT_QPA_PLATFORM=offscreen");
    for (char** e = environ; *e != nullptr; ++e) env_text.push_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t client = 0;
    ASSERT_EQ(::posix_spawn(&client, program.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    const bool settled = test_support::wait_until(
        [&] {
          for (const auto& item : fs::directory_iterator(install)) {
            if (item.path().filename().string().rfind(".update", 0) == 0) return false;
          }
          return true;
        },
        std::chrono::seconds(60));
    ::kill(client, SIGKILL);
    ::waitpid(client, nullptr, 0);
    EXPECT_TRUE(settled);
    EXPECT_EQ(read_file(install + "/" + data_file(0)), r.becomes_new ? "new 0" : "old 0");
    EXPECT_EQ(fs::exists(install + "/" + data_file(k_entries - 2)), r.becomes_new);
    EXPECT_EQ(read_file(install + "/notes.txt"), "the pupil's own file");
  }
}

TEST_F(install_kill, an_old_file_that_cannot_be_put_back_keeps_its_backup_until_it_can) {
  temp_dir dir;
  const std::string install = dir.path() + "/install";
  make_installation(install);
  const auto old_tree = tree_of(install);
  const int status = run(bin_dir() + "/install_until", {package(), install, "moved", "1500"}, env_);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  // Something took the place of a folder whose old files are in the backup.
  const std::string blocked = install + "/" + fs::path(data_file(0)).parent_path().string();
  const std::string moved_aside = dir.path() + "/moved-aside";
  fs::rename(blocked, moved_aside);
  write_file(blocked, "in the way");

  ASSERT_EQ(run(install + "/updater", {"-v"}, env_), 0);
  std::string backup;
  for (const auto& item : fs::directory_iterator(install)) {
    if (item.path().filename().string().rfind(".update-backup-", 0) == 0) backup = item.path().string();
  }
  ASSERT_FALSE(backup.empty()) << "the backup of the files not put back is gone";
  EXPECT_EQ(read_file(backup + "/" + data_file(0)), "old 0");
  EXPECT_TRUE(fs::exists(install + "/.update-journal"));
  EXPECT_EQ(read_file(install + "/" + data_file(1)), "old 1");  // the others are back
  std::string log;
  for (const auto& item : fs::directory_iterator(appdata_.path() + "/lumo/Student/log")) {
    if (item.path().filename().string().find(".INFO.") != std::string::npos) log += read_file(item.path().string());
  }
  EXPECT_NE(log.find("备份保留在 " + backup), std::string::npos);

  // Once the way is clear, the next start puts the rest back.
  fs::remove(blocked);
  fs::rename(moved_aside, blocked);
  ASSERT_EQ(run(install + "/updater", {"-v"}, env_), 0);
  EXPECT_EQ(tree_of(install), old_tree);
}
