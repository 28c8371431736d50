// Starting programs without a shell and waiting for them with a limit, on real
// child processes.
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

// A shell script of the test's own, so the child can report what it got.
std::string write_script(const test_support::temp_dir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir.path() + "/" + name;
  // The "#!" line lets the kernel start the file without a shell being named, and the mode set
  // next adds the execute bit that a launch needs.
  test_support::write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(process, every_argument_arrives_as_one_unchanged_word) {
  test_support::temp_dir dir;
  const std::string out = dir.path() + "/args";
  // $0 is the script's own path, so the report lands beside it as "echo-args.out". The brackets
  // keep an empty argument visible as "[]".
  const std::string script = write_script(dir, "echo-args", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$0.out\"\n");
  const std::vector<std::string> args = {
      "-i{\"statusCode\":0,\"msg\":\"a b\"}",
      "two  spaces",
      "$(touch " + dir.path() + "/pwned)",
      "; rm -rf /tmp/nothing-here",
      "'quoted' \"twice\"",
      "`backticks` | pipe > file &",
      "",
      "中文",
  };
  auto pid = process::spawn_detached(script, args);
  ASSERT_TRUE(pid.has_value());
  // -2 is neither a real exit status nor the -1 stored for a killed child, so a 0 read later must
  // have been written by the wait.
  int code = -2;
  // The report is complete only once the script has ended, so this wait has to come before the
  // read.
  ASSERT_EQ(process::wait_for_exit(*pid, 10s, &code), process::wait_result::exited);
  EXPECT_EQ(code, 0);
  std::string expected;
  for (const auto& a : args) expected += "[" + a + "]\n";
  EXPECT_EQ(test_support::read_file(script + ".out"), expected);
  // This file would exist only if a shell had run the $(touch ...) argument.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/pwned"));
}

TEST(process, a_program_that_cannot_run_is_refused_with_its_reason) {
  test_support::temp_dir dir;
  const std::string plain = dir.path() + "/not-executable";
  test_support::write_file(plain, "#!/bin/sh\nexit 0\n");
  ::chmod(plain.c_str(), 0644);
  // On a folder the execute bit means search, so a permission check alone would not refuse that
  // row.
  struct row {
    const char* what;
    std::string program;
  } rows[] = {{"missing", dir.path() + "/nothing"}, {"not executable", plain}, {"a folder", dir.path()}, {"empty", ""}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::string error;
    // The refusal must come from the launch call itself, not later as the exit code of a child.
    EXPECT_FALSE(process::spawn_detached(r.program, {"-v"}, &error).has_value());
    EXPECT_FALSE(error.empty());
  }
}

TEST(process, the_child_runs_in_its_own_session_without_our_descriptors) {
  test_support::temp_dir dir;
  // A descriptor opened without close-on-exec, as a library might leave one.
  const int leaked = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(leaked, 3);
  // $$ names the script's shell, where /proc/self would name cut. Field 6 of stat is the session
  // id, and splitting on spaces works because the script's name, field 2, has none.
  const std::string script = write_script(
      dir, "report",
      "if [ -e /proc/self/fd/$1 ]; then echo open; else echo closed; fi > \"$0.fd\"\n"
      "read line; echo \"stdin:$line\" > \"$0.in\"\n"
      "cut -d' ' -f6 /proc/$$/stat > \"$0.sid\"\n");
  // The descriptor stays open here until the launch returns, so the child could have inherited it.
  auto pid = process::spawn_detached(script, {std::to_string(leaked)});
  ::close(leaked);
  ASSERT_TRUE(pid.has_value());
  ASSERT_EQ(process::wait_for_exit(*pid, 10s), process::wait_result::exited);
  EXPECT_EQ(test_support::read_file(script + ".fd"), "closed\n");
  EXPECT_EQ(test_support::read_file(script + ".in"), "stdin:\n");  // /dev/null, not our input
  // A session id equal to the child's own pid means the child leads a new session.
  EXPECT_EQ(test_support::read_file(script + ".sid"), std::to_string(*pid) + "\n");
  EXPECT_NE(::getsid(0), *pid);
}

TEST(process, wait_reports_exit_code_time_out_and_a_signal) {
  test_support::temp_dir dir;
  const std::string exits = write_script(dir, "exits", "exit 3\n");
  auto quick = process::spawn_detached(exits, {});
  ASSERT_TRUE(quick.has_value());
  int code = -2;
  EXPECT_EQ(process::wait_for_exit(*quick, 10s, &code), process::wait_result::exited);
  EXPECT_EQ(code, 3);
  // Reaped: a second wait has nothing to wait for.
  EXPECT_EQ(process::wait_for_exit(*quick, 10ms), process::wait_result::failed);

  // exec puts sleep in the shell's place under the same pid, so the kill below ends sleep itself
  // and leaves no orphan.
  const std::string waits = write_script(dir, "waits", "exec sleep 60\n");
  auto slow = process::spawn_detached(waits, {});
  ASSERT_TRUE(slow.has_value());
  // A time-out neither kills nor reaps the child, so the same pid can still be signalled and
  // waited for.
  EXPECT_EQ(process::wait_for_exit(*slow, 50ms), process::wait_result::timed_out);
  ::kill(*slow, SIGKILL);
  code = -2;
  EXPECT_EQ(process::wait_for_exit(*slow, 10s, &code), process::wait_result::exited);
  // Death by a signal also counts as exited, but with -1 because there is no exit code.
  EXPECT_EQ(code, -1);

  // To waitpid, -1 means any child, so it must not pass as a pid.
  EXPECT_EQ(process::wait_for_exit(-1, 10ms), process::wait_result::failed);
  EXPECT_EQ(process::wait_for_exit(::getpid(), 10ms), process::wait_result::failed);
}

}  // namespace
