// One whole update as a school meets it: the simulator's version record offers
// a newer update program (the real one of this build) and a client package;
// the client's update check puts the program in place and downloads the
// package; the hand-over starts the real program with the record; the update
// window then verifies the package and unpacks it into a temporary installation.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/Configure.h"
#include "common/UtilsEx.h"
#include "common/file_md5.h"
#include "common/iHttpRequest.h"
#include "platform/toolkit/UIlib.h"
#include "platform/toolkit/control_widget.h"
#include "student/global_data.h"
#include "student/update/updater.h"
#include "tests/support/log_capture.h"
#include "tests/support/qt_test_main.h"
#include "tests/support/test_support.h"
#include "tests/updater/zip_builder.h"
#include "tools/classroom_sim/web_service.h"
#include "updater/updater_app.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

// The pid of a running process whose executable is `path`; 0 when none.
pid_t process_running(const std::string& path) {
  std::error_code ec;
  for (const auto& item : fs::directory_iterator("/proc", ec)) {
    const std::string name = item.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (fs::read_symlink(item.path() / "exe", ec) == fs::path(path)) return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

// Ends a child the test started if the test stops before it was reaped: the
// child holds the test's output open, and CTest would wait for it to its limit.
struct child_guard {
  pid_t pid = 0;
  ~child_guard() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// A process's arguments after its program name.
std::vector<std::string> arguments_of(pid_t pid) {
  const std::string raw = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  std::string current;
  for (char c : raw) {
    if (c == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

// The texts of the update program's INFO log lines, without glog's prefix.
std::vector<std::string> updater_log(const std::string& log_folder) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(log_folder, ec)) {
    const std::string name = item.path().filename().string();
    if (name.rfind("updater.", 0) != 0 || name.find(".INFO.") == std::string::npos) continue;
    std::istringstream in(read_file(item.path().string()));
    for (std::string line; std::getline(in, line);) {
      const auto end = line.find("] ");
      if (!line.empty() && line[0] == 'I' && end != std::string::npos) lines.push_back(line.substr(end + 2));
    }
  }
  return lines;
}

bool contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// Activates the visible control `name` of a top-level window once it exists.
void click_when_shown(const std::u16string& name, bool* clicked) {
  QTimer::singleShot(20, [name, clicked] {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (!top->isVisible()) continue;
      // control_widget has no meta-object of its own: findChildren<control_widget*> would take any widget.
      for (auto* child : top->findChildren<QWidget*>()) {
        auto* w = dynamic_cast<control_widget*>(child);
        if (w != nullptr && w->owner != nullptr && w->owner->GetName() == name && w->isVisible() && w->owner->IsEnabled()) {
          *clicked = true;
          w->owner->Activate();
          return;
        }
      }
    }
    click_when_shown(name, clicked);
  });
}

std::map<std::string, std::string> tree_of(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    files[fs::relative(item.path(), folder).string()] = item.is_directory() ? "<folder>" : read_file(item.path());
  }
  return files;
}

const std::string k_new_client = "#!/bin/sh\necho 'new client 6'\n";

}  // namespace

TEST(whole_update, from_the_version_record_to_the_unpacked_installation) {
  const std::string bin = env_or("LUMO_BIN_DIR", ".");
  const std::string source = env_or("LUMO_SOURCE_DIR", ".");
  test_support::temp_appdata appdata;
  test_support::temp_dir runtime, root;
  ::chmod(runtime.path().c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  // The real update program reports version 5, the one the record offers.
  ::setenv("LUMO_UPDATER_VERSION", "5", 1);
  global_data::instance()->set_account("13800000000", "e10adc3949ba59abbe56e057f20f883e");
  test_support::log_capture log;

  // The installation of version 5: an old update program that records its
  // version when asked, this build's skin, a running client and a pupil's file.
  const std::string install = root.path() + "/install";
  fs::create_directories(install);
  write_file(install + "/updater",
             "#!/bin/sh\n[ \"$1\" = \"-v\" ] || exit 0\n"
             "printf '<lumo>\\r\\n<login remember=\"0\" name=\"\" pwd=\"\"/>\\r\\n<updater version=\"4\"/>\\r\\n</lumo>\\r\\n'"
             " > \"$APPDATA/lumo/Student/Configure/cfg.xml\"\n");
  ::chmod((install + "/updater").c_str(), 0755);
  fs::copy(bin + "/skin", install + "/skin", fs::copy_options::recursive);
  write_file(install + "/version.txt", "5\n");
  write_file(install + "/notes.txt", "the pupil's own file");
  fs::copy_file("/bin/sleep", install + "/student");
  pid_t client = 0;
  child_guard client_guard;
  {
    char arg0[] = "student", arg1[] = "120";
    char* argv[] = {arg0, arg1, nullptr};
    ASSERT_EQ(posix_spawn(&client, (install + "/student").c_str(), nullptr, nullptr, argv, environ), 0);
    client_guard.pid = client;
  }
  ASSERT_TRUE(test_support::wait_until([&] { return process_running(install + "/student") == client; }));

  // What the web service serves: this build's update program and the package of version 6.
  const std::string files = root.path() + "/files";
  fs::create_directories(files);
  fs::copy_file(bin + "/updater", files + "/updater");
  fs::copy_file(source + "/tools/classroom_sim/files/avatar.png", files + "/whatsnew.png");
  ASSERT_TRUE(test_support::write_zip(files + "/student-6.zip", {{"student", k_new_client, 0755},
                                                                  {"version.txt", "6\n"},
                                                                  {"skin/", ""},
                                                                  {"skin/whatsnew.txt", "新版本 6"}}));
  std::string error;
  auto s = classroom_sim::load_scenario(source + "/tools/classroom_sim/scenario/update.json", &error);
  ASSERT_TRUE(s.has_value()) << error;
  s->files_folder = files;
  s->version["discription"] = Json::Value(Json::arrayValue);
  s->version["discription"][0]["pic"] = "{base}/files/whatsnew.png";
  classroom_sim::web_service sim(*s);
  ASSERT_TRUE(sim.start("127.0.0.1", 0));
  ASSERT_TRUE(web_service_client().connect("127.0.0.1", static_cast<std::uint16_t>(sim.port())));

  // The client's update check, as the main window runs it when it opens.
  const std::string update_folder = appdata.path() + "/lumo/Student/update";
  std::string record;
  pid_t handed_to = 0;
  child_guard handed_guard;
  {
    Configure config;
    updater check(install, config);
    ASSERT_TRUE(check.check_version(record));
    ASSERT_TRUE(test_support::wait_until([&] { return check.ready(); }, 30s));
    EXPECT_EQ(read_file(install + "/updater"), read_file(bin + "/updater"));
    struct stat st {};
    ASSERT_EQ(::stat((install + "/updater").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(config.get_version(), u"5");
    EXPECT_EQ(read_file(update_folder + "/student-6.zip"), read_file(files + "/student-6.zip"));

    // Closing the client with the package ready hands over to the new update program.
    ASSERT_TRUE(check.hand_over(record));
    ASSERT_TRUE(test_support::wait_until([&] { return (handed_to = process_running(install + "/updater")) != 0; }));
  }
  for (const char* line : {"updater版本对比5  4", "updater 下载成功", "updater 复制成功 准备对比应用版本号",
                           "客户端版本对比6  5", "下载更新包成功"}) {
    EXPECT_TRUE(log.has_line(line)) << line;
  }
  std::vector<std::string> requests;
  for (const auto& r : sim.requests()) requests.push_back(r.method + " " + r.path);
  EXPECT_EQ(requests, (std::vector<std::string>{"POST /cluster/getVersion", "GET /files/updater",
                                                "GET /files/student-6.zip"}));

  // The real program got the record as its one argument and opened its window with it.
  handed_guard.pid = handed_to;
  // Between exec switching the program and setting up its arguments, cmdline reads empty.
  std::vector<std::string> args;
  test_support::wait_until([&] { return !(args = arguments_of(handed_to)).empty(); });
  // The record travels in UTF-8, whatever the client's code page.
  ASSERT_EQ(args, std::vector<std::string>{"-i" + ansi_to_utf8(record)});
  const std::string log_folder = appdata.path() + "/lumo/Student/log";
  ASSERT_TRUE(test_support::wait_until([&] { return contains(updater_log(log_folder), "下载描述文件"); }, 30s));
  const auto started = updater_log(log_folder);
  EXPECT_TRUE(contains(started, "updater start..."));
  EXPECT_TRUE(contains(started, ansi_to_utf8(record)));
  // Nobody can click in that window; it is ended, and the same window is run
  // here with the command line it was given, where its button can be clicked.
  ::kill(handed_to, SIGKILL);
  ASSERT_EQ(::waitpid(handed_to, nullptr, 0), handed_to);
  handed_guard.pid = 0;
  EXPECT_EQ(read_file(install + "/version.txt"), "5\n");

  log.clear();
  bool clicked = false;
  click_when_shown(u"btnUpdate", &clicked);
  // A window that never closes itself would hold the test: it fails and ends the loop instead.
  bool ended = false;
  QTimer::singleShot(120000, [&ended] {
    if (ended) return;
    ADD_FAILURE() << "the update window did not close itself";
    QApplication::closeAllWindows();
    PostQuitMessage(0);
  });
  run_update_window(install, args[0].substr(2));
  ended = true;
  EXPECT_TRUE(clicked);

  // The package was verified, the old client ended, and the installation is version 6.
  EXPECT_TRUE(log.has_line("md5对比" + file_md5(utf8_to_wide(files + "/student-6.zip")) + "---" +
                           file_md5(utf8_to_wide(update_folder + "/student-6.zip"))));
  EXPECT_TRUE(log.has_line("解压进程 :源文件" + update_folder + "/student-6.zip" + "目标文件 " + install));
  EXPECT_TRUE(log.has_line("解压成功"));
  int status = 0;
  EXPECT_TRUE(test_support::wait_until([&] { return ::waitpid(client, &status, WNOHANG) == client; }));
  client_guard.pid = 0;
  auto after = tree_of(install);
  EXPECT_EQ(after["student"], k_new_client);
  EXPECT_EQ(after["version.txt"], "6\n");
  EXPECT_EQ(after["skin/whatsnew.txt"], "新版本 6");
  EXPECT_EQ(after["notes.txt"], "the pupil's own file");
  EXPECT_EQ(after["updater"], read_file(bin + "/updater"));
  EXPECT_EQ(after["skin/ui_updater.xml"], read_file(bin + "/skin/ui_updater.xml"));
  for (const auto& [name, content] : after) EXPECT_EQ(name.rfind(".update-", 0), std::string::npos) << name;
  ASSERT_TRUE(test_support::wait_until([&] { return process_running(install + "/student") == 0; }));

  web_service_client().connect("127.0.0.1", 9);
  ::unsetenv("LUMO_UPDATER_VERSION");
  ::unsetenv("XDG_RUNTIME_DIR");
}

int main(int argc, char** argv) { return test_support::run_toolkit_tests(argc, argv); }
