// Crash dumps: a helper program crashes in each way and leaves exactly one
// dump; the dump name, the calendar arithmetic and install/restore in-process.
#include "common/crash_handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/UtilsEx.h"
#include "tests/support/test_support.h"

// Starts the crash_helper program once for each way to crash and reads the dump it leaves in a
// temporary data folder. A crash ends its process, so it has to happen in a child: run_helper
// passes the mode as an argument and the folder through APPDATA, and the other helpers list the
// dumps, work out their possible names and cut out sections. The remaining tests call the
// handler's functions in this process without crashing. Installing changes the signal actions,
// terminate handler and alternate stack of the whole test program, so that test must put all of
// them back.
extern char** environ;

namespace {

// Beside this test program, where the build puts every program.
std::string helper_path() {
  // The variable, when set, takes the place of this program's own folder.
  const char* bin = std::getenv("LUMO_BIN_DIR");
  return (bin != nullptr ? std::string(bin) : module_folder()) + "/crash_helper";
}

// The closing "/" is part of the value: callers append a file name directly, and the install test
// compares it with crash_dump_folder() as it is.
std::string dump_folder_of(const std::string& appdata) { return appdata + "/lumo/Student/crashdump/"; }

struct helper_run {
  bool ended = false;  // false: it had to be killed after the deadline
  // The raw value from waitpid, to be read with the WIFSIGNALED and WIFEXITED macros only.
  int status = 0;
  std::time_t started = 0;
  std::time_t finished = 0;
};

// Runs the helper with APPDATA pointed at `appdata`; never waits longer than
// the deadline (the handler's own watchdog is well inside it).
helper_run run_helper(const std::string& mode, const std::string& appdata) {
  // Owns the text that envp points into. It must be complete before the first pointer is taken,
  // because a growing vector moves its strings and would leave the pointers dangling.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    // Searching backwards from position 0 tests the prefix only. The inherited APPDATA is left out
    // so that the child sees a single entry, the one added below.
    if (std::string(*e).rfind("APPDATA=", 0) != 0) env_text.emplace_back(*e);
  }
  env_text.push_back("APPDATA=" + appdata);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  // The null pointer marks the end of the list for posix_spawn.
  envp.push_back(nullptr);
  std::string path = helper_path();
  // argv takes pointers to writable characters, hence the copy of the const argument.
  std::string mode_arg = mode;
  char* argv[] = {path.data(), mode_arg.data(), nullptr};

  helper_run run;
  run.started = std::time(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number itself. On failure `ended` stays false, so the caller's
  // ASSERT stops there.
  if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
    ADD_FAILURE() << "cannot start " << path;
    return run;
  }
  // With WNOHANG waitpid returns 0 at once while the child still runs, and its pid when it has
  // ended, so the deadline can be checked between polls.
  run.ended = test_support::wait_until(
      [&] { return ::waitpid(pid, &run.status, WNOHANG) == pid; }, std::chrono::seconds(90));
  // `ended` stays false after the kill, so the caller reports the hang. The blocking waitpid then
  // collects the child, which would otherwise remain as a zombie.
  if (!run.ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &run.status, 0);
  }
  run.finished = std::time(nullptr);
  return run;
}

std::vector<std::string> files_in(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code a folder that does not exist gives an empty list instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  return names;
}

// The dump names the handler may have chosen for a crash between the two times.
std::set<std::string> names_between(std::time_t from, std::time_t to) {
  std::set<std::string> names;
  // One second is added on both sides for rounding: a run from 100 to 102 gives the names for 99
  // to 103.
  for (std::time_t t = from - 1; t <= to + 1; ++t) {
    std::tm local{};
    ::localtime_r(&t, &local);
    // An empty folder argument leaves the bare file name, the form files_in returns.
    names.insert(crash_dump_path("", local));
  }
  return names;
}

// The lines between the `header` line and the `next` section's header line.
std::string section(const std::string& dump, const std::string& header, const std::string& next) {
  // The line breaks on both sides make sure that the header fills a whole line; the same word
  // inside a line does not count.
  auto b = dump.find("\n" + header + "\n");
  auto e = dump.find("\n" + next + "\n");
  if (b == std::string::npos || e == std::string::npos || e < b) return {};
  // Skips the header and both its line breaks. For "\nA:\nB:\n" the text starts at 4 and the next
  // match is at 3, so the length below is 3 - 4 + 1 = 0 and an empty section gives an empty
  // string. Otherwise the + 1 keeps the last line's break.
  b += header.size() + 2;
  return dump.substr(b, e - b + 1);
}

}  // namespace

