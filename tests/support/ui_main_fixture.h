// The main window under test: the simulator (web service and classroom
// server) on loopback, the real pen_sim, and the window itself under the
// offscreen platform. Shared by the main window's tests.
#pragma once

#include "student/ui/ui_main.h"

#include <gtest/gtest.h>
#include <glog/logging.h>

#include <QApplication>
#include <QTest>
#include <QWidget>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "common/UtilsEx.h"
#include "common/iHttpRequest.h"
#include "common/logging.h"
#include "proto/mediaprotocol.pb.h"
#include "student/classroom_session.h"
#include "student/global_data.h"
#include "student/pen/PenWnd.h"
#include "student/pen/pen_streamer.h"
#include "student/startup_values.h"
#include "student/ui/text_measure.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/qt_test_main.h"
#include "tests/support/test_support.h"
#include "tools/classroom_sim/classroom_server.h"
#include "tools/classroom_sim/scenario.h"
#include "tools/classroom_sim/web_service.h"


namespace ui_main_support {


using test_support::wait_until;
using namespace std::chrono_literals;

constexpr std::int64_t k_uid = 1024;
inline const std::string k_digest_123456 = "e10adc3949ba59abbe56e057f20f883e";

inline std::string source_dir() {
  const char* d = std::getenv("LUMO_SOURCE_DIR");
  return d != nullptr ? d : ".";
}

inline void pump() { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); }

inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds deadline = 20s) {
  return wait_until(done, deadline, pump);
}

// A lesson of the scenario in room `room`.
inline std::string lesson_json(const std::string& name, int room) {
  return R"({"classId": 101, "className": "三年级二班", "roomId": )" + std::to_string(room) +
         R"(, "lessonName": ")" + name + R"(", "startTime": "now-300", "endTime": "now+2400"})";
}

inline std::string scenario_json(const std::vector<std::string>& lessons, const std::string& nick = "小明",
                          const std::string& extra = "") {
  std::string list;
  for (const auto& l : lessons) list += (list.empty() ? "" : ",") + l;
  return R"({
    "accounts": [{"phoneNo": "13800000000", "password": "123456",
                  "profile": {"uid": 1024, "phoneNo": "13800000000", "nickName": ")" + nick +
         R"(", "avatar": "{base}/files/avatar.png"}}],
    "lessons": [)" + list + R"(],
    "servers": {"25": "127.0.0.1", "26": "127.0.0.1"},
    "files": "../files")" + extra + "}";
}

class ui_main_test : public ::testing::Test {
 protected:
  void SetUp() override {
    pen_socket_ = pen_dir_.path() + "/pen.sock";
    ::setenv("LUMO_PEN_SOCKET", pen_socket_.c_str(), 1);
    auto* data = global_data::instance();
    data->lessons.clear();
    data->set_account("13800000000", k_digest_123456);
    // An earlier test's submitted question must not count as finished here.
    classroom_session::instance().reset_last_submitted();
    // An earlier test's open answer must not bring its lesson back here.
    if (const char* data_folder = std::getenv("APPDATA")) {
      std::error_code ec;
      std::filesystem::remove_all(std::string(data_folder) + "/lumo/Student/answers", ec);
    }
  }

  void TearDown() override {
    close_window();
    pen_.reset();
    room_.reset();
    // Drop the kept-alive connection so the simulator stops at once.
    {
      std::lock_guard<std::mutex> lock(web_service_lock());
      web_service_client().connect("127.0.0.1", 1);
    }
    web_.reset();
  }

  // The web service with this scenario, and a classroom server the rooms point at.
  void start_services(const std::string& json, classroom_sim::classroom_settings room = {}) {
    std::string error;
    auto s = classroom_sim::parse_scenario(json, source_dir() + "/tools/classroom_sim/scenario", &error);
    ASSERT_TRUE(s) << error;
    web_ = std::make_unique<classroom_sim::web_service>(*s);
    ASSERT_TRUE(web_->start("127.0.0.1", 0));
    room_ = std::make_unique<classroom_sim::classroom_server>(room);
    ASSERT_TRUE(room_->start("127.0.0.1", 0));
    point_classroom_at(room_->port());
    point_web_at(web_->port());
    // What the login window leaves behind.
    std::string answer;
    std::lock_guard<std::mutex> lock(web_service_lock());
    ASSERT_TRUE(web_service_client().request_login(answer, "13800000000", k_digest_123456));
    global_data::instance()->parse_user(answer);
  }

