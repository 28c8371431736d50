// The client's start-up sequence and window loop.
#include "student/ui/student_app.h"

#include <glog/logging.h>

#include <QApplication>
#include <QFontDatabase>

#include <filesystem>
#include <fstream>

#include "common/UtilsEx.h"
#include "common/logging.h"
#include "common/system_report.h"
#include "platform/settings.h"
#include "platform/single_instance.h"
#include "platform/toolkit/UIlib.h"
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

}  // namespace

bool has_cjk_font() { return !QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty(); }

void make_data_folders() {
  make_appdata_folder(u"lumo");
  make_appdata_folder(u"lumo\\Student");
  make_appdata_folder(u"lumo\\Student\\Configure");
  make_appdata_folder(u"lumo\\Student\\log\\");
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
  make_data_folders();
  // The log folder path goes to the file system, which takes UTF-8 here.
  std::string log_folder = wide_to_utf8(make_appdata_folder(u"lumo\\Student\\log\\"));

  // A second client shows the running one's window and ends, before it writes anything.
  single_instance::result instance = single_instance::acquire(k_instance_name);
  if (instance == single_instance::result::held_elsewhere) {
    running_client::ask_to_show(running_client::request_path());
    return 0;
  }

  start_logging(k_program_name, log_folder);
  LOG(INFO) << "学生端开始";
  if (std::string fallback = appdata_fallback(); !fallback.empty()) LOG(WARNING) << fallback;
  if (instance == single_instance::result::unavailable) {
    LOG(WARNING) << "single-instance lock unavailable; a second client would not be refused";
  }
  write_system_report();
  // Where COM would start: our pen streamer stands in for the component the
  // pen driver registers, so the pen window can create it.
  register_pen_streamer();

  prepare_toolkit_application();
  QApplication app(argc, argv);
  CPaintManagerUI::SetInstance(nullptr);
  if (!has_cjk_font()) {
    LOG(WARNING) << "no Chinese font found: every text shows as boxes; install the package fonts-noto-cjk";
  }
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
