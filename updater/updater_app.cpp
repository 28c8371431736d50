// The update program's start-up: logging first, so every later step can report.
#include "updater/updater_app.h"

#include <glog/logging.h>

#include <QApplication>

#include <iostream>
#include <string_view>
#include <vector>

#include "common/Configure.h"
#include "common/UtilsEx.h"
#include "common/install_journal.h"
#include "common/logging.h"
#include "common/user_folders.h"
#include "platform/settings.h"
#include "platform/single_instance.h"
#include "platform/toolkit/UIlib.h"
#include "updater/ui_updater.h"
#include "updater/update_record.h"

namespace {

// The program name glog builds the log file names from.
const char* k_program_name = "updater";
// The named-mutex stand-in that keeps two updates from running at once.
const char* k_instance_name = "FenmorikUpdater";

void make_folders() {
  // The client normally made the upper levels; a first run before it must still find them.
  make_appdata_folder(u"lumo");
  make_appdata_folder(u"lumo\\Student");
  make_appdata_folder(u"lumo\\Student\\update");
  make_appdata_folder(u"lumo\\Student\\update\\Ad");
}

}  // namespace

std::optional<int> updater_info_option(int argc, char** argv, std::ostream& out) {
  if (argc != 2) return std::nullopt;
  const std::string_view arg = argv[1];
  if (arg == "--version") {
    out << "lumo-updater " << settings::updater_version() << "\n";
    return 0;
  }
  if (arg == "--help" || arg == "-h") {
    out << "Usage: updater -v | -i<version record> | --version | --help\n"
        << "\n"
        << "The classroom client's update program; the client starts it.\n"
        << "\n"
        << "  -v               record this program's version for the client and end\n"
        << "  -i<record>       show the update the version record describes and, when the\n"
        << "                   pupil agrees, install the package the client downloaded\n"
        << "  --version        print the version and exit\n"
        << "  -h, --help       print this help and exit\n"
        << "\n"
        << "Settings: cfg.xml in $XDG_CONFIG_HOME/lumo/ (~/.config/lumo/). Logs:\n"
        << "$XDG_STATE_HOME/lumo/log/ (~/.local/state/lumo/log/). With $APPDATA set, both\n"
        << "are in lumo/Student/ below it.\n";
    return 0;
  }
  return std::nullopt;
}

int run_update_window(const std::string& install_folder, const std::string& record) {
  auto* window = new ui_updater(install_folder);
  if (!window->Create(nullptr, u"ui_update", UI_WNDSTYLE_DIALOG, WS_EX_WINDOWEDGE, CW_USEDEFAULT, CW_USEDEFAULT,
                      CW_USEDEFAULT, CW_USEDEFAULT)) {
    LOG(INFO) << "更新窗口无法创建: " << window->last_error();
    window->OnFinalMessage(nullptr);
    return 0;
  }
  window->CenterWindow();
  window->ShowWindow(true, true);
  window->set_update_info(record);
  CPaintManagerUI::MessageLoop();
  return 0;
}

int updater_main(int argc, char** argv) {
  // Answered before anything is made or any display is needed.
  if (std::optional<int> code = updater_info_option(argc, argv, std::cout)) return *code;

  make_folders();
  // Settings and logs an earlier version kept in the data folder move first,
  // so this run logs and reads where the client does.
  const std::vector<std::string> moved = user_folders::move_old_layout();
  // The log folder path goes to the file system, which takes UTF-8 here.
  start_logging(k_program_name, wide_to_utf8(user_folders::make_log_folder()));
  LOG(INFO) << "updater start...";
  for (const std::string& line : moved) LOG(INFO) << line;
  if (std::string fallback = appdata_fallback(); !fallback.empty()) LOG(WARNING) << fallback;
  // An install cut off earlier is settled before anything else, whatever this run is for.
  install_journal::recover(module_folder());

  const std::u16string command_line = command_line_text(argc, argv);
  switch (mode_of(command_line)) {
    case updater_mode::version_report: {
      std::string version = settings::updater_version();
      Configure::instance()->set_version(ansi_to_wide(version));
      LOG(INFO) << "获取版本信息： " << version;
      break;
    }
    case updater_mode::update: {
      // The client hands the record over in UTF-8.
      std::string record = wide_to_utf8(command_line.substr(2));
      if (!read_update_record(record)) {
        LOG(INFO) << "json解析失败 程序退出" << record;
        break;
      }
      single_instance::result instance = single_instance::acquire(k_instance_name);
      if (instance == single_instance::result::held_elsewhere) {
        LOG(INFO) << "updater 已启动";
        break;
      }
      if (instance == single_instance::result::unavailable) {
        LOG(INFO) << "single-instance lock unavailable; a second update would not be refused";
      }
      const display_choice display = prepare_toolkit_application();
      if (!display.error.empty()) {
        std::cerr << "updater: " << display.error << "\n";
        LOG(WARNING) << display.error;
        stop_logging();
        return 1;
      }
      if (!display.note.empty()) LOG(INFO) << display.note;
      QApplication app(argc, argv);
      CPaintManagerUI::SetInstance(nullptr);
      set_application_identity("lumo-updater");
      run_update_window(module_folder(), record);
      CPaintManagerUI::Term();
      break;
    }
    case updater_mode::wrong_argument:
      LOG(INFO) << "参数错误  " << wide_to_utf8(command_line);
      break;
  }
  stop_logging();
  return 0;
}
