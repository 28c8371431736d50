// The answer's messages against the simulator's classroom server in-process:
// strokes sent again, the question end, and what a later push then does.
#include "student/question_answers.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "platform/message_queue.h"
#include "student/classroom_session.h"
#include "student/startup_values.h"
#include "tests/support/test_support.h"
#include "tools/classroom_sim/classroom_server.h"

namespace {

using namespace std::chrono_literals;

// Takes what the class session passes on, as the main window would.
class message_log : public message_handler {
 public:
  // The handle is what messages are posted to; it stays registered exactly as long as this object
  // lives.
  message_log() : hwnd(register_window_handle(this)) {}
  ~message_log() override { unregister_window_handle(hwnd); }
  void handle_message(UINT msg, WPARAM wparam, LPARAM) override {
    messages.push_back(msg);
    if (msg == WM_CLASS_SESSION && static_cast<class_event>(wparam) == class_event::entered) entered = true;
  }
  // Messages posted to the handle reach handle_message only when this thread dispatches its queue,
  // so waiting has to do that. The short sleep keeps the loop from taking a whole processor.
  bool wait(const std::function<bool()>& done) {
    return test_support::wait_until(done, 10s, [] {
      message_queue::current().dispatch_pending();
      std::this_thread::sleep_for(1ms);
    });
  }
  int count(UINT msg) const { return static_cast<int>(std::count(messages.begin(), messages.end(), msg)); }
  HWND hwnd;
  std::vector<UINT> messages;
  bool entered = false;
};

// A pupil in class with the simulator through the class session: uid 1024,
// class 101, room 25.
class question_answers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port; the session is given the real one from
    // server_.port().
    ASSERT_TRUE(server_.start("127.0.0.1", 0));
    // The lookup function answers with the loopback address whatever it is asked, so the session
    // joins the local server.
    session_ = std::make_unique<class_session>(
        link_, log_.hwnd, [](const std::string&, const std::atomic<bool>&) { return std::string("127.0.0.1"); },
        server_.port());
    // Set before entering, so that the link's messages find the session's window from the first
    // one on.
    startup_values::set_notification_window(session_->handle());
    lesson_info lesson;
    lesson.classId = "101";
    lesson.roomId = "25";
    ASSERT_TRUE(session_->enter(lesson, "1024", "13800000000", "e10adc3949ba59abbe56e057f20f883e"));
    // The tests start from a pupil in class, and enter() returning true does not yet mean that.
    ASSERT_TRUE(log_.wait([&] { return log_.entered; }));
  }
  void TearDown() override {
    session_.reset();
    startup_values::set_notification_window(nullptr);
  }

  // Gives an empty record while the server does not know the pupil, so the waiting conditions can
  // read its fields at any time.
  classroom_sim::pupil_record pupil() { return server_.pupil(1024).value_or(classroom_sim::pupil_record{}); }

  message_log log_;
  classroom_sim::classroom_server server_;
  classroom_session link_;
  // Built on link_ and log_, so it is declared after them and goes first.
  std::unique_ptr<class_session> session_;
};

}  // namespace


TEST(pen_units, fractions_of_the_page_back_to_pen_units) {
  EXPECT_EQ(pen_units(0.5f, k_page_width), 2005u);
  EXPECT_EQ(pen_units(1.0f, k_page_height), 5670u);
  EXPECT_EQ(pen_units(0.0f, k_page_width), 0u);
  // Off the page or not a number: never a wrapped huge value.
  EXPECT_EQ(pen_units(-0.25f, k_page_width), 0u);
  EXPECT_EQ(pen_units(std::numeric_limits<float>::quiet_NaN(), k_page_width), 0u);
  // Too large is held at the top of 32 bits, while negative values and NaN become 0.
  EXPECT_EQ(pen_units(std::numeric_limits<float>::infinity(), k_page_width), 4294967295u);
}

TEST_F(question_answers, a_resend_sends_every_stored_point_in_writing_order_with_its_line) {
  stroke_store strokes;
  struct written {
    std::int32_t line;
    std::int32_t x, y;
  };
  std::vector<written> points;
  // Line numbers that a hash map would not keep in order.
  for (int stroke = 0; stroke < 12; ++stroke) {
    strokes.pen_down();
    for (int k = 0; k < 5; ++k) {
      // Each point differs from the others, so a lost or swapped one shows. The last is x = 3 + 11
      // * 311 + 4 * 17 = 3492 and y = 7 + 11 * 401 + 4 * 13 = 4470, still on the page.
      std::int32_t x = 3 + stroke * 311 + k * 17, y = 7 + stroke * 401 + k * 13;
      strokes.add_coord("page 7", x, y, 0);
      points.push_back({strokes.line(), x, y});
    }
  }
  EXPECT_EQ(resend_strokes(*session_, strokes, "1.2.3.4"), points.size());
  // The return value counts what was sent; the points reach the server later, on its side of the
  // link.
  ASSERT_TRUE(log_.wait([&] { return server_.pen_point_count(1024) == points.size(); }));
  std::vector<classroom_sim::pen_point> got = pupil().pen_points;
  ASSERT_EQ(got.size(), points.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].line, points[i].line);
    // Through a float fraction and back: at most one pen unit lower.
    EXPECT_LE(got[i].x, static_cast<std::uint32_t>(points[i].x));
    // One is added to the received value, so for a written 314 both 313 and 314 pass.
    EXPECT_GE(got[i].x + 1, static_cast<std::uint32_t>(points[i].x));
    EXPECT_LE(got[i].y, static_cast<std::uint32_t>(points[i].y));
    EXPECT_GE(got[i].y + 1, static_cast<std::uint32_t>(points[i].y));
    // The page handed to resend_strokes goes out, not the "page 7" the points were stored under.
    EXPECT_EQ(got[i].page, "1.2.3.4");
    EXPECT_EQ(got[i].uid, 1024);
    EXPECT_EQ(got[i].class_id, 101);
    EXPECT_EQ(got[i].room_id, 25);
  }
  // Nothing stored, nothing sent.
  strokes.clear();
  EXPECT_EQ(resend_strokes(*session_, strokes, "1.2.3.4"), 0u);
}

