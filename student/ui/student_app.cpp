// The client's start-up sequence and window loop.
#include "student/ui/student_app.h"

#include <glog/logging.h>

#include <QApplication>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string_view>
#include <vector>

#include "common/UtilsEx.h"
#include "common/install_journal.h"
#include "common/logging.h"
#include "common/user_folders.h"
#include "common/system_report.h"
#include "platform/settings.h"
#include "platform/single_instance.h"
#include "platform/toolkit/UIlib.h"
#include "platform/toolkit/font_coverage.h"
#include "student/pen/pen_streamer.h"
#include "student/startup_values.h"
#include "student/ui/running_client.h"
#include "student/ui/ui_login.h"
#include "student/ui/ui_main.h"

namespace {

// The program name glog builds the log file names from.
const char* k_program_name = "Fenmorik学生端";
// The named-mutex stand-in that keeps a second client from starting.
const char* k_instance_name = "Fenmorik";
// Popup, visible, clipped, caption, system menu, minimise box.
constexpr DWORD k_main_window_style = 0x96CB0000u;
// The command, the desktop entry's name and the window class.
const char* k_command_name = "lumo-student";
// The font check waits for the first window: start-up does not need it.
constexpr int k_font_check_ms = 1000;

void print_usage(std::ostream& out) {
  out << "Usage: " << k_command_name << " [--version | --help]\n"
      << "\n"
      << "The classroom client: the pupil signs in, follows today's lessons and answers\n"
      << "the teacher's questions with the digital pen.\n"
      << "\n"
      << "  --version   print the version and exit\n"
      << "  -h, --help  print this help and exit\n"
      << "\n"
      << "Configuration: " << settings::system_config_path()
      << " ([network] web_host, web_port,\n"
      << "classroom_port, pen_socket); LUMO_SYSTEM_CONFIG names another file, and the\n"
      << "LUMO_WEB_HOST, LUMO_WEB_PORT, LUMO_CLASSROOM_PORT and LUMO_PEN_SOCKET variables\n"
      << "win over it.\n"
      << "Settings: cfg.xml in $XDG_CONFIG_HOME/lumo/ (~/.config/lumo/). Logs:\n"
      << "$XDG_STATE_HOME/lumo/log/ (~/.local/state/lumo/log/). With $APPDATA set, both\n"
      << "are in lumo/Student/ below it.\n";
}

}  // namespace

// "学生" (pupil), the first characters the login window shows.
bool has_cjk_font() { return font_covers_language("zh-cn", U"\u5B66\u751F"); }

std::optional<int> student_command_line(int argc, char** argv, std::ostream& out, std::ostream& err) {
  if (argc < 2) return std::nullopt;
  const std::string_view first = argv[1];
  if (argc == 2 && first == "--version") {
    out << k_command_name << " " << settings::client_version() << "\n";
    return 0;
  }
  if (argc == 2 && (first == "--help" || first == "-h")) {
    print_usage(out);
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--version" || arg == "--help" || arg == "-h") continue;
    err << k_command_name << ": " << (arg.substr(0, 1) == "-" ? "unknown option " : "unexpected argument ") << "'"
        << arg << "'\n";
    break;
  }
  if (argc > 2) err << k_command_name << ": takes at most one option\n";
  print_usage(err);
  return 2;
}

void load_and_log_system_config() {
  using state = settings::system_config_status::state;
  const settings::system_config_status status = settings::load_system_config();
  switch (status.result) {
    case state::loaded: {
      std::string values;
      for (const std::string& v : status.values) values += " " + v;
      LOG(INFO) << "system configuration " << status.path << ":" << (values.empty() ? " no values" : values);
      break;
    }
    case state::missing:
      LOG(INFO) << "no system configuration at " << status.path << "; built-in values";
      break;
    case state::unreadable:
      LOG(WARNING) << "system configuration " << status.path << " cannot be read (" << status.detail
                   << "); ignored, built-in values";
      break;
    case state::garbled:
      LOG(WARNING) << "system configuration " << status.path << " is garbled (" << status.detail
                   << "); ignored, built-in values";
      break;
  }
  for (const std::string& w : status.warnings) LOG(WARNING) << "system configuration " << status.path << ": " << w;
}

