// Opening a file with the desktop's handler.
#include "platform/program_launch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "tests/support/test_support.h"

namespace {

// Puts a folder in front of PATH for the object's lifetime.
class path_in_front {
 public:
  explicit path_in_front(const std::string& folder) {
    const char* old = std::getenv("PATH");
    // The old value is copied before setenv, which may invalidate the pointer from getenv. With
    // "/usr/bin" and folder "/tmp/x", PATH becomes "/tmp/x:/usr/bin".
    old_ = old != nullptr ? old : "";
    ::setenv("PATH", (folder + ":" + old_).c_str(), 1);
  }
  ~path_in_front() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

}  // namespace

TEST(program_launch, the_desktop_handler_gets_the_path_as_one_word) {
  test_support::temp_dir dir;
  // A stand-in handler that writes down what it was asked to open.
  std::string handler = dir.path() + "/xdg-open";
  // The answer is written to asked.tmp and then renamed, so whoever polls for "asked" never finds
  // it half written. printf '%s' adds no newline, which keeps the comparison exact.
  test_support::write_file(handler,
                           "#!/bin/sh\nprintf '%s' \"$1\" > \"$(dirname \"$0\")/asked.tmp\" && "
                           "mv \"$(dirname \"$0\")/asked.tmp\" \"$(dirname \"$0\")/asked\"\n");
  ASSERT_EQ(::chmod(handler.c_str(), 0700), 0);
  // Declared after dir, so PATH is restored before the folder is removed.
  path_in_front path(dir.path());

  std::string package = dir.path() + "/pen driver $(x) 'v1.8'.msi";
  test_support::write_file(package, "package");
  ASSERT_TRUE(program_launch::open_with_desktop(package));
  std::string asked = dir.path() + "/asked";
  struct stat st{};
  // The handler is a separate process and may still be running when the call returns, hence the
  // polling.
  ASSERT_TRUE(test_support::wait_until([&] { return ::stat(asked.c_str(), &st) == 0; }));
  EXPECT_EQ(test_support::read_file(asked), package);
}

TEST(program_launch, a_missing_file_is_reported_and_nothing_is_started) {
  test_support::temp_dir dir;
  EXPECT_FALSE(program_launch::open_with_desktop(dir.path() + "/no-such-package.msi"));
  EXPECT_FALSE(program_launch::open_with_desktop(""));
}
