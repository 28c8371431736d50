// Starting programs without a shell: each argument arrives as one word.
#include "platform/program_launch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "tests/support/test_support.h"

namespace {

using test_support::wait_until;

long file_size(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

}  // namespace

TEST(program_launch, every_argument_arrives_whole_however_it_looks) {
  test_support::temp_dir dir;
  // A version record as the hand-over passes it: quotes, blanks, shell
  // characters and far more than a command line buffer of 4096 units.
  std::string record = "-i{\"statusCode\": \"0\", \"msg\": \"$(touch x); `y` | z > w\", \"data\": \"" +
                       std::string(20000, 'v') + "\"}";
  struct row {
    const char* name;
    std::string argument;
  } rows[] = {
      {"plain", "-v"},
      {"record", record},
      {"empty", ""},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string out = dir.path() + "/out" + std::to_string(n++);
    // The test's own helper echoes its first argument into a file; the
    // program under test is started with the words as they are.
    ASSERT_TRUE(program_launch::start_program("/bin/sh", {"-c", "printf '%s' \"$1\" > \"$2.tmp\" && mv \"$2.tmp\" \"$2\"",
                                                          "sh", r.argument, out}));
    ASSERT_TRUE(wait_until([&] { return file_size(out) >= 0; }));
    EXPECT_EQ(test_support::read_file(out), r.argument);
  }
}

TEST(program_launch, a_missing_program_or_file_is_reported) {
  test_support::temp_dir dir;
  EXPECT_FALSE(program_launch::start_program(dir.path() + "/no-such-program", {"-v"}));
  EXPECT_FALSE(program_launch::start_program("", {}));
  EXPECT_FALSE(program_launch::open_with_desktop(dir.path() + "/no-such-package.msi"));
  EXPECT_FALSE(program_launch::open_with_desktop(""));
}
