// The client's update check against the simulator's version records and
// files: real downloads on loopback, real cfg.xml in a temporary APPDATA, and
// stand-in update programs run as real processes.
#include "student/update/updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <json/json.h>
#pragma GCC diagnostic pop

#include <climits>
#include <filesystem>
#include <functional>
#include <future>

#include "common/Configure.h"
#include "common/UtilsEx.h"
#include "common/file_md5.h"
#include "common/iHttpRequest.h"
#include "common/update_paths.h"
#include "platform/code_page.h"
#include "student/global_data.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"
#include "tools/classroom_sim/web_service.h"
#include "updater/update_record.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drives the updater through a whole update: ask for the version record, fetch and check the
// update program, install it, fetch the package, hand over. A simulator serves the record and
// files, and the tests follow progress through the log, the requests it received and the files
// left on disk. Downloads run in the background, so results are waited for. The usual order is a
// temporary APPDATA, then Configure, then serve(), then the updater; the shared web client must
// point at the running simulator before check_version is called. Many checks stand after the
// updater's scope, when its work has ended.
const std::string k_phone = "13800000000";
const std::string k_digest = "e10adc3949ba59abbe56e057f20f883e";  // "123456"

// Without LUMO_SOURCE_DIR the paths are relative, so the test must then be started from the top of
// the source tree.
std::string source_dir() {
  const char* dir = std::getenv("LUMO_SOURCE_DIR");
  return dir != nullptr ? dir : ".";
}

// The simulator's update scenario as checked in, its files included.
classroom_sim::scenario update_scenario() {
  // A scenario that cannot be read fails the test through EXPECT and yields an empty one; ASSERT
  // cannot be used in a function that returns a value.
  std::string error;
  auto s = classroom_sim::load_scenario(source_dir() + "/tools/classroom_sim/scenario/update.json", &error);
  EXPECT_TRUE(s.has_value()) << error;
  return s ? *s : classroom_sim::scenario{};
}

