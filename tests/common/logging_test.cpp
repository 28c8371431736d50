// Log set-up: the folder is made, lines reach a file named after the program at once.
#include "common/logging.h"

#include <glog/logging.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "common/UtilsEx.h"
#include "tests/support/test_support.h"

TEST(logging, creates_folder_and_writes_lines_immediately) {
  test_support::temp_dir dir;
  std::string folder = dir.path() + "/log";
  ASSERT_TRUE(start_logging("Fenmorik学生端", folder));
  LOG(INFO) << "学生端开始";

  // No flush call: every line must already be in the file.
  std::string found;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    std::string name = e.path().filename().string();
    if (name.rfind("Fenmorik学生端.", 0) == 0 && name.find(".log.INFO.") != std::string::npos) found = e.path();
  }
  ASSERT_FALSE(found.empty());
  EXPECT_NE(test_support::read_file(found).find("学生端开始"), std::string::npos);
  stop_logging();
  stop_logging();  // a second stop is harmless
}

TEST(debug_print, writes_to_stderr_only_when_asked) {
  ::unsetenv("LUMO_DEBUG_LOG");
  testing::internal::CaptureStderr();
  debug_print("pen %d", 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  ::setenv("LUMO_DEBUG_LOG", "1", 1);
  testing::internal::CaptureStderr();
  debug_print("pen %d", 2);
  debug_print("%s", std::string(3000, 'x').c_str());
  std::string got = testing::internal::GetCapturedStderr();
  ::unsetenv("LUMO_DEBUG_LOG");
  EXPECT_EQ(got.substr(0, 7), "pen 2\r\n");
  EXPECT_EQ(got.size(), 7u + 1023u + 2u);  // long text is cut to 1023 bytes
}

namespace {

// A log file named as the logging library names them, `age_s` seconds old.
std::string make_log(const std::string& folder, int n, int age_s, std::uintmax_t size) {
  char name[128];
  std::snprintf(name, sizeof name, "updater.host.root.log.INFO.20261201-%06d.%d", n, 1000 + n);
  const std::string path = folder + "/" + name;
  test_support::write_file(path, "");
  std::filesystem::resize_file(path, size);  // sparse: costs no disk
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(age_s));
  return path;
}

}  // namespace

TEST(logging, pruning_keeps_the_newest_20_files_within_20_mb) {
  struct row {
    const char* name;
    int files;
    std::uintmax_t size;
    std::size_t kept;
  } rows[] = {
      {"few", 5, 100, 5},
      {"too many", 26, 100, 20},
      {"too large", 8, 6u << 20, 3},  // 3 x 6 MB fit in 20 MB, a fourth does not
      {"exactly at both limits", 20, 1u << 20, 20},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    test_support::temp_dir dir;
    std::vector<std::string> paths;  // oldest first
    for (int i = 0; i < r.files; ++i) paths.push_back(make_log(dir.path(), i, 1000 - i, r.size));
    log_prune_result got = prune_logs(dir.path());
    EXPECT_EQ(got.removed_files, r.files - r.kept);
    EXPECT_EQ(got.removed_bytes, (r.files - r.kept) * r.size);
    for (int i = 0; i < r.files; ++i) {
      const bool should_stay = i >= r.files - static_cast<int>(r.kept);
      EXPECT_EQ(std::filesystem::exists(paths[i]), should_stay) << paths[i];
    }
  }
}

TEST(logging, pruning_leaves_links_and_other_files_alone_and_runs_at_start) {
  test_support::temp_dir dir;
  std::string folder = dir.path() + "/log";
  std::filesystem::create_directory(folder);
  std::vector<std::string> logs;
  for (int i = 0; i < 22; ++i) logs.push_back(make_log(folder, i, 5000 - i, 10));
  // Older than every log, but not a log: stays.
  test_support::write_file(folder + "/notes.txt", "keep");
  std::filesystem::last_write_time(folder + "/notes.txt",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(24));
  std::filesystem::create_symlink(logs.front(), folder + "/updater.INFO");

  ASSERT_TRUE(start_logging("Fenmorik学生端", folder));
  LOG(INFO) << "学生端开始";
  stop_logging();

  EXPECT_FALSE(std::filesystem::exists(logs[0]));
  EXPECT_FALSE(std::filesystem::exists(logs[1]));
  EXPECT_TRUE(std::filesystem::exists(logs[2]));
  EXPECT_TRUE(std::filesystem::exists(folder + "/notes.txt"));
  EXPECT_TRUE(std::filesystem::is_symlink(folder + "/updater.INFO"));
  // The new run's log says what went.
  std::string found;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    std::string name = e.path().filename().string();
    if (name.rfind("Fenmorik学生端.", 0) == 0 && !e.is_symlink()) found += test_support::read_file(e.path());
  }
  EXPECT_NE(found.find("removed 2 old log files (20 bytes)"), std::string::npos) << found;
}
