// Start-up of the client: folders, host choice, the window loop, and the real
// program refusing a second copy.
#include "student/ui/student_app.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QTimer>
#include <QWidget>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <vector>

#include "common/UtilsEx.h"
#include "platform/toolkit/UIlib.h"
#include "student/startup_values.h"
#include "student/ui/running_client.h"
#include "tests/support/child_process.h"
#include "tests/support/owner_window.h"
#include "tests/support/qt_test_main.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace {

using test_support::wait_until;
namespace fs = std::filesystem;


// LUMO_BIN_DIR wins when it is set; otherwise the student program is looked for in the folder
// module_folder() gives.
std::string bin_dir() {
  const char* d = std::getenv("LUMO_BIN_DIR");
  return d ? d : module_folder();
}

// Starts the real `student` program with its own data and runtime folders.
class student_process {
 public:
  // An empty `appdata` leaves APPDATA and HOME unset; `extra` adds to the environment.
  student_process(const std::string& appdata, const std::string& runtime, std::vector<std::string> extra = {}) {
    // The child gets exactly this list and does not inherit the test's environment, so variables
    // set with setenv in other tests cannot reach it. PATH is the one value copied over, and only
    // when it is set.
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime, "QT_QPA_PLATFORM=offscreen",
                                    "LUMO_WEB_HOST=127.0.0.1", "LUMO_WEB_PORT=9"};
    env.insert(env.end(), extra.begin(), extra.end());
    if (!appdata.empty()) {
      env.push_back("APPDATA=" + appdata);
      env.push_back("HOME=" + appdata);
    }
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    std::vector<char*> envp;
    // The pointers lead into the strings of env, so env must not grow or change after this loop.
    // The closing nullptr marks the end of the list for posix_spawn.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = bin_dir() + "/student";
    char* argv[] = {program.data(), nullptr};
    // posix_spawn returns an error number and may leave pid_ undefined when it fails, so pid_ goes
    // back to -1. The tests check for that with ASSERT_GT, and the destructor then has nothing to
    // kill.
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
  }
  // Kills only a child whose end has not been collected yet. Once exit_code_ is set, waitpid has
  // released the pid and the system may have given it to another process. The waitpid after
  // SIGKILL keeps a zombie from staying behind.
  ~student_process() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

  // The exit code once the process has ended within the deadline.
  std::optional<int> wait_exit(std::chrono::seconds deadline) {
    // With WNOHANG, waitpid returns 0 while the child runs, so exit_code_ stays empty and the
    // polling goes on. A child ended by a signal has no exit status and is stored as -1. The value
    // is kept, so a later call returns the same code although the child can be collected only
    // once.
    wait_until([&] {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return exit_code_.has_value();
    }, deadline);
    return exit_code_;
  }

  // Leaves exit_code_ empty if the child ignores SIGTERM for 30 seconds; the destructor then ends
  // it with SIGKILL.
  void terminate() {
    ::kill(pid_, SIGTERM);
    wait_exit(std::chrono::seconds(30));
  }

 private:
  pid_t pid_ = -1;
  // Empty as long as the end of the child has not been collected; the destructor decides by it
  // whether to kill.
  std::optional<int> exit_code_;
};

// Finds the logs of one process by the ".<pid>" at the end of their names. For pid 4321 the
// comparison starts 4 + 1 characters before the end, so "x.4321" matches, while "x.14321" does not
// because the dot is part of it. The size check before it keeps that start from dropping below
// zero.
std::vector<std::string> log_files_of(const std::string& folder, pid_t pid) {
  std::vector<std::string> out;
  // With an error code the iterator does not throw when the folder is not there yet; the loop is
  // skipped and the result is empty. Callers poll this way before the client has made its folder.
  std::error_code ec;
  for (auto& e : fs::directory_iterator(folder, ec)) {
    std::string name = e.path().filename().string();
    if (name.size() > std::to_string(pid).size() &&
        name.compare(name.size() - std::to_string(pid).size() - 1, std::string::npos, "." + std::to_string(pid)) == 0) {
      out.push_back(e.path().string());
    }
  }
  return out;
}

}  // namespace