void make_data_folders() {
  make_appdata_folder(u"lumo");
  make_appdata_folder(u"lumo\\Student");
  user_folders::make_config_folder();
  user_folders::make_log_folder();
  make_appdata_folder(u"lumo\\Student\\update\\");
  make_appdata_folder(u"lumo\\Student\\crashdump\\");
}

std::string choose_web_service_host(const std::string& folder) {
  std::string path = join_path(folder, "fenmorik");
  std::ifstream marker(path);
  std::error_code ec;
  // A folder of that name opens here but cannot be read: it counts as absent.
  bool readable = marker.is_open() && std::filesystem::is_regular_file(path, ec);
  return readable ? settings::web_host_test() : settings::web_host_production();
}

int run_window_loop() {
  while (true) {
    startup_values::set_relogin(false);
    auto* login = new ui_login;
    if (!login->Create(nullptr, u"ui_login", UI_WNDSTYLE_DIALOG, 0)) {
      LOG(ERROR) << "登录窗口无法创建: " << login->last_error();
      // The window never existed, so it cannot delete itself.
      login->OnFinalMessage(nullptr);
      return 0;
    }
    login->CenterWindow();
    if (login->ShowModal() != IDOK) return 0;
    run_main_window();
    if (!startup_values::relogin()) return 0;
  }
}

void run_main_window() {
  auto* main = new ui_main;
  if (!main->Create(nullptr, u"ui_main", k_main_window_style, WS_EX_WINDOWEDGE)) {
    LOG(ERROR) << "主窗口无法创建: " << main->last_error();
    // The window never existed, so it cannot delete itself.
    main->OnFinalMessage(nullptr);
    return;
  }
  main->CenterWindow();
  main->ShowWindow(true);
  CPaintManagerUI::MessageLoop();
}

int student_main(int argc, char** argv) {
  // Answered before anything is made or any display is needed.
  if (std::optional<int> code = student_command_line(argc, argv, std::cout, std::cerr)) return *code;

  make_data_folders();

  // A second client shows the running one's window and ends, before it writes anything.
  single_instance::result instance = single_instance::acquire(k_instance_name);
  if (instance == single_instance::result::held_elsewhere) {
    running_client::ask_to_show(running_client::request_path());
    return 0;
  }

  // Settings and logs an earlier version kept in the data folder move first.
  const std::vector<std::string> moved = user_folders::move_old_layout();
  // The log folder path goes to the file system, which takes UTF-8 here.
  start_logging(k_program_name, wide_to_utf8(user_folders::make_log_folder()));
  LOG(INFO) << "学生端开始";
  for (const std::string& line : moved) LOG(INFO) << line;
  if (std::string fallback = appdata_fallback(); !fallback.empty()) LOG(WARNING) << fallback;
  // An update cut off earlier is settled before this installation's files are used.
  install_journal::recover(module_folder());
  if (instance == single_instance::result::unavailable) {
    LOG(WARNING) << "single-instance lock unavailable; a second client would not be refused";
  }
  write_system_report();
  load_and_log_system_config();
  // Where COM would start: our pen streamer stands in for the component the
  // pen driver registers, so the pen window can create it.
  register_pen_streamer();

  const display_choice display = prepare_toolkit_application();
  if (!display.error.empty()) {
    // A warning, so that the log's copy stays out of standard error.
    std::cerr << k_command_name << ": " << display.error << "\n";
    LOG(WARNING) << display.error;
    stop_logging();
    return 1;
  }
  if (!display.note.empty()) LOG(INFO) << display.note;
  QApplication app(argc, argv);
  CPaintManagerUI::SetInstance(nullptr);
  set_application_identity(k_command_name, LUMO_APP_ID);
  // Only a log line hangs on it: asked once the login window is up.
  QTimer::singleShot(k_font_check_ms, &app, [] {
    if (!has_cjk_font()) {
      LOG(WARNING) << "no Chinese font found: every text shows as boxes; install the package fonts-noto-cjk";
    }
  });
  running_client::listener show_requests;
  if (instance == single_instance::result::acquired && !show_requests.listen(running_client::request_path())) {
    LOG(WARNING) << "a second start cannot show this client's window: " << running_client::request_path();
  }

  std::string host = choose_web_service_host(module_folder());
  startup_values::set_web_service_host(host);

  int code = run_window_loop();
  CPaintManagerUI::Term();
  stop_logging();
  return code;
}