TEST_F(question_answers, a_submitted_question_is_ignored_when_pushed_again_until_the_answers_are_gathered) {
  ASSERT_EQ(server_.push_question(5, "<p>1+1=?</p>"), 1);
  ASSERT_TRUE(log_.wait([&] { return log_.count(WM_QUESTION_PUSHED) == 1; }));
  EXPECT_TRUE(submit_question(*session_, 5));
  // The server must have the question end before it pushes again, or the order of the two would be
  // left to chance.
  ASSERT_TRUE(log_.wait([&] { return pupil().question_ends == 1; }));
  // The receive thread drops a re-push of the finished question: nothing to show.
  ASSERT_EQ(server_.repush_question(), 1);
  // The end of class travels behind the re-push on the same link. Once its message is here, the
  // re-push has been dealt with, and its absence can be checked without a fixed delay.
  ASSERT_EQ(server_.end_class(), 1);
  ASSERT_TRUE(log_.wait([&] { return log_.count(WM_CLASS_ENDED) == 1; }));
  EXPECT_EQ(log_.count(WM_QUESTION_REPUSHED), 0);
  EXPECT_EQ(log_.count(WM_QUESTION_PUSHED), 1);
}

TEST_F(question_answers, gathering_sends_the_question_end_and_lets_the_question_show_again) {
  ASSERT_EQ(server_.push_question(6, "<p>2+2=?</p>"), 1);
  ASSERT_TRUE(log_.wait([&] { return log_.count(WM_QUESTION_PUSHED) == 1; }));
  // The server gets the same question end as after a submit, but the question is not marked as
  // finished: the re-push below reaches the window.
  EXPECT_TRUE(gather_question(*session_, 6));
  ASSERT_TRUE(log_.wait([&] { return pupil().question_ends == 1; }));
  ASSERT_EQ(server_.repush_question(), 1);
  ASSERT_TRUE(log_.wait([&] { return log_.count(WM_QUESTION_REPUSHED) == 1; }));
}

TEST_F(question_answers, out_of_class_without_a_link_nothing_goes_out_and_nothing_is_counted) {
  session_->leave();
  // The link may close a little after leave() returns, and the checks below need it down.
  ASSERT_TRUE(log_.wait([&] { return !link_.connected(); }));
  stroke_store strokes;
  strokes.pen_down();
  strokes.add_coord("p", 10, 10, 0);
  // One point is stored, yet the count is 0, since it tells what was sent and not what was there.
  EXPECT_EQ(resend_strokes(*session_, strokes, "p"), 0u);
  EXPECT_FALSE(submit_question(*session_, 1));
}

TEST_F(question_answers, in_class_with_the_link_down_the_answer_and_the_submit_go_out_whole_on_the_rejoin) {
  ASSERT_EQ(server_.push_question(8, "<p>3+3=?</p>"), 1);
  ASSERT_TRUE(log_.wait([&] { return log_.count(WM_QUESTION_PUSHED) == 1; }));
  // Opens the record that keeps the pen points while there is no link; the points sent below are
  // held in it.
  session_->open_answer(8, "<p>3+3=?</p>");
  // Noted before the stop, because the second server has to listen on the same port for the
  // session to find it.
  const int port = server_.port();
  server_.stop();
  // The points must be written after the session has noticed the loss, or they would not test the
  // offline path.
  ASSERT_TRUE(log_.wait([&] { return session_->state() != class_state::in_class; }));
  // True although nothing can be sent: the point has been taken into the open answer.
  EXPECT_TRUE(session_->send_pen(1, 401, 567, "p"));
  EXPECT_TRUE(session_->send_pen(1, 802, 1134, "p"));
  // The re-push's resend needs the link: the answer holds the points already.
  stroke_store strokes;
  strokes.pen_down();
  strokes.add_coord("p", 401, 567, 0);
  // Were this point queued as well, the server would end up with three points after the rejoin and
  // not two.
  EXPECT_EQ(resend_strokes(*session_, strokes, "p"), 0u);
  EXPECT_TRUE(submit_question(*session_, 8));
  EXPECT_TRUE(session_->open_answer_record()->submitted());
  classroom_sim::classroom_server again;
  ASSERT_TRUE(again.start("127.0.0.1", port));
  ASSERT_TRUE(log_.wait([&] {
    // The new server knows no pupil until the session has rejoined, so the record is empty at
    // first.
    auto p = again.pupil(1024);
    return p && p->question_ends == 1 && p->pen_points.size() == 2;
  }));
  // The finished question's ids were set through the session: its re-push is dropped.
  ASSERT_EQ(again.push_question(8, "<p>3+3=?</p>"), 1);
  ASSERT_EQ(again.repush_question(), 1);
  // Serves as the end mark again: when it arrives, the re-push before it has been handled.
  ASSERT_EQ(again.end_class(), 1);
  ASSERT_TRUE(log_.wait([&] { return log_.count(WM_CLASS_ENDED) == 1; }));
  EXPECT_EQ(log_.count(WM_QUESTION_REPUSHED), 0);
  // The second server is local to this test and is gone by TearDown, so the session has to end
  // here; the later reset finds an empty pointer.
  session_.reset();
}