// Calls student_command_line in this process with string streams in place of the standard ones.
// The last two rows show which complaint wins: two known options are one too many, but an unknown
// one among them is named first.
TEST(student_app, command_line_options_answer_or_refuse) {
  struct row {
    std::vector<std::string> args;
    // No value stands for a command line with nothing to answer: no code is returned and neither
    // stream is written to.
    std::optional<int> code;
    const char* out;  // in standard output
    const char* err;  // in standard error
  } rows[] = {
      {{}, std::nullopt, "", ""},
      {{"--version"}, 0, "lumo-student 5\n", ""},
      {{"--help"}, 0, "Usage: lumo-student", ""},
      {{"-h"}, 0, "/etc/lumo/student.conf", ""},
      {{"--verbose"}, 2, "", "unknown option '--verbose'"},
      {{"lesson"}, 2, "", "unexpected argument 'lesson'"},
      {{"--version", "--help"}, 2, "", "takes at most one option"},
      {{"--version", "-x"}, 2, "", "unknown option '-x'"},
  };
  ::unsetenv("LUMO_CLIENT_VERSION");
  ::unsetenv("LUMO_SYSTEM_CONFIG");
  for (const row& r : rows) {
    SCOPED_TRACE(r.args.empty() ? "no arguments" : r.args.front());
    std::vector<std::string> words = {"lumo-student"};
    words.insert(words.end(), r.args.begin(), r.args.end());
    std::vector<char*> argv;
    // All words are in place before their addresses are taken, since a growing vector would move
    // them. The nullptr ends the array as in main and is not counted in the argc passed below.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::ostringstream out, err;
    EXPECT_EQ(student_command_line(static_cast<int>(words.size()), argv.data(), out, err), r.code);
    // An empty expected text is found in anything, so these two searches say nothing for such
    // rows. The checks by code below are the ones that demand an empty stream.
    EXPECT_NE(out.str().find(r.out), std::string::npos) << out.str();
    EXPECT_NE(err.str().find(r.err), std::string::npos) << err.str();
    if (r.code == 0) {
      EXPECT_EQ(err.str(), "");
    }
    // A refusal prints the usage along with the complaint, all of it to standard error.
    if (r.code == 2) {
      EXPECT_EQ(out.str(), "");
      EXPECT_NE(err.str().find("Usage: lumo-student"), std::string::npos);
    }
    if (!r.code) {
      EXPECT_EQ(out.str() + err.str(), "");
    }
  }
}

TEST(student_app, the_real_program_answers_without_a_display_and_makes_nothing) {
  test_support::temp_appdata appdata;
  // Copied into a string, because the pointer from getenv need not stay valid once setenv has
  // replaced the value.
  const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  ::setenv("HOME", appdata.path().c_str(), 1);
  // Neither a display nor the offscreen platform: a window would abort.
  std::string platform = std::getenv("QT_QPA_PLATFORM") != nullptr ? std::getenv("QT_QPA_PLATFORM") : "";
  ::unsetenv("QT_QPA_PLATFORM");
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  struct row {
    std::vector<std::string> args;
    int code;
    const char* output;
  } rows[] = {
      {{"--version"}, 0, "lumo-student 5\n"},
      {{"--help"}, 0, "Usage: lumo-student [--version | --help]"},
      {{"--no-such-option"}, 2, "unknown option '--no-such-option'"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.args.front());
    test_support::child_process program("student", r.args);
    ASSERT_GT(program.pid(), 0);
    const std::string output = program.read_all(std::chrono::seconds(30));
    EXPECT_EQ(program.wait(), r.code);
    EXPECT_NE(output.find(r.output), std::string::npos) << output;
  }
  // Later tests run in this same process, so the old values are put back. One that was empty
  // counts as not set.
  if (!platform.empty()) ::setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
  if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
  // This folder was HOME during all three runs, so a folder, log or settings file made there by
  // any of them would be found here.
  EXPECT_TRUE(fs::is_empty(appdata.path()));
}

