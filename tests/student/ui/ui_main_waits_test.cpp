// The main window while the web service trickles, stalls or never answers one
// kind of request: the window keeps handling its messages, shows that it
// waits, and closes at once.
#include "tests/support/http_test_server.h"
#include "tests/support/message_probe.h"
#include "tests/support/ui_main_fixture.h"

using namespace ui_main_support;
using namespace std::chrono_literals;

namespace {

// Holds back one path of a local web service and checks that the main window stays responsive
// meanwhile. faulty_service answers its other paths at once; for the chosen one it marks the
// request as arrived, then blocks, trickles or stops midway. The first test takes one fault per
// row in a fixed order: open the window, wait until the request has arrived, look at the page,
// time a posted message, close. The second lets the lesson list trickle until the request's own
// deadline ends it.
enum class fault { silent, trickle, stall };

// The web service's answers, with one path held back in the way asked.
class faulty_service {
 public:
  faulty_service(const std::string& faulty_path, fault how)
      : server_([this, faulty_path, how](httplib::Server& s) {
          auto answer = [this, faulty_path, how](const httplib::Request& req, httplib::Response& res,
                                                 const std::string& body, const char* type) {
            if (req.path != faulty_path) {
              res.set_content(body, type);
              return;
            }
            // Set before the answer begins, so entered() says only that the request has arrived,
            // not that a byte has been sent.
            held_.entered = true;
            switch (how) {
              case fault::silent:
                held_.wait();
                res.set_content(body, type);
                break;
              case fault::trickle:
                test_support::answer_trickling(res, type);
                break;
              case fault::stall:
                // Both sizes follow from the body: the 55 bytes of the getServer answer give 1055
                // and 27, so the full length is never reached.
                test_support::answer_then_hold(res, body.size() + 1000, body.size() / 2, held_, type);
                break;
            }
          };
          s.Post("/cluster/getVersion", [answer](const httplib::Request& q, httplib::Response& r) {
            answer(q, r, R"({"statusCode":1,"msg":"no update today"})", "application/json");
          });
          s.Post("/lessons/getstunowlesson", [answer](const httplib::Request& q, httplib::Response& r) {
            answer(q, r,
                   R"({"statusCode":0,"msg":"","data":[{"classId":101,"className":"三年级二班","roomId":25,)"
                   R"("lessonName":"数学","startTime":"1700000000","endTime":"1700003600"}]})",
                   "application/json");
          });
          s.Post("/cluster/getServer", [answer](const httplib::Request& q, httplib::Response& r) {
            answer(q, r, R"({"statusCode":0,"msg":"","data":{"server":"127.0.0.1"}})", "application/json");
          });
          s.Get("/files/avatar.png", [answer](const httplib::Request& q, httplib::Response& r) {
            answer(q, r, std::string(2000, 'p'), "image/png");
          });
        }) {}
  // Runs before server_ is destroyed, so that a handler still blocked on the gate can return and
  // the server can stop.
  ~faulty_service() { held_.release(); }

  int port() const { return server_.port(); }
  std::string url(const std::string& path) const { return server_.url(path); }
  bool entered() const { return held_.entered.load(); }