TEST(crash_handler, each_crash_leaves_one_named_dump_and_ends_the_process) {
  struct row {
    const char* mode;
    // The parent must see the original signal, not an exit code, so that whoever started the
    // program learns how it died.
    int signal;            // how the process must end
    const char* reason;    // in the dump's reason line
    const char* function;  // a frame the backtrace must name; empty: any
  };
  const row rows[] = {
      {"null_write", SIGSEGV, "signal 11 (SIGSEGV), code 1, fault address 0x0000000000000000", "crash_by_null_write"},
      {"abort", SIGABRT, "(SIGABRT)", "crash_by_abort"},
      {"uncaught_exception", SIGABRT, "uncaught exception std::runtime_error: helper failed on purpose",
       "crash_by_uncaught_exception"},
      {"deep_recursion", SIGSEGV, "(SIGSEGV)", "crash_by_deep_recursion"},
      {"division", SIGFPE, "(SIGFPE)", "crash_by_division"},
      {"thread_exception", SIGABRT, "uncaught exception std::logic_error: thread failed on purpose", ""},
      {"two_threads", SIGSEGV, "(SIGSEGV)", "crash_by_null_write"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.mode);
    // A new folder for each row, so an earlier row's dump cannot be counted.
    test_support::temp_dir appdata;
    helper_run run = run_helper(r.mode, appdata.path());
    ASSERT_TRUE(run.ended) << "the crashed process did not end in time";
    ASSERT_TRUE(WIFSIGNALED(run.status)) << "status " << run.status;
    EXPECT_EQ(WTERMSIG(run.status), r.signal);

    std::vector<std::string> dumps = files_in(dump_folder_of(appdata.path()));
    // This also holds for "two_threads", where both threads fault at about the same time.
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_TRUE(names_between(run.started, run.finished).count(dumps[0])) << dumps[0];

    std::string dump = test_support::read_file(dump_folder_of(appdata.path()) + dumps[0]);
    EXPECT_EQ(dump.rfind("lumo crash dump\n", 0), 0u);
    EXPECT_NE(dump.find("\nreason: "), std::string::npos);
    EXPECT_NE(dump.find(r.reason), std::string::npos) << dump.substr(0, 400);
    std::string backtrace = section(dump, "backtrace:", "threads:");
    EXPECT_FALSE(backtrace.empty());
    // An empty name is found at position 0, so rows without a function pass here; the check above
    // still wants a backtrace.
    EXPECT_NE(backtrace.find(r.function), std::string::npos) << backtrace;
    // The map lets module offsets in the backtrace be resolved later.
    EXPECT_NE(section(dump, "memory map:", "end of dump").find("crash_helper"), std::string::npos);
    // The closing line is the sign that writing was not cut short.
    EXPECT_NE(dump.find("\nend of dump\n"), std::string::npos);
  }
}

TEST(crash_handler, signal_dump_records_registers_and_threads) {
  test_support::temp_dir appdata;
  helper_run run = run_helper("null_write", appdata.path());
  ASSERT_TRUE(run.ended);
  std::vector<std::string> dumps = files_in(dump_folder_of(appdata.path()));
  ASSERT_EQ(dumps.size(), 1u);
  std::string dump = test_support::read_file(dump_folder_of(appdata.path()) + dumps[0]);
  std::string registers = section(dump, "registers:", "backtrace:");
#if defined(__x86_64__)
  // A 64-bit register is written with all 16 hex digits, leading zeros included.
  EXPECT_TRUE(std::regex_search(registers, std::regex("rip +0x[0-9a-f]{16}"))) << registers;
  EXPECT_TRUE(std::regex_search(registers, std::regex("rsp +0x[0-9a-f]{16}"))) << registers;
#endif
  EXPECT_FALSE(section(dump, "threads:", "memory map:").empty());
}