  void point_web_at(int port) {
    startup_values::set_web_service_host("127.0.0.1");
    ::setenv("LUMO_WEB_PORT", std::to_string(port).c_str(), 1);
    std::lock_guard<std::mutex> lock(web_service_lock());
    web_service_client().connect("127.0.0.1", static_cast<std::uint16_t>(port));
  }

  void point_classroom_at(int port) { ::setenv("LUMO_CLASSROOM_PORT", std::to_string(port).c_str(), 1); }

  // The real pen service, with the pen switched on and left on.
  void pen_on() {
    pen_ = std::make_unique<test_support::child_process>("pen_sim", std::vector<std::string>{"--socket", pen_socket_, "--stay"});
    ASSERT_GT(pen_->pid(), 0);
    ASSERT_FALSE(pen_->line_with("listening").empty());
  }
  // The pen service goes away: the pen window reports the pen disconnected.
  void pen_off() { pen_.reset(); }

  void open_window() {
    window_ = new ui_main(session_timing_);
    hwnd_ = window_->Create(nullptr, u"ui_main", 0x96CB0000u, WS_EX_WINDOWEDGE);
    ASSERT_NE(hwnd_, nullptr) << window_->last_error();
    window_->CenterWindow();
    window_->ShowWindow(true);
  }

  void close_window() {
    if (hwnd_ == nullptr) return;
    if (IsWindow(hwnd_)) {
      window_->Close(1);
      EXPECT_TRUE(wait_for([&] { return !IsWindow(hwnd_); }));
    }
    // The quit message the close posted.
    EXPECT_EQ(CPaintManagerUI::MessageLoop(), 1);
    hwnd_ = nullptr;
    window_ = nullptr;
  }

  // Pen on, window open, schedule shown.
  void open_on_schedule() {
    pen_on();
    open_window();
    ASSERT_TRUE(wait_for([&] { return page() == ui_main::k_page_schedule; })) << page();
  }

  void enter_class() {
    open_on_schedule();
    click(u"btnEntry0");
    ASSERT_TRUE(wait_for([&] { return page() == ui_main::k_page_waiting; })) << page();
  }

  int page() const { return window_ ? window_->current_page() : -1; }

  template <class T = CControlUI>
  T* get(const std::u16string& name) {
    auto* c = window_->GetPaintManager().FindControlAs<T>(name);
    EXPECT_NE(c, nullptr) << QString::fromStdU16String(name).toStdString();
    return c;
  }
  void click(const std::u16string& name) {
    CControlUI* c = get(name);
    ASSERT_TRUE(c && c->widget());
    QTest::mouseClick(c->widget(), Qt::LeftButton);
  }

  classroom_sim::pupil_record pupil() const { return room_->pupil(k_uid).value_or(classroom_sim::pupil_record{}); }

  std::vector<std::string> web_paths() const {
    std::vector<std::string> out;
    for (const auto& r : web_->requests()) out.push_back(r.path);
    return out;
  }
  int count_path(const std::string& path) const {
    int n = 0;
    for (const auto& p : web_paths()) n += p == path ? 1 : 0;
    return n;
  }

  // The class session's pace in the window open_window makes.
  class_session_timing session_timing_;
  test_support::temp_dir pen_dir_;
  std::string pen_socket_;
  std::unique_ptr<classroom_sim::web_service> web_;
  std::unique_ptr<classroom_sim::classroom_server> room_;
  std::unique_ptr<test_support::child_process> pen_;
  ui_main* window_ = nullptr;
  HWND hwnd_ = nullptr;
};

// The test program's main: a private data folder, logs and runtime folder.
inline int run_ui_main_tests(int argc, char** argv, const char* name) {
  test_support::temp_appdata appdata;
  test_support::temp_dir logs;
  // The avatar and other temporary files go to a private runtime folder of this run.
  ::setenv("XDG_RUNTIME_DIR", logs.path().c_str(), 1);
  start_logging(name, logs.path() + "/log");
  register_pen_streamer();
  int rc = test_support::run_toolkit_tests(argc, argv);
  stop_logging();
  return rc;
}

}  // namespace ui_main_support