TEST(student_app, with_no_display_at_all_the_program_says_so_logs_it_and_ends_with_1) {
  test_support::temp_appdata appdata;
  // A runtime folder of its own: no other client's single-instance lock.
  test_support::temp_dir runtime;
  ::chmod(runtime.path().c_str(), 0700);
  const char* old_runtime = std::getenv("XDG_RUNTIME_DIR");
  // The old value has to be copied before setenv replaces it; an empty copy leads to unsetenv
  // further down.
  const std::string runtime_before = old_runtime != nullptr ? old_runtime : "";
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  const std::string platform = std::getenv("QT_QPA_PLATFORM") != nullptr ? std::getenv("QT_QPA_PLATFORM") : "";
  ::unsetenv("QT_QPA_PLATFORM");
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  std::string output;
  // Kept outside the block because the log is looked up by this pid after the process object is
  // gone.
  pid_t pid = -1;
  int code = -1;
  {
    test_support::child_process program("student", {});
    ASSERT_GT(program.pid(), 0);
    pid = program.pid();
    output = program.read_all(std::chrono::seconds(30));
    code = program.wait();
  }
  if (!platform.empty()) ::setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
  if (runtime_before.empty()) {
    ::unsetenv("XDG_RUNTIME_DIR");
  } else {
    ::setenv("XDG_RUNTIME_DIR", runtime_before.c_str(), 1);
  }
  // Not Qt's abort (134): one line in words.
  EXPECT_EQ(code, 1);
  // Equality and not a search: one more line of output, for instance Qt's own message about its
  // platform plugin, would fail the test.
  EXPECT_EQ(output, "lumo-student: no display: set DISPLAY or WAYLAND_DISPLAY\n");
  const std::string folder = appdata.path() + "/lumo/Student/log";
  // Words on the terminal are not enough, so the same message must also be in a log file that
  // carries this process's pid.
  bool logged = false;
  for (auto& f : log_files_of(folder, pid)) {
    if (test_support::read_file(f).find("no display: set DISPLAY or WAYLAND_DISPLAY") != std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

TEST(student_app, the_desktop_knows_the_client_by_its_entry_and_icon) {
  set_application_identity("lumo-student", LUMO_APP_ID);
  // The window class (X11) the desktop entry's StartupWMClass names, and the
  // application id (Wayland) that is the entry's own file name.
  EXPECT_EQ(QCoreApplication::applicationName(), "lumo-student");
  EXPECT_EQ(QGuiApplication::desktopFileName(), "example.fenmorik_class.lumo_student");
  // The panel's size at once, the large ones from the event loop a little later.
  EXPECT_TRUE(QGuiApplication::windowIcon().availableSizes().contains(QSize(48, 48)));
  QWidget window;
  // The window sets no icon of its own, so what it reports comes from the application's icon.
  EXPECT_FALSE(window.windowIcon().isNull());
  const auto has_all = [] {
    const QList<QSize> sizes = QGuiApplication::windowIcon().availableSizes();
    for (int size : {48, 128, 256}) {
      if (!sizes.contains(QSize(size, size))) return false;
    }
    return true;
  };
  // Events are processed between the checks; without that the larger sizes, which the event loop
  // adds, would never appear and the wait would run out.
  EXPECT_TRUE(test_support::wait_until(has_all, std::chrono::seconds(10), [] { QCoreApplication::processEvents(); }));
}

// False as well when there is no log yet, which lets callers poll it from the moment the client is
// started.
bool log_has(const std::string& folder, pid_t pid, const std::string& text) {
  for (auto& f : log_files_of(folder, pid)) {
    if (test_support::read_file(f).find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(student_app, a_second_client_shows_the_running_one_and_ends_at_once_with_0_writing_nothing) {
  test_support::temp_dir appdata, runtime;
  ::chmod(runtime.path().c_str(), 0700);
  std::string log_folder = appdata.path() + "/lumo/Student/log";
  // Both clients get the same two folders. The shared runtime folder is what makes the second one
  // meet the first one's lock.
  student_process first(appdata.path(), runtime.path());
  ASSERT_GT(first.pid(), 0);
  // The first copy holds the lock once it has started logging.
  ASSERT_TRUE(wait_until([&] {
    for (auto& f : log_files_of(log_folder, first.pid())) {
      if (test_support::read_file(f).find("学生端开始") != std::string::npos) return true;
    }
    return false;
  }, std::chrono::seconds(60)));
  // It answers a second start once its listener is up, after its application object.
  ASSERT_TRUE(wait_until([&] { return fs::is_socket(runtime.path() + "/lumo/Fenmorik.show"); },
                         std::chrono::seconds(60)));

  student_process second(appdata.path(), runtime.path());
  ASSERT_GT(second.pid(), 0);
  EXPECT_EQ(second.wait_exit(std::chrono::seconds(60)), 0);
  // Log names end in the pid, so an empty list shows that the second copy left before it opened a
  // log of its own.
  EXPECT_TRUE(log_files_of(log_folder, second.pid()).empty());
  // The running client was asked to show its window, and did.
  EXPECT_TRUE(wait_until([&] { return log_has(log_folder, first.pid(), "客户端再次启动，显示窗口"); },
                         std::chrono::seconds(30)));
  // The first one still runs: its login window waits for the pupil.
  EXPECT_EQ(::kill(first.pid(), 0), 0);
  // Signal 0 also succeeds for a child that has ended but was not collected, so the line above
  // cannot tell alone. This one asks waitpid, which would report such an end.
  EXPECT_FALSE(first.wait_exit(std::chrono::seconds(0)).has_value());

  // The six data folders exist although nothing was written into some of them.
  for (const char* sub : {"", "/Configure", "/log", "/update", "/crashdump"}) {
    SCOPED_TRACE(sub);
    // The empty entry is lumo/Student itself, and its existence proves the parent lumo too, so
    // five entries cover six folders.
    EXPECT_TRUE(fs::is_directory(appdata.path() + "/lumo/Student" + sub));
  }
  first.terminate();
}

TEST(student_app, without_a_data_folder_start_up_logs_the_fallback) {
  test_support::temp_dir runtime;
  ::chmod(runtime.path().c_str(), 0700);
  // The fallback lies inside the runtime folder. The closing slash belongs to the text searched
  // for in the log.
  const std::string data = runtime.path() + "/lumo/appdata/";
  // The empty first argument leaves both APPDATA and HOME out of the child's environment, which is
  // the case under test.
  student_process client("", runtime.path());
  ASSERT_GT(client.pid(), 0);
  EXPECT_TRUE(wait_until([&] {
    for (auto& f : log_files_of(data + "lumo/Student/log", client.pid())) {
      if (test_support::read_file(f).find("runtime folder " + data) != std::string::npos) return true;
    }
    return false;
  }, std::chrono::seconds(60)));
  client.terminate();
}

TEST(student_app, without_a_chinese_font_start_up_warns_and_names_the_package) {
  test_support::temp_dir appdata, runtime, fonts;
  ::chmod(runtime.path().c_str(), 0700);
  // A font configuration with no fonts at all.
  test_support::write_file(fonts.path() + "/fonts.conf",
                           "<?xml version=\"1.0\"?><fontconfig><cachedir>" + fonts.path() + "</cachedir></fontconfig>");
  std::string log_folder = appdata.path() + "/lumo/Student/log";
  // Fontconfig reads this file in place of the system's configuration, so no font of the machine
  // is visible to the client. The cache folder named in it is also inside the temporary folder.
  student_process client(appdata.path(), runtime.path(), {"FONTCONFIG_FILE=" + fonts.path() + "/fonts.conf"});
  ASSERT_GT(client.pid(), 0);
  EXPECT_TRUE(wait_until([&] { return log_has(log_folder, client.pid(), "fonts-noto-cjk"); }, std::chrono::seconds(60)));
  // The first client has to be gone before the next starts, as both use one runtime folder and a
  // running copy would turn the second away.
  client.terminate();

  // With the machine's fonts nothing is said.
  student_process usual(appdata.path(), runtime.path());
  // The absence of a warning means nothing while the log is still empty, so the test first waits
  // for another line of the start-up.
  ASSERT_TRUE(wait_until([&] { return log_has(log_folder, usual.pid(), "login3"); }, std::chrono::seconds(60)));
  EXPECT_FALSE(log_has(log_folder, usual.pid(), "fonts-noto-cjk"));
  usual.terminate();
}

TEST(student_app, a_show_request_restores_and_raises_the_shown_window) {
  test_support::temp_dir runtime;
  std::string path = runtime.path() + "/show";
  // Nobody listens at this path yet, and the request reports that with false.
  EXPECT_FALSE(running_client::ask_to_show(path));
  running_client::listener listener;
  ASSERT_TRUE(listener.listen(path));
  test_support::owner_window window;
  window.host_widget()->showMinimized();
  ASSERT_TRUE(wait_until([&] { return window.host_widget()->isMinimized(); }, std::chrono::seconds(10),
                         [] { QCoreApplication::processEvents(); }));
  EXPECT_TRUE(running_client::ask_to_show(path));
  // Listener, window and request share this one thread, so events must be processed for the window
  // to come back. Not being minimized is not enough: the window must be active as well.
  EXPECT_TRUE(wait_until([&] { return !window.host_widget()->isMinimized() && window.host_widget()->isActiveWindow(); },
                         std::chrono::seconds(10), [] { QCoreApplication::processEvents(); }));
}

TEST(student_app, data_folders_are_made_under_appdata) {
  test_support::temp_appdata appdata;
  make_data_folders();
  for (const char* sub : {"lumo", "lumo/Student", "lumo/Student/Configure", "lumo/Student/log",
                          "lumo/Student/update", "lumo/Student/crashdump"}) {
    SCOPED_TRACE(sub);
    EXPECT_TRUE(fs::is_directory(appdata.path() + "/" + sub));
  }
}

TEST(student_app, the_marker_file_chooses_the_test_host) {
  ::setenv("LUMO_WEB_HOST", "127.0.0.9", 1);
  ::setenv("LUMO_WEB_TEST_HOST", "test.example.org", 1);
  test_support::temp_dir folder;
  // The choice is made anew at each call: the marker appears, disappears and returns as a folder,
  // and the answer follows each time. The marker is written empty, so its presence alone decides.
  EXPECT_EQ(choose_web_service_host(folder.path()), "127.0.0.9");
  test_support::write_file(folder.path() + "/fenmorik", "");
  EXPECT_EQ(choose_web_service_host(folder.path()), "test.example.org");
  fs::remove(folder.path() + "/fenmorik");
  EXPECT_EQ(choose_web_service_host(folder.path()), "127.0.0.9");
  // Something by that name that cannot be read as a file counts as absent.
  fs::create_directory(folder.path() + "/fenmorik");
  EXPECT_EQ(choose_web_service_host(folder.path()), "127.0.0.9");
  ::unsetenv("LUMO_WEB_HOST");
  ::unsetenv("LUMO_WEB_TEST_HOST");
}

TEST(student_app, closing_the_login_window_ends_the_loop_without_a_main_window) {
  test_support::temp_appdata appdata;
  // Set beforehand so that the check at the end shows the loop clearing it.
  startup_values::set_relogin(true);
  bool closed = false;
  // Whatever closes the login window other than a sign-in ends the program.
  std::function<void()> close_login = [&] {
    // The first tries may come before the login window exists or is visible; the function then
    // arms itself again 10 ms later. It captures itself by reference for this, so it must outlive
    // the loop.
    QWidget* w = window_widget(startup_values::notification_window());
    if (w && w->isVisible()) {
      w->close();
      closed = true;
    } else {
      QTimer::singleShot(10, close_login);
    }
  };
  // Queued before the loop starts, because run_window_loop returns only when everything is over.
  QTimer::singleShot(0, close_login);
  EXPECT_EQ(run_window_loop(), 0);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(startup_values::relogin());
  EXPECT_FALSE(IsWindow(startup_values::notification_window()));
}

int main(int argc, char** argv) { return test_support::run_toolkit_tests(argc, argv); }