TEST(crash_handler, normal_exit_leaves_no_dump) {
  test_support::temp_dir appdata;
  helper_run run = run_helper("none", appdata.path());
  ASSERT_TRUE(run.ended);
  ASSERT_TRUE(WIFEXITED(run.status));
  // The helper returns 3 when the handler was not in place before main, so 0 also shows that it
  // was installed and stayed quiet.
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  EXPECT_TRUE(files_in(dump_folder_of(appdata.path())).empty());
}

TEST(crash_handler, unwritable_dump_folder_still_ends_the_process) {
  test_support::temp_dir appdata;
  // Only the parent is made, which leaves the name "crashdump" free for the file.
  std::filesystem::create_directories(appdata.path() + "/lumo/Student");
  // A file where the folder should be: the dump cannot be created.
  test_support::write_file(appdata.path() + "/lumo/Student/crashdump", "not a folder");
  helper_run run = run_helper("null_write", appdata.path());
  ASSERT_TRUE(run.ended);
  ASSERT_TRUE(WIFSIGNALED(run.status));
  EXPECT_EQ(WTERMSIG(run.status), SIGSEGV);
  // The file in the way is neither replaced nor written to.
  EXPECT_EQ(test_support::read_file(appdata.path() + "/lumo/Student/crashdump"), "not a folder");
}

// Month, day, minute and second take two digits and the year four, while the hour stands as it is:
// 9:05:31 becomes "9_05_31" and the year 999 becomes "0999".
TEST(crash_handler, dump_path_pads_all_but_the_hour) {
  struct row {
    int year, month, day, hour, minute, second;
    const char* want;
  };
  const row rows[] = {
      {2026, 9, 7, 9, 5, 31, "/data/crashdump/_2026-09-07_9_05_31.dmp"},
      {2026, 12, 31, 23, 59, 59, "/data/crashdump/_2026-12-31_23_59_59.dmp"},
      {2027, 1, 1, 0, 0, 0, "/data/crashdump/_2027-01-01_0_00_00.dmp"},
      {999, 3, 4, 10, 0, 9, "/data/crashdump/_0999-03-04_10_00_09.dmp"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.want);
    std::tm t{};
    // tm_year counts from 1900 and tm_mon from 0: September 2026 is 126 and 8, and the year 999 is
    // -901.
    t.tm_year = r.year - 1900;
    t.tm_mon = r.month - 1;
    t.tm_mday = r.day;
    t.tm_hour = r.hour;
    t.tm_min = r.minute;
    t.tm_sec = r.second;
    EXPECT_EQ(crash_dump_path("/data/crashdump/", t), r.want);
  }
  std::tm t{};
  // A path that does not fit gives an empty string, not a shortened name that would point
  // elsewhere.
  EXPECT_EQ(crash_dump_path(std::string(5000, 'a'), t), "");  // too long for the handler's buffer
}

TEST(crash_handler, civil_time_matches_the_c_library) {
  // -1 is 1969-12-31 23:59:59: days before 1970 must be rounded down, not towards zero. 2000 is a
  // leap year and 2100 is not, so both sides of the century rule are covered.
  std::vector<long long> times = {0, -1, 86399, 86400, 951782400 /* 2000-02-29 */, 1709164800 /* 2024-02-29 */,
                                  4107542400 /* 2100-03-01 */, 1788771931 /* 2026-09-07 09:05:31 */,
                                  -2208988800 /* 1900-01-01 */};
  // Plus a sweep over three centuries in steps that land on every hour and day.
  for (long long t = -2208988800LL; t < 7258118400LL; t += 86400LL * 13 + 3607) times.push_back(t);
  // Each sweep step is 13 days, 1 hour and 7 seconds, so date and time of day both move on between
  // neighbours.
  for (long long seconds : times) {
    std::time_t tt = static_cast<std::time_t>(seconds);
    std::tm want{};
    ASSERT_NE(::gmtime_r(&tt, &want), nullptr);
    std::tm got = civil_time_of(seconds);
    // ASSERT ends the test at the first difference; the sweep has over eight thousand times, and
    // each could fail in the same way.
    ASSERT_EQ(got.tm_year, want.tm_year) << seconds;
    ASSERT_EQ(got.tm_mon, want.tm_mon) << seconds;
    ASSERT_EQ(got.tm_mday, want.tm_mday) << seconds;
    ASSERT_EQ(got.tm_hour, want.tm_hour) << seconds;
    ASSERT_EQ(got.tm_min, want.tm_min) << seconds;
    ASSERT_EQ(got.tm_sec, want.tm_sec) << seconds;
    ASSERT_EQ(got.tm_wday, want.tm_wday) << seconds;
    ASSERT_EQ(got.tm_yday, want.tm_yday) << seconds;
  }
}