 private:
  // Declared before server_ because the handlers use it: it is built first and outlives the
  // server.
  test_support::gate held_;
  test_support::http_test_server server_;
};

class ui_main_waits : public ui_main_test {};

TEST_F(ui_main_waits, a_request_that_hangs_leaves_the_window_answering_and_closing_ends_it_at_once) {
  struct row {
    const char* what;
    std::string path;
    fault how;
    bool pen;                   // the pen connects, which loads the schedule
    bool enter;                 // the pupil enters the first lesson
    std::function<void()> shows;  // how the window shows that it waits
  };
  const std::vector<row> rows = {
      {"version record, never answered", "/cluster/getVersion", fault::silent, false, false, nullptr},
      {"lesson list, trickled", "/lessons/getstunowlesson", fault::trickle, true, false,
       [this] {
         // The pen is connected by now, yet the page does not change until the list has arrived in
         // full.
         EXPECT_EQ(page(), ui_main::k_page_no_pen);
         EXPECT_EQ(get(u"btnRefresh")->GetText(), u"正在加载…");
         EXPECT_FALSE(get(u"btnRefresh")->IsEnabled());
       }},
      {"classroom address, stalled midway", "/cluster/getServer", fault::stall, true, true,
       [this] {
         EXPECT_EQ(page(), ui_main::k_page_schedule);
         EXPECT_FALSE(get(u"lstSchedule")->IsEnabled());
         auto* card = get<CListUI>(u"lstSchedule")->GetItemAt(0);
         CControlUI* time = window_->GetPaintManager().FindSubControlByClass(card, u"LabelUI", 1);
         // ASSERT_NE leaves only this lambda: a missing label is not dereferenced, and the row
         // still goes on to close the window.
         ASSERT_NE(time, nullptr);
         EXPECT_EQ(time->GetText(), u"正在进入课堂…");
       }},
      {"avatar, trickled", "/files/avatar.png", fault::trickle, false, false, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    start_services(scenario_json({lesson_json("数学", 25)}));
    // Lives until the end of the row, so the gate is still shut while the window closes; the close
    // cannot succeed by waiting for the answer.
    faulty_service faulty(r.path, r.how);
    point_web_at(faulty.port());
    global_data::instance()->user.avatar = faulty.url("/files/avatar.png");
    if (r.pen) pen_on();
    open_window();
    if (r.enter) {
      ASSERT_TRUE(wait_for([&] { return page() == ui_main::k_page_schedule; })) << page();
      click(u"btnEntry0");
    }
    // Without this wait the window might be closed before the request was under way, and the row
    // would prove nothing.
    ASSERT_TRUE(wait_for([&] { return faulty.entered(); }));
    if (r.shows) r.shows();

    // The window's thread is free: a posted message gets through at once.
    test_support::message_probe probe;
    // The best of the round trips counts, so one slow trip on a busy machine does not fail the
    // row.
    EXPECT_LT(probe.best_round_trip(pump), 100ms);

    // Closing cancels what waits; every thread of the window is gone with it.
    const auto started = std::chrono::steady_clock::now();
    window_->Close(1);
    ASSERT_TRUE(wait_for([&] { return !IsWindow(hwnd_); }));
    // The loop must end by itself with 1, the value given to Close above.
    EXPECT_EQ(CPaintManagerUI::MessageLoop(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    // The window is destroyed, so the fixture's pointers are cleared before TearDown can use them.
    hwnd_ = nullptr;
    window_ = nullptr;
    EXPECT_EQ(room_->connection_count(), 0);
    // Called by hand to end the row; gtest calls it once more after the test, so it has to bear a
    // second run.
    TearDown();
  }
}

TEST_F(ui_main_waits, the_deadline_of_a_lesson_request_shows_the_connection_page) {
  start_services(scenario_json({lesson_json("数学", 25)}));
  faulty_service faulty("/lessons/getstunowlesson", fault::trickle);
  point_web_at(faulty.port());
  test_support::log_capture log;
  pen_on();
  open_window();
  // The request gives up after 10 s although bytes keep coming.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for([&] { return page() == ui_main::k_page_connection_problem; }, 30s)) << page();
  // The clock starts after open_window, when the request may already be running, so slightly less
  // than the full 10 s is accepted.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 9s);
  EXPECT_TRUE(log.has_line("获取课程列表失败"));
  EXPECT_EQ(get(u"btnReconnect")->GetText(), u"重新连接");
  EXPECT_TRUE(get(u"btnReconnect")->IsEnabled());
}

}  // namespace

int main(int argc, char** argv) { return run_ui_main_tests(argc, argv, "ui_main_waits_test"); }
