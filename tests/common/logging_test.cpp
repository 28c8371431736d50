// Log set-up: the folder is made, lines reach a file named after the program at once.
#include "common/logging.h"

#include <glog/logging.h>
#include <gtest/gtest.h>

#include <filesystem>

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