namespace {
// Not meant to run: the test only compares its address.
void marker_handler(int) {}
// A terminate handler must not return, hence the abort.
[[noreturn]] void marker_terminate() { std::abort(); }
}  // namespace

TEST(crash_handler, install_replaces_handlers_and_restore_puts_them_back) {
  test_support::temp_appdata appdata;
  ASSERT_FALSE(crash_handler_installed());  // tests do not link the installer object
  struct sigaction marker{};
  marker.sa_handler = marker_handler;
  ::sigemptyset(&marker.sa_mask);
  // Holds what the test itself found, for the clean-up at the end; the marker is what restore has
  // to bring back.
  struct sigaction before_fpe{};
  ASSERT_EQ(::sigaction(SIGFPE, &marker, &before_fpe), 0);
  std::terminate_handler before_terminate = std::set_terminate(marker_terminate);
  // A sanitizer runtime may already hold SIGSEGV or an alternate stack; what
  // was there before is what must come back.
  struct sigaction before_segv{};
  ::sigaction(SIGSEGV, nullptr, &before_segv);
  stack_t before_stack{};
  ::sigaltstack(nullptr, &before_stack);

  install_crash_handler();
  EXPECT_TRUE(crash_handler_installed());
  EXPECT_EQ(crash_dump_folder(), dump_folder_of(appdata.path()));
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
    SCOPED_TRACE(sig);
    struct sigaction now{};
    ::sigaction(sig, nullptr, &now);
    // SA_SIGINFO hands the handler the signal's details, such as the fault address.
    EXPECT_NE(now.sa_flags & SA_SIGINFO, 0);
    // SA_ONSTACK moves the handler to the alternate stack. After a stack overflow the normal one
    // has no room left to run it.
    EXPECT_NE(now.sa_flags & SA_ONSTACK, 0);
  }
  EXPECT_NE(std::get_terminate(), marker_terminate);
  stack_t stack{};
  ::sigaltstack(nullptr, &stack);
  // A clear SS_DISABLE bit means that this thread has an alternate stack, without which SA_ONSTACK
  // has no effect.
  EXPECT_EQ(stack.ss_flags & SS_DISABLE, 0);

  // A second install changes nothing, not even the folder.
  {
    // Points the data folder elsewhere, so a second install that worked out the folder again would
    // show it.
    test_support::temp_appdata other;
    install_crash_handler();
    EXPECT_EQ(crash_dump_folder(), dump_folder_of(appdata.path()));
  }

  restore_crash_handler();
  EXPECT_FALSE(crash_handler_installed());
  EXPECT_EQ(crash_dump_folder(), "");
  struct sigaction after{};
  ::sigaction(SIGFPE, nullptr, &after);
  EXPECT_EQ(after.sa_handler, marker_handler);
  // sa_handler and sa_sigaction may share storage, so the flag has to be compared as well: it says
  // which of the two is in force.
  EXPECT_EQ(after.sa_flags & SA_SIGINFO, 0);
  ::sigaction(SIGSEGV, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before_segv.sa_handler);
  EXPECT_EQ(after.sa_flags & SA_SIGINFO, before_segv.sa_flags & SA_SIGINFO);
  EXPECT_EQ(std::get_terminate(), marker_terminate);
  ::sigaltstack(nullptr, &stack);
  EXPECT_EQ(stack.ss_flags & SS_DISABLE, before_stack.ss_flags & SS_DISABLE);
  // The address only means something when an alternate stack was in use before.
  if ((before_stack.ss_flags & SS_DISABLE) == 0) EXPECT_EQ(stack.ss_sp, before_stack.ss_sp);
  restore_crash_handler();  // harmless when not installed

  ::sigaction(SIGFPE, &before_fpe, nullptr);
  std::set_terminate(before_terminate);
}
