// The real `updater` program: its modes, log lines, the configuration it
// writes and the single running update.
#include "updater/update_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/Configure.h"
#include "common/UtilsEx.h"
#include "platform/code_page.h"
#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::child_process;
using test_support::read_file;

// A private data folder and runtime folder for every program started here.
class updater_program : public ::testing::Test {
 protected:
  // The programs inherit this environment, so it is set before any of them starts. The folder is
  // made private to its owner, as is required of a runtime folder.
  void SetUp() override {
    ::chmod(runtime_.path().c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }

  // The lines of the program's INFO log, without glog's prefix.
  std::vector<std::string> log_of(pid_t pid) {
    // Empty when the program has not logged yet, so callers can poll with it while the program is
    // still running.
    std::vector<std::string> lines;
    // With an error code a missing log folder gives an empty loop instead of an exception.
    std::error_code ec;
    // The dot is part of the suffix, so process 123 does not pick up the log of process 9123.
    const std::string suffix = "." + std::to_string(pid);
    for (const auto& item : fs::directory_iterator(appdata_.path() + "/lumo/Student/log", ec)) {
      std::string name = item.path().filename().string();
      // Accepts names such as updater.host.pupil.log.INFO.20261214-080000.7 for process 7. The
      // length is tested before the subtraction, which would otherwise wrap round for a short
      // name.
      if (name.rfind("updater.", 0) != 0 || name.find(".INFO.") == std::string::npos ||
          name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        continue;
      }
      std::istringstream in(read_file(item.path().string()));
      for (std::string line; std::getline(in, line);) {
        // The prefix ends at the first "] ", so a message may contain the same characters further
        // on. Trailing blanks are kept, and some expected lines have them.
        auto end = line.find("] ");
        if (!line.empty() && line[0] == 'I' && end != std::string::npos) lines.push_back(line.substr(end + 2));
      }
    }
    return lines;
  }

  // Runs the program to its end; its log lines.
  std::vector<std::string> run(const std::vector<std::string>& args) {
    child_process program("updater", args);
    EXPECT_GT(program.pid(), 0);
    pid_t pid = program.pid();
    // Output is read to its end before the wait, so the program cannot hang on a full pipe.
    program.read_all(std::chrono::seconds(60));
    EXPECT_EQ(program.wait(), 0);
    // Read only after the program has ended, because glog may hold INFO lines back in its buffer
    // until then.
    return log_of(pid);
  }

  // gtest builds a new fixture for each test, so no test sees the configuration or logs of
  // another.
  test_support::temp_appdata appdata_;
  test_support::temp_dir runtime_;
};

// Compares whole lines, so a line with extra text before or after does not count.
bool has(const std::vector<std::string>& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

}  // namespace

TEST(update_record, command_line_modes) {
  struct row {
    const char16_t* line;
    updater_mode mode;
  };
  // The first two characters decide, with case: "-vanything" is still a version report, while "-V"
  // and a leading blank are wrong arguments. A bare "-i" selects the update mode, and its empty
  // record fails only later.
  for (row r : {row{u"-v", updater_mode::version_report}, row{u"-vanything", updater_mode::version_report},
                row{u"-i{}", updater_mode::update}, row{u"-i", updater_mode::update},
                row{u"-V", updater_mode::wrong_argument}, row{u"-I{}", updater_mode::wrong_argument},
                row{u"", updater_mode::wrong_argument}, row{u" -v", updater_mode::wrong_argument}}) {
    SCOPED_TRACE(wide_to_utf8(r.line));
    EXPECT_EQ(mode_of(r.line), r.mode);
  }
  // A record that was split at a blank is put together again: the program name is left out and the
  // rest is joined with one blank. With the program name alone the text is empty.
  char a0[] = "updater", a1[] = "-i{\"data\":", a2[] = "{}}";
  char* argv[] = {a0, a1, a2, nullptr};
  EXPECT_EQ(command_line_text(3, argv), u"-i{\"data\": {}}");
  EXPECT_EQ(command_line_text(1, argv), u"");
}

// The record arrives as a UTF-8 argument and is read as UTF-8 whatever the
// code page; in GBK "乗" is 81 5C, whose second byte is JSON's "\", and "😀"
// has no GBK form at all.
TEST(update_record, members_read_back_whole_under_code_page_936) {
  // The code page is global to the process, so the old one is kept and put back at the end for
  // later tests.
  const unsigned before = code_page::ansi();
  code_page::set_ansi(code_page::k_gbk);
  struct row {
    std::string record;        // UTF-8
    std::string version, url;  // expected, UTF-8
    std::vector<std::string> pictures;
  };
  const row rows[] = {
      {R"({"data":{"versionname":"乗","downloadurl":"http://127.0.0.1/乗.zip"}})", "乗",
       "http://127.0.0.1/乗.zip", {}},
      {R"({"data":{"versionname":"新版本 😀","downloadurl":"http://127.0.0.1/学生端-6.zip"}})", "新版本 😀",
       "http://127.0.0.1/学生端-6.zip", {}},
      {R"({"data":{"versionname":"乗\\","discription":[{"pic":"乗"},{"pic":1}]}})", "乗\\", "", {"乗", ""}},
      {R"({"data":{"versionname":"\u4e2d\u6587 5.1","downloadurl":"a\/b"}})", "中文 5.1", "a/b", {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.record);
    const auto record = read_update_record(r.record);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->version_name, r.version);
    EXPECT_EQ(record->download_url, r.url);
    EXPECT_EQ(record->pictures, r.pictures);
  }
  // Text that breaks off gives no record at all, as opposed to a record with empty members.
  EXPECT_FALSE(read_update_record("{\"data\":").has_value());
  code_page::set_ansi(before);
}

TEST_F(updater_program, version_report_records_4_and_keeps_the_login) {
  {
    // The block ends this object before the program runs, so the two do not have the configuration
    // open together.
    Configure before;
    ASSERT_TRUE(before.set_login(true, u"13800000000", u"secret"));
  }
  // Read through a new object and so from what was stored. It is compared after the run to show
  // that recording the version did not rewrite the login.
  const std::string digest = Configure().remembered_digest();
  // The second argument is joined to the first as "-v ignored" and changes nothing, as only the
  // start of the text counts.
  auto log = run({"-v", "ignored"});
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "updater start...");
  EXPECT_TRUE(has(log, "获取版本信息： 4"));
  Configure after;
  EXPECT_EQ(after.get_version(), u"4");
  EXPECT_TRUE(after.remember());
  EXPECT_EQ(after.name(), u"13800000000");
  EXPECT_EQ(after.remembered_digest(), digest);
}