// The first line and the execute permission are what allow the system to start the text as a
// process.
void write_program(const std::string& path, const std::string& body) {
  test_support::write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// What the real update program does when started with "-v": records its version.
std::string records_version(const std::string& version) {
  // Any argument but "-v" ends the script before it writes. With "-v" the whole cfg.xml is
  // replaced, not just its version, and printf turns the \r\n into line ends. The shell does not
  // create folders, so the Configure folder must exist by then.
  return "[ \"$1\" = \"-v\" ] || exit 0\n"
         "printf '<lumo>\\r\\n<login remember=\"0\" name=\"\" pwd=\"\"/>\\r\\n<updater version=\"" +
         version + "\"/>\\r\\n</lumo>\\r\\n' > \"$APPDATA/lumo/Student/Configure/cfg.xml\"\n";
}

// Writes the argument of a hand-over beside itself, and nothing for "-v".
const char* k_reports_hand_over = "case \"$1\" in -i*) printf '%s' \"$1\" > \"$0.args\" ;; esac\n";

// Members are destroyed in reverse order: the simulator stops first, while the log and the folders
// it may still use exist, and the temporary APPDATA goes last.
class updater_test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The code page and the account are global state; TearDown puts the code page back, so a test
    // may switch it freely.
    code_page::set_ansi(code_page::k_utf8);
    global_data::instance()->set_account(k_phone, k_digest);
  }
  void TearDown() override {
    // Drops the kept-alive connection, which would hold the simulator's stop.
    web_service_client().connect("127.0.0.1", 9);
    code_page::set_ansi(0);
  }

  // Serves `s` and points the shared web service client at it (which lets the
  // previous simulator stop at once).
  void serve(classroom_sim::scenario s) {
    // The new simulator is started and the client moved over to it before sim_ is replaced, which
    // destroys the old one. If a step fails, ASSERT leaves only this function and sim_ keeps its
    // former value.
    auto sim = std::make_unique<classroom_sim::web_service>(std::move(s));
    ASSERT_TRUE(sim->start("127.0.0.1", 0));
    ASSERT_TRUE(web_service_client().connect("127.0.0.1", static_cast<std::uint16_t>(sim->port())));
    sim_ = std::move(sim);
  }

  // Gives "METHOD path" strings, such as "GET /files/updater", so that a test can compare the
  // whole exchange, order and number included.
  std::vector<std::string> request_paths() const {
    std::vector<std::string> out;
    for (const auto& r : sim_->requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  bool requested(const std::string& method_and_path) const {
    const auto all = request_paths();
    return std::find(all.begin(), all.end(), method_and_path) != all.end();
  }

  // Waits because the lines come from background work; false after 20 s. Call log_.clear() between
  // rows, or a line from the row before would satisfy it.
  bool wait_for_line(const std::string& text) {
    return test_support::wait_until([&] { return log_.has_line(text); }, 20s);
  }

  std::string program() const { return programs_.path() + "/updater"; }
  std::string appdata_path() const { return appdata_.path(); }
  std::string cfg_text() const { return test_support::read_file(wide_to_utf8(Configure::file_path())); }

  test_support::temp_appdata appdata_;
  test_support::temp_dir programs_;  // stands in for the folder of the executable
  test_support::temp_dir files_;     // files a test serves itself
  test_support::log_capture log_;
  std::unique_ptr<classroom_sim::web_service> sim_;
};

TEST_F(updater_test, current_versions_start_no_download) {
  // A download needs an offered version above the one at hand. In the second row 4 is not above
  // the recorded 7, and the missing client version counts as 0, not above the client's own 5. In
  // the third, "abc" counts as 0 against 0, and -6 is below 5.
  struct row {
    const char* what;
    const char* offered_updater;
    const char* recorded;  // by the update program's "-v" run; null: no update program
    const char* offered_client;
    const char* updater_line;
    const char* client_line;
  } rows[] = {
      {"both current", "4", "4", "5", "updater版本对比4  4", "客户端版本对比5  5"},
      {"recorded newer, client missing", "4", "7", "", "updater版本对比4  7", "客户端版本对比0  5"},
      {"no update program, no digits", "abc", nullptr, "-6", "updater版本对比0  0", "客户端版本对比-6  5"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Made anew for each row and before Configure, so that a version recorded by the previous row
    // cannot be read.
    test_support::temp_appdata appdata;
    test_support::temp_dir programs;
    Configure config;
    // Must be in place before the updater is made, since the recorded version comes from running
    // this program with "-v".
    if (r.recorded != nullptr) write_program(programs.path() + "/updater", records_version(r.recorded));
    auto s = update_scenario();
    s.version["updaterversion"] = r.offered_updater;
    s.version["lastversion"] = r.offered_client;
    serve(s);
    log_.clear();
    {
      updater u(programs.path(), config);
      std::string record;
      ASSERT_TRUE(u.check_version(record));
      EXPECT_NE(record.find("\"statusCode\":0"), std::string::npos) << record;
      EXPECT_TRUE(log_.has_line(r.updater_line));
      EXPECT_TRUE(log_.has_line(r.client_line));
      EXPECT_EQ(u.last_download_address(), "");
      EXPECT_FALSE(u.ready());
    }
    // Compared once the updater is gone, so none of its downloads can still be starting; the exact
    // list also rules out a second version request.
    EXPECT_EQ(request_paths(), std::vector<std::string>{"POST /cluster/getVersion"});
    EXPECT_TRUE(log_.has_line("获取版本信息 " + k_phone));
    EXPECT_TRUE(log_.has_line("updater::SetURL"));
  }
}

TEST_F(updater_test, any_positive_updater_version_with_none_recorded_downloads_the_update_program) {
  // With nothing recorded the comparison is against 0. "+12" counts as 12 and "3abc" as 3, so all
  // four are above it.
  for (const char* offered : {"1", "5", "+12", "3abc"}) {
    SCOPED_TRACE(offered);
    test_support::temp_appdata appdata;
    Configure config;
    // Makes sure that the row really starts without a recorded version; a leftover 5 would stop
    // the download for "1".
    ASSERT_EQ(config.get_version(), u"");
    auto s = update_scenario();
    s.version["updaterversion"] = offered;
    serve(s);
    log_.clear();
    updater u(programs_.path(), config);
    std::string record;
    ASSERT_TRUE(u.check_version(record));
    EXPECT_TRUE(log_.has_line("下载updater"));
    EXPECT_EQ(u.last_download_address(), sim_->base_url() + "/files/updater");
    // check_version returns once the download has been started, so the request may reach the
    // simulator a little later.
    EXPECT_TRUE(test_support::wait_until([&] { return requested("GET /files/updater"); }));
  }
}

TEST_F(updater_test, a_digest_that_does_not_match_installs_nothing) {
  test_support::write_file(files_.path() + "/updater", "#!/bin/sh\nexit 0\n");
  test_support::write_file(files_.path() + "/empty", "");
  const std::string real = file_md5(utf8_to_wide(files_.path() + "/updater"));
  // The same digest in capitals: the comparison is exact, and file_md5 gives lower case, so this
  // must be refused like a wrong digest.
  std::string upper = real;
  // toupper is undefined for negative values, hence the cast to unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct row {
    const char* what;
    std::string file;
    std::string checksum;
    // The log shows the offered digest, "---", then the computed one. With no digest offered the
    // line starts with the dashes; with an empty download both sides are empty, and equal empties
    // still do not count as a match.
    std::string expected_line;
  } rows[] = {
      {"another digest", "updater", std::string(32, '0'), std::string(32, '0') + "---" + real},
      {"upper case", "updater", upper, upper + "---" + real},
      {"no digest offered", "updater", "", "---" + real},
      // An empty download has no digest; the record's digest of it is empty too.
      {"empty download", "empty", "{md5:empty}", "---"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    test_support::temp_appdata appdata;
    Configure config;
    test_support::temp_dir programs;
    // Exits without writing cfg.xml, so no version is recorded and the one offered leads to a
    // download.
    write_program(programs.path() + "/updater", "exit 0\n");
    const std::string old_program = test_support::read_file(programs.path() + "/updater");
    auto s = update_scenario();
    s.files_folder = files_.path();
    // The simulator fills in {base} and {md5:...} when it answers, as its port is not known before
    // it runs.
    s.version["updaterdownloadurl"] = "{base}/files/" + r.file;
    s.version["updaterchecksum"] = r.checksum;
    serve(s);
    log_.clear();
    {
      updater u(programs.path(), config);
      std::string record;
      ASSERT_TRUE(u.check_version(record));
      ASSERT_TRUE(wait_for_line("updater 校验和失败，更新中断 " + r.expected_line));
    }
    EXPECT_EQ(test_support::read_file(programs.path() + "/updater"), old_program);
    // One entry means that only the old program is there: no half-made copy and no backup beside
    // it.
    EXPECT_EQ(std::distance(fs::directory_iterator(programs.path()), fs::directory_iterator()), 1);
    EXPECT_EQ(config.get_version(), u"");
    EXPECT_FALSE(log_.has_line_starting("源路径"));
    // The package comes only after the update program is dealt with, so a failed check must end
    // the chain here.
    EXPECT_FALSE(requested("GET /files/student-6.zip"));
  }
}

TEST_F(updater_test, a_matching_update_program_is_installed_recorded_and_the_package_follows) {
  Configure config;
  // The installed update program of version 4 records its version when asked.
  write_program(program(), records_version("4"));
  serve(update_scenario());
  const std::string served = source_dir() + "/tools/classroom_sim/files/";
  std::string record;
  {
    updater u(programs_.path(), config);
    ASSERT_TRUE(u.check_version(record));
    // ready() turns true only at the end of the chain: 5 is above the recorded 4, so the program
    // is fetched and installed; then 6 is above the client's 5, so the package is fetched.
    ASSERT_TRUE(test_support::wait_until([&] { return u.ready(); }, 20s));
    // The address of the package has taken the place of the update program's, which was downloaded
    // first.
    EXPECT_EQ(u.last_download_address(), sim_->base_url() + "/files/student-6.zip");
  }
  // Everything had ended: closing interrupted nothing.
  EXPECT_FALSE(log_.has_line("程序关闭下载中断"));
  const std::vector<std::string> expected_lines = {
      "updater版本对比5  4",
      "下载updater",
      "下载完成,源文件地址: " + sim_->base_url() + "/files/updater",
      "updater 下载成功",
      "源路径" + appdata_path() + "/lumo/Student/update/updater",
      "目标路径" + program(),
      "updater 复制成功 准备对比应用版本号",
      "客户端版本对比6  5",
      "准备下载更新包",
      "下载完成,源文件地址: " + sim_->base_url() + "/files/student-6.zip",
      "下载更新包成功",
  };
  const auto texts = log_.texts();
  auto at = texts.begin();
  for (const auto& line : expected_lines) {
    SCOPED_TRACE(line);
    // Each search resumes at the last match, so the lines must appear in this order while others
    // may stand between them. The match itself is not skipped, which is enough because the
    // expected lines all differ.
    at = std::find(at, texts.end(), line);
    ASSERT_NE(at, texts.end());
  }
  // The program was replaced by the served one, executable, and nothing else left beside it.
  EXPECT_EQ(test_support::read_file(program()), test_support::read_file(served + "updater"));
  struct stat st {};
  ASSERT_EQ(::stat(program().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(std::distance(fs::directory_iterator(programs_.path()), fs::directory_iterator()), 1);
  // Its version is in cfg.xml, the package beside the update program's download.
  EXPECT_NE(cfg_text().find("<updater version=\"5\"/>"), std::string::npos) << cfg_text();
  EXPECT_EQ(test_support::read_file(appdata_path() + "/lumo/Student/update/student-6.zip"),
            test_support::read_file(served + "student-6.zip"));
  // One web request; the package came without asking again.
  EXPECT_EQ(request_paths(), (std::vector<std::string>{"POST /cluster/getVersion", "GET /files/updater",
                                                       "GET /files/student-6.zip"}));
}

TEST_F(updater_test, a_download_over_the_size_limit_stops_the_update_and_says_why) {
  Configure config;
  serve(update_scenario());
  ::setenv("LUMO_DOWNLOAD_LIMIT_MB", "0", 1);
  {
    updater u(programs_.path(), config);
    std::string record;
    ASSERT_TRUE(u.check_version(record));
    // EXPECT rather than ASSERT, so that a missing line does not skip the removal of the variable
    // below, which would otherwise limit later tests too.
    EXPECT_TRUE(wait_for_line("下载失败: " + sim_->base_url() + "/files/updater larger than 0 bytes"));
  }
  ::unsetenv("LUMO_DOWNLOAD_LIMIT_MB");
  // is_empty throws when the folder is missing, so this also shows that the folder was created and
  // then left without a partial file.
  EXPECT_TRUE(fs::is_empty(appdata_path() + "/lumo/Student/update"));
  EXPECT_FALSE(fs::exists(program()));
  EXPECT_FALSE(requested("GET /files/student-6.zip"));
}

TEST_F(updater_test, an_update_program_that_cannot_be_put_in_place_stops_the_update) {
  Configure config;
  // A folder where the program belongs: nothing can be renamed over it.
  fs::create_directories(program() + "/in-the-way");
  serve(update_scenario());
  {
    updater u(programs_.path(), config);
    std::string record;
    ASSERT_TRUE(u.check_version(record));
    ASSERT_TRUE(wait_for_line("updater 复制失败"));
  }
  EXPECT_TRUE(fs::is_directory(program() + "/in-the-way"));
  // The one entry is the folder in the way; a copy left behind after the failed rename would make
  // it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(programs_.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(config.get_version(), u"");
  EXPECT_FALSE(requested("GET /files/student-6.zip"));
}

TEST_F(updater_test, the_hand_over_starts_the_update_program_with_the_record_as_one_word) {
  Configure config;
  // This program is served, not installed: the updater has to download it and put it in place
  // before the hand-over can start it.
  write_program(files_.path() + "/updater", k_reports_hand_over);
  test_support::write_file(files_.path() + "/student-6.zip", "package");
  auto s = update_scenario();
  s.files_folder = files_.path();
  // Texts a shell would act on must reach the program as they are.
  s.version["versionname"] = "6.0 $(touch " + programs_.path() + "/pwned); `id` 'a' \"b\" & | >x";
  serve(s);
  updater u(programs_.path(), config);
  std::string record;
  ASSERT_TRUE(u.check_version(record));
  ASSERT_TRUE(test_support::wait_until([&] { return u.ready(); }, 20s));
  ASSERT_TRUE(u.hand_over(record));
  const std::string args = program() + ".args";
  // The size is awaited, not just the file, because the script may still be writing it; the 2
  // extra bytes are the "-i" before the record.
  ASSERT_TRUE(test_support::wait_until([&] { return test_support::read_file(args).size() == record.size() + 2; }));
  EXPECT_EQ(test_support::read_file(args), "-i" + record);
  // A shell that interpreted the version name would have run the touch and created this file.
  EXPECT_FALSE(fs::exists(programs_.path() + "/pwned"));
}

// A school's machines in code page 936: the record arrives here in GBK, the
// update program reads its argument as UTF-8, and both must name the package alike.
TEST_F(updater_test, under_code_page_936_the_record_and_the_package_name_reach_the_update_program_whole) {
  // Replaces the UTF-8 setting from SetUp and must come before the requests, whose texts are
  // converted by the code page in force.
  code_page::set_ansi(code_page::k_gbk);
  Configure config;
  write_program(files_.path() + "/updater", k_reports_hand_over);
  const std::string name = "学生端-6.zip";
  // The address goes out in the client's code page, so the server finds it under those bytes.
  test_support::write_file(files_.path() + "/" + utf8_to_ansi(name), "package");
  auto s = update_scenario();
  s.files_folder = files_.path();
  s.version["versionname"] = "新版本";
  s.version["downloadurl"] = "{base}/files/" + name;
  serve(s);
  updater u(programs_.path(), config);
  std::string record;
  ASSERT_TRUE(u.check_version(record));
  ASSERT_TRUE(test_support::wait_until([&] { return u.ready(); }, 20s));
  EXPECT_NE(record.find(utf8_to_ansi("新版本")), std::string::npos);
  // The served file is found under GBK bytes, but on disk the package has its UTF-8 name.
  EXPECT_EQ(test_support::read_file(u.update_folder() + name), "package");

  ASSERT_TRUE(u.hand_over(record));
  const std::string args = program() + ".args";
  // The record is longer in UTF-8, where each character of "新版本" takes 3 bytes instead of 2, so
  // the awaited size has to come from the converted text.
  const std::string utf8_record = ansi_to_utf8(record);
  ASSERT_TRUE(test_support::wait_until([&] { return test_support::read_file(args).size() == utf8_record.size() + 2; }));
  // Not const, because argv below needs a writable pointer into it.
  std::string word = test_support::read_file(args);
  EXPECT_EQ(word, "-i" + utf8_record);

  // What the update program makes of that word at its start.
  char program_name[] = "updater";
  char* argv[] = {program_name, word.data(), nullptr};
  // substr(2) drops the "-i" and leaves the bare record, now read the way the update program reads
  // it.
  const std::optional<update_record> handed = read_update_record(wide_to_utf8(command_line_text(2, argv).substr(2)));
  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ(handed->version_name, "新版本");
  // Both programs work out the package's path by themselves; if they disagreed, the update program
  // would look for a file that the client never saved.
  EXPECT_EQ(update_package_path(u.update_folder(), handed->download_url), u.update_folder() + name);
}

TEST_F(updater_test, closing_while_the_package_downloads_hands_nothing_over_and_cancels_within_a_second) {
  Configure config;
  // The order of the two parts matters: the second exits at once unless it was given "-v", so
  // placed first it would keep a hand-over from ever being reported.
  write_program(program(), std::string(k_reports_hand_over) + records_version("4"));
  test_support::gate held;
  test_support::http_test_server slow([&](httplib::Server& server) {
    server.Get("/student-6.zip", [&](const httplib::Request&, httplib::Response& res) {
      test_support::answer_then_hold(res, 1 << 20, 1000, held);
    });
  });
  auto s = update_scenario();
  // Equal to the recorded 4, so the update program is not fetched and the package download starts
  // straight away.
  s.version["updaterversion"] = "4";
  s.version["downloadurl"] = slow.url("/student-6.zip");
  serve(s);
  auto u = std::make_unique<updater>(programs_.path(), config);
  std::string record;
  ASSERT_TRUE(u->check_version(record));
  // The download must have reached the server before closing, or there would be nothing to
  // interrupt.
  ASSERT_TRUE(test_support::wait_until([&] { return held.entered.load(); }));
  EXPECT_FALSE(u->ready());
  EXPECT_FALSE(u->hand_over(record));

  // Destroyed on another thread so that a close that hangs becomes a failed wait after 10 s and
  // does not block the test.
  auto closed = std::async(std::launch::async, [&] { u.reset(); });
  const bool returned = closed.wait_for(10s) == std::future_status::ready;
  // Opened before the ASSERT: leaving the test destroys the future of std::async, which waits for
  // its thread, and a stuck close could then never end.
  held.release();
  ASSERT_TRUE(returned);
  EXPECT_TRUE(log_.has_line("程序关闭下载中断"));
  EXPECT_FALSE(log_.has_line("下载更新包成功"));
  EXPECT_FALSE(fs::exists(program() + ".args"));
  // Neither the package nor a part of it is left behind.
  for (const auto& entry : fs::directory_iterator(appdata_path() + "/lumo/Student/update")) {
    ADD_FAILURE() << entry.path();
  }
}

TEST_F(updater_test, records_it_cannot_use_change_nothing) {
  Configure config;
  // These records go straight into SetURL without a web request. Unreadable text and a status
  // other than zero stop there, and "00" is not taken for "0". With a good status, members of the
  // wrong type count as version 0, which is above neither the recorded 0 nor the client's 5, so
  // nothing starts.
  struct row {
    const char* what;
    std::string record;
    std::vector<std::string> lines;
  } rows[] = {
      {"not JSON", "<html>502</html>", {"updater::SetURL 解析失败"}},
      {"empty", "", {"updater::SetURL 解析失败"}},
      {"nested too deep", std::string(5000, '[') + std::string(5000, ']'), {"updater::SetURL 解析失败"}},
      {"megabytes of it", std::string(1 << 20, 'x'), {"updater::SetURL 解析失败"}},
      {"refused", R"({"statusCode":1,"msg":"用户名或密码错误"})", {"statusCode error用户名或密码错误"}},
      {"status as other text", R"({"statusCode":"00","msg":7})", {"statusCode error7"}},
      {"not an object", "[0]", {"statusCode error"}},
      {"data not an object", R"({"statusCode":"0","data":[5,6]})", {"updater版本对比0  0", "客户端版本对比0  5"}},
      {"members of the wrong shape",
       R"({"statusCode":0,"data":{"updaterversion":{"v":9},"lastversion":[9],"downloadurl":9}})",
       {"updater版本对比0  0", "客户端版本对比0  5"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    log_.clear();
    updater u(programs_.path(), config);
    u.SetURL(r.record);
    for (const auto& line : r.lines) EXPECT_TRUE(log_.has_line(line)) << line;
    // The log keeps only the start of a long record.
    for (const auto& text : log_.texts()) EXPECT_LE(text.size(), 4200u);
    EXPECT_EQ(u.last_download_address(), "");
  }
}

// A package's installation (or any the pupil cannot write) is left to the
// package manager: nothing is asked, downloaded, replaced or handed over.
TEST_F(updater_test, an_installation_this_user_does_not_own_is_not_updated) {
  // Root ignores permission bits and may own any folder, so some rows need another set-up or are
  // skipped when the tests run as root.
  const bool root = ::geteuid() == 0;
  struct row {
    const char* what;
    // The installation folder, made from a fresh one; empty: not for this user.
    std::function<std::string(const std::string&)> make;
  } rows[] = {
      {"package marker", [](const std::string& d) {
         test_support::write_file(d + "/packaged", "");
         return d;
       }},
      // Root may write anywhere: ownership still tells a shared installation.
      {"another user's folder", [root](const std::string& d) {
         // The root folder belongs to root, which makes it another user's folder for anyone else;
         // giving a folder away, as below, needs root.
         if (!root) return std::string("/");
         EXPECT_EQ(::chown(d.c_str(), 65534, 65534), 0);
         return d;
       }},
      {"no folder", [](const std::string& d) { return d + "/missing"; }},
      // Permission bits do not stop root (the marker and ownership rows cover it): skipped then.
      {"read-only folder", [root](const std::string& d) {
         if (root) return std::string();
         ::chmod(d.c_str(), 0555);
         return d;
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    test_support::temp_dir install;
    // Would leave an .args file if it were started for a hand-over, so the missing file further
    // down shows that it was not.
    write_program(install.path() + "/updater", k_reports_hand_over);
    const std::string folder = r.make(install.path());
    if (folder.empty()) continue;
    Configure config;
    serve(update_scenario());
    log_.clear();
    {
      updater u(folder, config);
      EXPECT_FALSE(u.updates_itself());
      // A known text, to show that a refused check leaves the caller's record untouched.
      std::string record = "kept";
      EXPECT_FALSE(u.check_version(record));
      EXPECT_EQ(record, "kept");
      EXPECT_TRUE(log_.has_line_starting("updates come from the package manager")) << r.what;
      // Even a record that offers everything starts nothing.
      const std::string offer = R"({"statusCode":0,"data":{"updaterversion":"9","updaterdownloadurl":")" +
                                sim_->base_url() + R"(/files/updater","lastversion":"9","downloadurl":")" +
                                sim_->base_url() + R"(/files/student-6.zip"}})";
      // Goes round check_version, which has already refused: both versions are 9, above what is
      // there, so only the ownership rule can stop them.
      u.SetURL(offer);
      EXPECT_EQ(u.last_download_address(), "");
      EXPECT_FALSE(u.hand_over(offer));
    }
    ::chmod(install.path().c_str(), 0755);
    // Not even the version request was sent; the refusal comes before any contact with the
    // service.
    EXPECT_TRUE(sim_->requests().empty());
    EXPECT_FALSE(log_.has_line("updater::SetURL"));
    EXPECT_FALSE(fs::exists(install.path() + "/updater.args"));
    EXPECT_EQ(config.get_version(), u"");
  }
}

TEST_F(updater_test, a_failed_version_request_is_an_error_and_nothing_more) {
  Configure config;
  // No update program: an attempt to start its version report is logged at
  // once, where a started one might run only after the test has looked.

  // A port nobody listens on: take a free one and let it go.
  int port = 0;
  {
    test_support::http_test_server gone([](httplib::Server&) {});
    port = gone.port();
  }
  // Succeeds with nobody listening, so it does not prove that the service is reachable; the
  // failure appears only in check_version.
  ASSERT_TRUE(web_service_client().connect("127.0.0.1", static_cast<std::uint16_t>(port)));
  updater u(programs_.path(), config);
  std::string record = "kept";
  EXPECT_FALSE(u.check_version(record));
  EXPECT_EQ(record, "kept");
  EXPECT_TRUE(log_.has_line_starting("版本信息失败", google::GLOG_ERROR));
  EXPECT_FALSE(log_.has_line("updater::SetURL"));
  EXPECT_FALSE(log_.has_line_starting("无法启动"));
  EXPECT_EQ(u.last_download_address(), "");
}

TEST_F(updater_test, a_finished_download_is_the_update_program_only_when_it_is_the_one_started) {
  write_program(files_.path() + "/updater.zip", "exit 0\n");
  test_support::write_file(files_.path() + "/updater-6.zip", "package");
  // File names are chosen to mislead. In the first row 5 is above 0, so "updater.zip" is installed
  // as the program, while the client's version is current and nothing becomes ready. In the
  // second, 0 starts no program download, and "updater-6.zip" is kept as the package and never
  // installed.
  struct row {
    const char* what;
    const char* updater_version;  // offered; nothing is recorded
    const char* updater_file;
    const char* package_file;
    bool installed;
    bool ready;
  } rows[] = {
      {"update program named .zip", "5", "updater.zip", "none.zip", true, false},
      {"package named updater", "0", "updater.zip", "updater-6.zip", false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    test_support::temp_appdata appdata;
    test_support::temp_dir programs;
    Configure config;
    auto s = update_scenario();
    s.files_folder = files_.path();
    s.version["updaterversion"] = r.updater_version;
    s.version["updaterdownloadurl"] = std::string("{base}/files/") + r.updater_file;
    s.version["updaterchecksum"] = std::string("{md5:") + r.updater_file + "}";
    // "5" equals the client's own version and ends the first row after the program, so none.zip is
    // not requested; "6" makes the second row fetch its package.
    s.version["lastversion"] = r.installed ? "5" : "6";
    s.version["downloadurl"] = std::string("{base}/files/") + r.package_file;
    serve(s);
    log_.clear();
    {
      updater u(programs.path(), config);
      std::string record;
      ASSERT_TRUE(u.check_version(record));
      // Waits for the last line of each row's own path, after which the ready flag has its final
      // value.
      ASSERT_TRUE(wait_for_line(r.installed ? "客户端版本对比5  5" : "下载更新包成功"));
      EXPECT_EQ(u.ready(), r.ready);
    }
    EXPECT_EQ(fs::exists(programs.path() + "/updater"), r.installed);
  }

  // An address that merely names the update program, which this object did
  // not start, is neither: the ready flag is cleared.
  Configure config;
  test_support::write_file(files_.path() + "/student-6.zip", "package");
  auto s = update_scenario();
  s.files_folder = files_.path();
  s.version["updaterversion"] = "0";
  serve(s);
  log_.clear();
  updater u(programs_.path(), config);
  std::string record;
  ASSERT_TRUE(u.check_version(record));
  ASSERT_TRUE(test_support::wait_until([&] { return u.ready(); }, 20s));
  u.OnProgress(0, 0, BINDSTATUS_DOWNLOADINGDATA, u"http://127.0.0.1:9/updater.exe");
  // A progress report for a foreign address changes nothing; only its end, reported next, clears
  // the flag.
  EXPECT_TRUE(u.ready());
  u.OnProgress(0, 0, BINDSTATUS_ENDDOWNLOADDATA, u"http://127.0.0.1:9/updater.exe");
  // Waited for because the flag need not change before OnProgress returns.
  EXPECT_TRUE(test_support::wait_until([&] { return !u.ready(); }));
  EXPECT_FALSE(log_.has_line("updater 下载成功"));
  EXPECT_FALSE(fs::exists(program()));
}

TEST_F(updater_test, an_address_without_a_file_name_downloads_nothing) {
  Configure config;
  // Each would name the update folder itself or its parent.
  const std::string addresses[] = {"", "http://127.0.0.1:9/", "http://127.0.0.1:9/files/.",
                                   "http://127.0.0.1:9/files/..", "http://127.0.0.1:9/files\\.."};
  // Selects which of the two addresses is tried first: "9" is above the recorded 0 and leads to
  // the update program, while "0" leaves only the package, whose 99 is above 5.
  for (const bool program : {true, false}) {
    for (const auto& address : addresses) {
      SCOPED_TRACE((program ? "update program " : "package ") + address);
      Json::Value data(Json::objectValue);
      data["updaterversion"] = program ? "9" : "0";
      data["updaterdownloadurl"] = address;
      data["lastversion"] = "99";
      data["downloadurl"] = address;
      Json::Value answer(Json::objectValue);
      answer["statusCode"] = 0;
      answer["data"] = data;
      log_.clear();
      {
        updater u(programs_.path(), config);
        u.SetURL(Json::FastWriter().write(answer));
        EXPECT_TRUE(log_.has_line("下载地址没有文件名: " + address));
        EXPECT_EQ(u.last_download_address(), "");
      }
      EXPECT_TRUE(fs::is_empty(appdata_path() + "/lumo/Student/update"));
      // The same decision without the updater around it: 0 is the recorded program version, 5 the
      // client's own, "/u/" the folder. An empty path means that there is nothing to download.
      EXPECT_EQ(next_download(data, 0, 5, "/u/").path, "");
    }
  }
  // A plain name still goes below the folder.
  Json::Value data(Json::objectValue);
  data["lastversion"] = "6";
  data["downloadurl"] = "http://127.0.0.1:9/files/..student-6.zip";
  // The missing updaterversion counts as 0, so the package is chosen, 6 being above 5. Its name
  // begins with two dots but is not the parent folder, so it is accepted.
  const update_download d = next_download(data, 0, 5, "/u/");
  EXPECT_EQ(d.what, update_download::kind::package);
  EXPECT_EQ(d.path, "/u/..student-6.zip");
}

TEST(version_number, reads_leading_decimal_digits) {
  // Reading takes leading blanks, one sign and then digits, and stops at the first other
  // character: "4.9" gives 4, "0x10" gives 0 and "--1" gives 0 because a second sign is no digit.
  // Numbers that do not fit end at the nearest limit and do not wrap round, so a huge offered
  // version still compares as the higher one.
  struct row {
    const char* text;
    long long value;
  } rows[] = {
      {"5", 5},   {"+7", 7},   {"-3", -3},   {" 12abc", 12}, {"abc", 0},   {"", 0},      {"0x10", 0},
      {"4.9", 4}, {"--1", 0},  {"007", 7},   {"99999999999999999999", LLONG_MAX},
      {"-99999999999999999999", LLONG_MIN},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(version_number(r.text), r.value);
  }
}

}  // namespace