TEST_F(updater_program, wrong_arguments_and_bad_records_only_log) {
  struct row {
    std::vector<std::string> args;
    std::string line;
  };
  // The logged text repeats what was received: the whole command line for a wrong argument, and
  // only the part after "-i" for a bad record. Without arguments the line ends in its two blanks.
  const row rows[] = {
      {{"-V"}, "参数错误  -V"},
      {{"-I{}"}, "参数错误  -I{}"},
      {{}, "参数错误  "},
      {{"-i"}, "json解析失败 程序退出"},
      {{"-i{not json"}, "json解析失败 程序退出{not json"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.line);
    auto log = run(r.args);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "updater start...");
    EXPECT_TRUE(has(log, r.line));
    // The start line and the reason, and nothing else: the program must not go on after either
    // failure.
    EXPECT_EQ(log.size(), 2u);
  }
  // Checked after all the rows, so it holds for every one of them. The update folders are made
  // even when the arguments are wrong, but no configuration is written.
  EXPECT_FALSE(fs::exists(appdata_.path() + "/lumo/Student/Configure/cfg.xml"));
  EXPECT_TRUE(fs::is_directory(appdata_.path() + "/lumo/Student/update/Ad"));
}

TEST_F(updater_program, version_and_help_answer_at_once_and_make_nothing) {
  ::unsetenv("LUMO_UPDATER_VERSION");
  // The version text is expected with its line break; for the help only the start of the usage
  // line is checked.
  const std::pair<const char*, const char*> rows[] = {
      {"--version", "lumo-updater 4\n"},
      {"--help", "Usage: updater -v | -i<version record> | --version | --help"},
  };
  for (const auto& [option, text] : rows) {
    SCOPED_TRACE(option);
    // Started directly and not through run(), which gives back log lines and drops the output
    // wanted here.
    child_process program("updater", {option});
    ASSERT_GT(program.pid(), 0);
    const std::string output = program.read_all(std::chrono::seconds(30));
    EXPECT_EQ(program.wait(), 0);
    EXPECT_NE(output.find(text), std::string::npos) << output;
  }
  // An information option only: no folder, no log, no configuration.
  EXPECT_TRUE(fs::is_empty(appdata_.path()));
}

TEST_F(updater_program, without_a_data_folder_start_up_logs_the_fallback) {
  // No APPDATA, XDG_DATA_HOME or HOME: the data go to the private runtime folder, and the log says so.
  std::vector<std::pair<std::string, std::string>> saved;
  // Variables that were not set are not saved, so restoring leaves them unset. The value is copied
  // into a string before the variable is removed.
  for (const char* name : {"APPDATA", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "HOME"}) {
    if (const char* value = std::getenv(name)) saved.emplace_back(name, value);
    ::unsetenv(name);
  }
  // A wrong argument is enough: the program sets up its log, writes it and ends without opening a
  // window.
  child_process program("updater", {"-V"});
  EXPECT_GT(program.pid(), 0);
  const pid_t pid = program.pid();
  program.read_all(std::chrono::seconds(60));
  EXPECT_EQ(program.wait(), 0);
  // Restored as soon as the program has ended, ahead of the checks, which need only the runtime
  // path.
  for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);

  const std::string data = runtime_.path() + "/lumo/appdata/";
  std::string log;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(data + "lumo/Student/log", ec)) {
    const std::string name = item.path().filename().string();
    // The length test keeps the subtraction below from wrapping round when a name is shorter than
    // the process number.
    if (name.find(".INFO.") != std::string::npos && name.size() > std::to_string(pid).size() &&
        name.compare(name.size() - std::to_string(pid).size(), std::string::npos, std::to_string(pid)) == 0) {
      log += read_file(item.path().string());
    }
  }
  EXPECT_NE(log.find("updater start..."), std::string::npos);
  EXPECT_NE(log.find("runtime folder " + data), std::string::npos) << log;
}

TEST_F(updater_program, a_second_update_ends_while_the_first_runs_on) {
  child_process first("updater", {R"(-i{"data":{"versionname":"2.6.0"}})"});
  ASSERT_GT(first.pid(), 0);
  // The second program may start only after this line, which the test takes as the sign that the
  // first holds the lock. Started earlier, the second could win it and the roles would be swapped.
  ASSERT_TRUE(test_support::wait_until([&] { return has(log_of(first.pid()), R"({"data":{"versionname":"2.6.0"}})"); },
                                       std::chrono::seconds(60)));
  // "{}" is a valid record, so it is the running update that ends this program and not a parse
  // error.
  auto second = run({"-i{}"});
  EXPECT_TRUE(has(second, "updater 已启动"));
  // Signal 0 sends nothing; it only asks whether the process exists.
  EXPECT_EQ(::kill(first.pid(), 0), 0);
  // A version report never touches the lock.
  EXPECT_TRUE(has(run({"-v"}), "获取版本信息： 4"));
  EXPECT_EQ(::kill(first.pid(), 0), 0);
}

TEST_F(updater_program, first_start_after_an_upgrade_moves_settings_and_logs_to_the_base_directories) {
  // An earlier version's layout in a home without APPDATA: cfg.xml and the
  // logs in the data folder.
  std::vector<std::pair<std::string, std::string>> saved;
  // HOME is taken away as well, so the developer's own settings cannot be moved by this test.
  for (const char* name : {"APPDATA", "HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME"}) {
    if (const char* value = std::getenv(name)) saved.emplace_back(name, value);
    ::unsetenv(name);
  }
  test_support::temp_dir home;
  ::setenv("HOME", home.path().c_str(), 1);
  // The data folder that follows from HOME alone when XDG_DATA_HOME is not set.
  const std::string old_data = home.path() + "/.local/share/lumo/Student/";
  fs::create_directories(old_data + "Configure");
  fs::create_directories(old_data + "log");
  // Holds version 3, so a 4 found afterwards must come from this run, while the login name must
  // come from this file.
  test_support::write_file(old_data + "Configure/cfg.xml",
                           "<lumo>\r\n<login remember=\"0\" name=\"13800000000\" pwd=\"\"/>\r\n"
                           "<updater version=\"3\"/>\r\n</lumo>\r\n");
  test_support::write_file(old_data + "log/updater.host.pupil.log.INFO.20261214-080000.7", "I earlier run\n");

  // Not started through run(), whose log lookup expects the APPDATA layout; here the log ends up
  // under .local/state.
  child_process program("updater", {"-v"});
  EXPECT_GT(program.pid(), 0);
  const pid_t pid = program.pid();
  program.read_all(std::chrono::seconds(60));
  EXPECT_EQ(program.wait(), 0);

  const std::string config = home.path() + "/.config/lumo/";
  const std::string logs = home.path() + "/.local/state/lumo/log/";
  // The old folders themselves must be gone, not merely emptied.
  EXPECT_FALSE(fs::exists(old_data + "Configure"));
  EXPECT_FALSE(fs::exists(old_data + "log"));
  EXPECT_EQ(read_file(logs + "updater.host.pupil.log.INFO.20261214-080000.7"), "I earlier run\n");
  // The moved file, with the version this run recorded and the login kept.
  const std::string cfg = read_file(config + "cfg.xml");
  EXPECT_NE(cfg.find("name=\"13800000000\""), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("<updater version=\"4\"/>"), std::string::npos) << cfg;
  std::string log;
  for (const auto& item : fs::directory_iterator(logs)) {
    const std::string name = item.path().filename().string();
    // The folder now also holds the log moved from the earlier run; the process number picks out
    // the one written by this run.
    if (name.find(".INFO.") != std::string::npos && name.ends_with("." + std::to_string(pid))) {
      log += read_file(item.path().string());
    }
  }
  EXPECT_NE(log.find("updater start..."), std::string::npos) << log;
  // The count covers cfg.xml alone, as it is the only file in the old Configure folder. The line
  // being in this log shows that the move is reported once logging works.
  EXPECT_NE(log.find("moved 1 file from " + old_data + "Configure/ to " + config), std::string::npos) << log;
  EXPECT_NE(log.find("获取版本信息： 4"), std::string::npos) << log;

  ::unsetenv("HOME");
  // The temporary HOME is removed first, so a HOME that was unset before the test stays unset;
  // otherwise this loop puts the old value back.
  for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
}
