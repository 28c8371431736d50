// The main window's question page against the simulator and the real pen
// service: questions shown, the clock, pen points streamed, resend, submit,
// clean, gathering, floating buttons and the popup.
#include <QApplication>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "platform/toolkit/control_widget.h"
#include "student/question_answers.h"
#include "student/question_page.h"
#include "student/ui/floating_buttons.h"
#include "tests/support/owner_window.h"
#include "student/answer_journal.h"
#include "tests/support/ui_main_fixture.h"

using namespace ui_main_support;
using namespace std::chrono_literals;

namespace {

const std::string k_question = "<p>计算：x² + 1 = 5，求 <i>x</i></p>";

// A visible top-level window with this window text, or null.
// A shown window of the toolkit's, a child window too (the message box).
QWidget* shown_window(const QString& text) {
  for (QWidget* w : QApplication::allWidgets()) {
    if (w->isVisible() && w->property("lumo_window").toBool() && w->windowTitle() == text) return w;
  }
  return nullptr;
}

class ui_main_question_test : public ui_main_test {
 protected:
  // In class with the pen connected, a question pushed `seconds_ago` and shown.
  void open_question(std::int32_t id = 7, std::int64_t seconds_ago = 0) {
    start_services(scenario_json({lesson_json("数学", 25)}));
    enter_class();
    ASSERT_EQ(room_->push_question(id, k_question, seconds_ago), 1);
    ASSERT_TRUE(wait_for([&] { return page() == ui_main::k_page_question; })) << page();
  }

  std::u16string clock_text() { return get<CLabelUI>(u"lbClock")->GetText(); }

  // One stroke of the real pen window, as the pen component reports it.
  void write_stroke(const std::vector<std::pair<int, int>>& points) {
    PenWnd* pen = window_->pen_window();
    pen->penDown(0, 0, 0, 0, true);
    for (auto [x, y] : points) pen->penCoord(0, 0, 0, "page-1", x, y, 0, 0);
  }

  std::vector<classroom_sim::pen_point> points() { return pupil().pen_points; }
};

}  // namespace

TEST_F(ui_main_question_test, a_pushed_question_shows_page_3_with_the_page_file_in_utf8) {
  test_support::log_capture log;
  open_question();
  std::string page_file = test_support::read_file(default_question_page_files().page_path);
  EXPECT_NE(page_file.find(k_question), std::string::npos);
  EXPECT_EQ(page_file.find("LUMO_PLACE_HOLDER"), std::string::npos);
  EXPECT_TRUE(log.has_line_starting("收到主观题 : "));
  EXPECT_TRUE(get(u"ctrlTitle")->IsVisible());
  EXPECT_TRUE(get(u"hlayoutTime")->IsVisible());
  EXPECT_TRUE(get(u"ieActive")->IsVisible());
  EXPECT_TRUE(window_->pen_window()->isVisible());
  for (int b = 0; b < floating_buttons::count; ++b) {
    EXPECT_NE(window_->floating().button(floating_buttons::which(b)), nullptr) << b;
  }
  // Entering the page cleared the pupil's strokes at the teacher.
  EXPECT_TRUE(wait_for([&] { return pupil().clears == 1; }));

  // Leaving the page closes the floating buttons and stops the clock.
  click(u"btnBack");
  ASSERT_TRUE(wait_for([&] { return page() == ui_main::k_page_schedule; }));
  EXPECT_EQ(window_->floating().button(floating_buttons::clean), nullptr);
  EXPECT_FALSE(get(u"hlayoutTime")->IsVisible());
}

// The control named `name` in the floating window `hwnd`, or null.
static CControlUI* floating_control(HWND hwnd, const std::u16string& name) {
  QWidget* w = window_widget(hwnd);
  if (!w) return nullptr;
  for (QWidget* child : w->findChildren<QWidget*>()) {
    auto* cw = dynamic_cast<control_widget*>(child);
    if (cw && cw->owner && cw->owner->GetName() == name) return cw->owner;
  }
  return nullptr;
}

TEST_F(ui_main_question_test, the_keyboard_reaches_clean_and_submit_and_the_floating_buttons_show_the_focus) {
  open_question();
  QWidget* mw = window_->host_widget();
  mw->activateWindow();
  ASSERT_TRUE(wait_for([&] { return QApplication::activeWindow() == mw; }));
  HWND clean = window_->floating().button(floating_buttons::clean);
  HWND submit = window_->floating().button(floating_buttons::submit);
  ASSERT_NE(floating_control(clean, u"btnAgain"), nullptr);
  ASSERT_NE(floating_control(submit, u"btnSubmit"), nullptr);

  // The window's own buttons lie under the question; the floating ones show where the focus is.
  get(u"btnAgain")->SetFocus();
  ASSERT_TRUE(wait_for([&] { return floating_control(clean, u"btnAgain")->HasFocusMark(); }));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  ASSERT_TRUE(get(u"btnSubmit")->IsFocused());
  EXPECT_FALSE(floating_control(clean, u"btnAgain")->HasFocusMark());
  EXPECT_TRUE(floating_control(submit, u"btnSubmit")->HasFocusMark());

  // Return submits: the message box (closed here by Esc), then the waiting page.
  QTimer::singleShot(0, [] {
    if (QWidget* box = shown_window("答案已提交")) QTest::keyClick(box, Qt::Key_Escape);
  });
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  ASSERT_TRUE(wait_for([&] { return page() == ui_main::k_page_waiting; })) << page();
  EXPECT_TRUE(wait_for([&] { return pupil().question_ends == 1; }));
  // The teacher gathers, so the question counts as open again for the tests after this one.
  ASSERT_EQ(room_->gather_answers(), 1);
  EXPECT_TRUE(wait_for([&] { return pupil().question_ends == 2; }));
}

TEST_F(ui_main_question_test, the_pen_dropping_out_keeps_the_question_and_its_strokes_and_writing_goes_on) {
  open_question();
  write_stroke({{1000, 2000}, {1010, 2010}});
  ASSERT_TRUE(wait_for([&] { return points().size() == 2; }));
  pen_off();
  ASSERT_TRUE(wait_for([&] { return !window_->pen_connected(); }));
  EXPECT_EQ(window_->banner_text(), u"数码笔已断开");
  EXPECT_EQ(page(), ui_main::k_page_question);
  EXPECT_TRUE(window_->pen_window()->isVisible());
  // The banner, a child window, sits over the question's side with the
  // question's view (a window of its own, which would cover it) moved below
  // it, and off the pen paper.
  QWidget* banner = shown_window("提示");
  ASSERT_NE(banner, nullptr);
  EXPECT_FALSE(banner->isWindow());
  auto view_rect = [&] {
    RECT v = get(u"ieActive")->GetPos();
    return QRect(v.left, v.top, v.width(), v.height());
  };
  EXPECT_TRUE(wait_for([&] { return !banner->geometry().intersects(view_rect()); }));
  EXPECT_FALSE(banner->geometry().intersects(window_->pen_window()->geometry()));
  EXPECT_EQ(window_->pen_window()->ReadStrokes().size(), 1u);

  // A question pushed meanwhile still shows.
  ASSERT_EQ(room_->push_question(8, "<p>第二题</p>"), 1);
  ASSERT_TRUE(wait_for([&] {
    return test_support::read_file(default_question_page_files().page_path).find("第二题") != std::string::npos;
  }));
  EXPECT_EQ(page(), ui_main::k_page_question);

  pen_on();
  ASSERT_TRUE(wait_for([&] { return window_->pen_connected(); }));
  EXPECT_EQ(window_->banner_text(), u"");
  // The view has its room back.
  EXPECT_TRUE(wait_for([&] { return view_rect().top() == get(u"tlSwitch")->GetPos().top; }));
  write_stroke({{3000, 4000}});
  ASSERT_TRUE(wait_for([&] { return points().size() == 3; }));
  EXPECT_EQ(points()[2].x, 3000u);
  EXPECT_EQ(pupil().byes, 0);
  EXPECT_EQ(page(), ui_main::k_page_question);
}

TEST_F(ui_main_question_test, a_question_pushed_while_the_box_is_up_shows_once_it_closes) {
  open_question(7);
  ASSERT_TRUE(wait_for([&] { return pupil().clears == 1; }));
  bool pushed = false;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (!pushed && shown_window("答案已提交")) pushed = room_->push_question(8, "<p>第二题</p>") == 1;
  });
  watch.start(20);
  test_support::click_window(window_->floating().button(floating_buttons::submit));
  // The box has gone and the new question is up, entered afresh (a second clear).
  ASSERT_TRUE(wait_for([&] { return pushed && !shown_window("答案已提交") && pupil().clears == 2; }));
  watch.stop();
  pump();
  EXPECT_EQ(page(), ui_main::k_page_question);
  EXPECT_NE(test_support::read_file(default_question_page_files().page_path).find("第二题"), std::string::npos);
  EXPECT_EQ(pupil().question_ends, 1);
  EXPECT_TRUE(window_->pen_window()->isVisible());
}

TEST_F(ui_main_question_test, the_answer_written_while_the_link_is_down_arrives_and_a_repush_keeps_it) {
  open_question(7);
  ASSERT_TRUE(wait_for([&] { return pupil().clears == 1; }));
  write_stroke({{1000, 2000}, {1010, 2010}});
  ASSERT_TRUE(wait_for([&] { return points().size() == 2; }));
  ASSERT_EQ(room_->drop_connections(), 1);
  ASSERT_TRUE(wait_for([&] { return !window_->banner_text().empty(); }));
  // Written while the link is down: journaled, the question and its strokes stay.
  write_stroke({{2000, 3000}, {2010, 3010}});
  EXPECT_EQ(page(), ui_main::k_page_question);
  // Back in class the whole answer goes again after a clear: the card is the page.
  ASSERT_TRUE(wait_for([&] { return window_->banner_text().empty() && points().size() == 6; })) << points().size();
  EXPECT_EQ(pupil().logins, 2);
  EXPECT_EQ(pupil().clears, 2);
  const std::uint32_t xs[] = {1000, 1010, 2000, 2010};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(points()[2 + i].x, xs[i]) << i;

  // The teacher pushes the question again: the answer is sent again, the page stays, no clear.
  ASSERT_EQ(room_->repush_question(), 1);
  ASSERT_TRUE(wait_for([&] { return points().size() == 10; })) << points().size();
  EXPECT_EQ(page(), ui_main::k_page_question);
  EXPECT_EQ(window_->pen_window()->ReadStrokes().size(), 2u);
  EXPECT_EQ(pupil().clears, 2);
  auto got = points();
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(got[6 + i].line, got[2 + i].line) << i;
}

TEST_F(ui_main_question_test, after_the_lost_page_the_question_comes_back_with_its_answer_and_the_time_since_the_push) {
  // The lost page after 1 s; the frozen server answers no login for 3 s.
  session_timing_.login_deadline_ms = 400;
  session_timing_.first_wait_ms = 100;
  session_timing_.longest_wait_ms = 200;
  session_timing_.lost_after_ms = 1000;
  open_question(7, 30);
  auto pushed = std::chrono::steady_clock::now();
  write_stroke({{1000, 2000}, {1010, 2010}});
  ASSERT_TRUE(wait_for([&] { return points().size() == 2; }));
  room_->freeze(3s);
  ASSERT_EQ(room_->drop_connections(), 1);
  ASSERT_TRUE(wait_for([&] { return page() == ui_main::k_page_connection_problem; })) << page();
  EXPECT_EQ(window_->banner_text(), u"网络断开，正在重新连接…");
  write_stroke({{2000, 3000}, {2010, 3010}});

  ASSERT_TRUE(wait_for([&] { return page() == ui_main::k_page_question; }, 20s)) << page();
  // The clock goes on from the push, not from the return.
  auto away = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - pushed).count();
  EXPECT_GE(window_->question_clock(), 30 + away - 1);
  EXPECT_LE(window_->question_clock(), 30 + away + 1);
  EXPECT_EQ(window_->pen_window()->ReadStrokes().size(), 2u);
  // The whole answer again after a clear.
  ASSERT_TRUE(wait_for([&] { return window_->banner_text().empty() && points().size() == 6; })) << points().size();
  EXPECT_EQ(points()[2].x, 1000u);
  EXPECT_EQ(points()[4].x, 2000u);
  EXPECT_EQ(pupil().clears, 2);
}

// An answer an earlier run left open (written here as that run's journal):
// after sign-in its lesson is entered again by itself; the same question
// brings the page back with its strokes, sent whole after a clear; another
// question starts a clean page and none of the old answer goes out.
TEST_F(ui_main_question_test, an_answer_left_open_re_enters_its_lesson_and_comes_back_only_with_its_question) {
  struct row {
    const char* name;
    std::int32_t pushed;
  } rows[] = {{"the same question", 7}, {"another question", 8}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string folder = std::string(std::getenv("APPDATA")) + "/lumo/Student/answers";
    std::string path;
    {
      answer_journal j(folder);
      answer_question q;
      q.uid = "1024";
      q.class_id = "101";
      q.room_id = "25";
      q.lesson_name = "数学";
      q.question_id = 7;
      q.document = k_question;
      j.open(q);
      j.append_clear();
      for (std::uint32_t i = 0; i < 30; ++i) j.append_pen(5 + static_cast<std::int32_t>(i / 10), 1000 + i, 2000 + i, "page-1");
      j.flush_and_wait();
      path = j.path();
    }
    start_services(scenario_json({lesson_json("语文", 26), lesson_json("数学", 25)}));
    pen_on();
    open_window();
    // Entered by itself: the lesson of room 25, not the first card.
    ASSERT_TRUE(wait_for([&] { return page() == ui_main::k_page_waiting; })) << page();
    EXPECT_EQ(window_->current_lesson().roomId, "25");
    EXPECT_TRUE(points().empty());
    ASSERT_EQ(room_->push_question(r.pushed, k_question), 1);
    ASSERT_TRUE(wait_for([&] { return page() == ui_main::k_page_question; })) << page();
    if (r.pushed == 7) {
      ASSERT_TRUE(wait_for([&] { return points().size() == 30; })) << points().size();
      EXPECT_EQ(points().front().x, 1000u);
      EXPECT_EQ(points().front().line, 5);
      EXPECT_EQ(points().back().x, 1029u);
      EXPECT_EQ(pupil().clears, 1);
      EXPECT_EQ(window_->pen_window()->strokes().point_count(), 30u);
      // Writing goes on after the restored lines, into the same journal.
      write_stroke({{3000, 4000}});
      ASSERT_TRUE(wait_for([&] { return points().size() == 31; }));
      EXPECT_GT(points().back().line, 6);
    } else {
      ASSERT_TRUE(wait_for([&] { return pupil().clears == 1; }));
      EXPECT_FALSE(wait_for([&] { return !points().empty(); }, 2s));
      EXPECT_EQ(window_->pen_window()->strokes().point_count(), 0u);
      auto old = read_answer_journal(path);
      ASSERT_TRUE(old);
      EXPECT_EQ(old->finished, answer_end::replaced);
      EXPECT_EQ(old->messages.size(), 31u);
    }
    close_window();
    pen_off();
    room_.reset();
  }
}

TEST_F(ui_main_question_test, a_question_whose_script_never_yields_cannot_hide_the_next) {
  open_question(7);
  ASSERT_EQ(room_->push_question(8, "<p>第一题</p><script>for (;;) {}</script>"), 1);
  ASSERT_TRUE(wait_for([&] {
    return test_support::read_file(default_question_page_files().page_path).find("第一题") != std::string::npos;
  }));
  ASSERT_EQ(room_->push_question(9, "<p>第二题</p>"), 1);
  auto* view = qobject_cast<QWebEngineView*>(get<CWebBrowserUI>(u"ieActive")->view());
  ASSERT_NE(view, nullptr);
  // Asked of the page's renderer: one stuck in the loop would never answer.
  auto seen = std::make_shared<QString>();
  auto asking = std::make_shared<bool>(false);
  QWebEnginePage* asked = nullptr;
  EXPECT_TRUE(wait_for([&] {
    if (seen->contains("第二题")) return true;
    if (!*asking || asked != view->page()) {
      *asking = true;
      asked = view->page();
      asked->toPlainText([seen, asking](const QString& text) {
        *seen = text;
        *asking = false;
      });
    }
    return false;
  })) << seen->toStdString();
  EXPECT_EQ(page(), ui_main::k_page_question);
}

TEST_F(ui_main_question_test, the_clock_counts_from_the_push_and_stops_at_a_day) {
  struct row {
    std::int64_t seconds_ago;
    std::u16string first, second;
  } rows[] = {{90, u"01:31", u"01:32"}, {2 * 86400, u"1440:00", u""}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.seconds_ago);
    open_question(7, r.seconds_ago);
    // Shown by the first tick only.
    EXPECT_EQ(clock_text(), u"00:00");
    ASSERT_TRUE(wait_for([&] { return clock_text() != u"00:00"; }));
    EXPECT_EQ(clock_text(), r.first);
    if (!r.second.empty()) {
      ASSERT_TRUE(wait_for([&] { return clock_text() == r.second; }));
    }
    TearDown();
    SetUp();
  }
}

TEST_F(ui_main_question_test, a_second_question_reloads_the_page_and_keeps_the_clock) {
  open_question(7, 90);
  ASSERT_TRUE(wait_for([&] { return clock_text() == u"01:31"; }));
  ASSERT_EQ(room_->push_question(8, "<p>第二题</p>", 0), 1);
  ASSERT_TRUE(wait_for([&] {
    return test_support::read_file(default_question_page_files().page_path).find("第二题") != std::string::npos;
  }));
  ASSERT_TRUE(wait_for([&] { return clock_text() == u"01:32"; }));
  EXPECT_EQ(page(), ui_main::k_page_question);
  // No new page change: no second clear at the teacher.
  EXPECT_EQ(pupil().clears, 1);
}

TEST_F(ui_main_question_test, pen_points_go_out_only_on_page_3_in_order_and_a_repush_resends_them) {
  start_services(scenario_json({lesson_json("数学", 25)}));
  enter_class();
  write_stroke({{100, 200}, {110, 210}});
  ASSERT_EQ(room_->push_question(7, k_question), 1);
  ASSERT_TRUE(wait_for([&] { return page() == ui_main::k_page_question; }));
  write_stroke({{1000, 2000}, {1010, 2010}, {1020, 2020}});
  write_stroke({{3000, 4000}, {3005, 4005}});
  ASSERT_TRUE(wait_for([&] { return points().size() == 5; })) << points().size();
  auto got = points();
  const std::pair<int, int> expected[] = {{1000, 2000}, {1010, 2010}, {1020, 2020}, {3000, 4000}, {3005, 4005}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(got[i].x, std::uint32_t(expected[i].first)) << i;
    EXPECT_EQ(got[i].y, std::uint32_t(expected[i].second)) << i;
    EXPECT_EQ(got[i].page, "page-1");
    EXPECT_EQ(got[i].uid, k_uid);
  }
  EXPECT_EQ(got[0].line, got[2].line);
  EXPECT_EQ(got[3].line, got[0].line + 1);
  EXPECT_EQ(got[4].line, got[3].line);

  // Re-push on page 3: every stored point again, same lines, pen units within truncation.
  ASSERT_EQ(room_->repush_question(), 1);
  ASSERT_TRUE(wait_for([&] { return points().size() == 10; })) << points().size();
  got = points();
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(got[5 + i].line, got[i].line) << i;
    EXPECT_NEAR(double(got[5 + i].x), double(got[i].x), 1.0) << i;
    EXPECT_NEAR(double(got[5 + i].y), double(got[i].y), 1.0) << i;
  }

  // Off page 3 nothing goes out.
  click(u"btnBack");
  ASSERT_TRUE(wait_for([&] { return page() == ui_main::k_page_schedule; }));
  write_stroke({{500, 500}});
  pump();
  EXPECT_EQ(room_->pen_point_count(k_uid), 10u);
}

TEST_F(ui_main_question_test, clean_empties_the_strokes_and_sends_one_clear) {
  open_question();
  ASSERT_TRUE(wait_for([&] { return pupil().clears == 1; }));
  write_stroke({{1000, 2000}, {1010, 2010}});
  ASSERT_FALSE(window_->pen_window()->ReadStrokes().empty());
  test_support::click_window(window_->floating().button(floating_buttons::clean));
  ASSERT_TRUE(wait_for([&] { return pupil().clears == 2; }));
  EXPECT_TRUE(window_->pen_window()->ReadStrokes().empty());
  EXPECT_EQ(page(), ui_main::k_page_question);
}

TEST_F(ui_main_question_test, submit_shows_the_box_for_2_s_then_page_2_and_repushes_wait_for_the_gathering) {
  open_question(7);
  test_support::log_capture log;
  // The box runs its own modal loop inside the click's handling; a timer looks in.
  bool box_seen = false, box_over_paper = false;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (QWidget* box = shown_window("答案已提交")) {
      box_seen = true;
      // A child window of the main window, over the pen paper (the question's
      // view would cover it), modal (ui_msgbox_test shows the blocked clicks).
      box_over_paper = !box->isWindow() && box->geometry().center() == window_->pen_window()->geometry().center();
    }
  });
  watch.start(20);
  auto clicked = std::chrono::steady_clock::now();
  test_support::click_window(window_->floating().button(floating_buttons::submit));
  ASSERT_TRUE(wait_for([&] { return page() == ui_main::k_page_waiting; }));
  watch.stop();
  EXPECT_TRUE(box_seen);
  EXPECT_TRUE(box_over_paper);
  EXPECT_GE(std::chrono::steady_clock::now() - clicked, 1900ms);
  EXPECT_EQ(shown_window("答案已提交"), nullptr);
  EXPECT_TRUE(wait_for([&] { return pupil().question_ends == 1; }));
  EXPECT_FALSE(window_->pen_window()->isVisible());

  // The finished question pushed again is ignored...
  ASSERT_EQ(room_->repush_question(), 1);
  ASSERT_TRUE(wait_for([&] { return log.has_line("提交过"); }));
  pump();
  EXPECT_EQ(page(), ui_main::k_page_waiting);

  // ...until the teacher gathers the answers.
  ASSERT_EQ(room_->gather_answers(), 1);
  ASSERT_TRUE(wait_for([&] { return log.has_line("收答案"); }));
  EXPECT_TRUE(wait_for([&] { return pupil().question_ends == 2; }));
  ASSERT_EQ(room_->repush_question(), 1);
  EXPECT_TRUE(wait_for([&] { return page() == ui_main::k_page_question; }));
}

TEST_F(ui_main_question_test, floating_buttons_follow_the_window_and_close_closes_it) {
  open_question();
  RECT o{};
  GetWindowRect(hwnd_, &o);
  MoveWindow(hwnd_, o.left + 40, o.top + 25, o.width(), o.height(), true);
  const struct {
    floating_buttons::which button;
    const char16_t* placeholder;
  } rows[] = {{floating_buttons::clean, u"btnAgain"},
              {floating_buttons::submit, u"btnSubmit"},
              {floating_buttons::close_button, u"btnClose"},
              {floating_buttons::minimise, u"btnMin"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(QString::fromStdU16String(r.placeholder).toStdString());
    RECT c = get(r.placeholder)->GetPos();
    POINT corner{c.left, c.top};
    ClientToScreen(hwnd_, &corner);
    EXPECT_TRUE(wait_for([&] {
      RECT b{};
      GetWindowRect(window_->floating().button(r.button), &b);
      return b.left == corner.x && b.top == corner.y;
    }));
  }
  // The floating close button closes the window like its own: goodbye, then the loop ends.
  test_support::click_window(window_->floating().button(floating_buttons::close_button));
  ASSERT_TRUE(wait_for([&] { return !IsWindow(hwnd_); }));
  EXPECT_TRUE(wait_for([&] { return pupil().byes == 1; }));
}

// The update program the client in this test program handed a record to: the
// build's program, started with "-i", with this test program's data folder.
pid_t handed_over_update_program() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path program = fs::canonical(std::string(std::getenv("LUMO_BIN_DIR")) + "/updater", ec);
  const std::string data_folder = std::string("APPDATA=") + std::getenv("APPDATA");
  for (const auto& item : fs::directory_iterator("/proc", ec)) {
    const std::string name = item.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (fs::read_symlink(item.path() / "exe", ec) != program) continue;
    const std::string args = test_support::read_file((item.path() / "cmdline").string());
    const std::string env = test_support::read_file((item.path() / "environ").string());
    const std::size_t first_end = args.find('\0');
    if (first_end == std::string::npos || args.compare(first_end + 1, 2, "-i") != 0) continue;
    if (("\0" + env).find("\0" + data_folder + "\0") == std::string::npos) continue;
    return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

TEST_F(ui_main_question_test, the_floating_close_button_hands_a_ready_update_over_like_the_windows_own) {
  test_support::log_capture log;
  // Version 6 of the client is offered, the update program is current.
  start_services(scenario_json({lesson_json("数学", 25)}, "小明",
                               R"(, "version": {"lastversion": "6", "downloadurl": "{base}/files/student-6.zip",
                                                "updaterversion": "0"})"));
  enter_class();
  ASSERT_EQ(room_->push_question(7, k_question, 0), 1);
  ASSERT_TRUE(wait_for([&] { return page() == ui_main::k_page_question; })) << page();
  ASSERT_TRUE(wait_for([&] { return log.has_line("下载更新包成功"); }));

  test_support::click_window(window_->floating().button(floating_buttons::close_button));
  ASSERT_TRUE(wait_for([&] { return !IsWindow(hwnd_); }));
  EXPECT_TRUE(wait_for([&] { return pupil().byes == 1; }));
  pid_t handed = 0;
  EXPECT_TRUE(wait_for([&] { return (handed = handed_over_update_program()) != 0; }));
  // Nobody clicks in the update window here.
  if (handed != 0) ::kill(handed, SIGKILL);
}

TEST_F(ui_main_question_test, the_name_opens_the_popup_whose_exit_closes_for_a_new_sign_in) {
  start_services(scenario_json({lesson_json("数学", 25)}));
  open_on_schedule();
  click(u"lblNickName");
  QWidget* popup = nullptr;
  ASSERT_TRUE(wait_for([&] { return (popup = shown_window("个人信息")) != nullptr; }));
  EXPECT_TRUE(get<COptionUI>(u"btnDetail")->IsSelected());
  startup_values::set_relogin(false);
  QWidget* target = popup->childAt(popup->rect().center());
  QTest::mouseClick(target ? target : popup, Qt::LeftButton, {}, (target ? target->rect() : popup->rect()).center());
  ASSERT_TRUE(wait_for([&] { return !IsWindow(hwnd_); }));
  EXPECT_TRUE(startup_values::relogin());
  startup_values::set_relogin(false);
}

TEST_F(ui_main_question_test, a_click_on_the_name_while_the_popup_is_open_closes_it_whichever_comes_first) {
  start_services(scenario_json({lesson_json("数学", 25)}));
  open_on_schedule();
  // The press takes the focus from the popup (which closes it and tells the
  // window) and its click reaches the name; the two may arrive in either order.
  for (bool closed_first : {true, false}) {
    SCOPED_TRACE(closed_first ? "the popup's close first" : "the click first");
    click(u"lblNickName");
    QWidget* popup = nullptr;
    ASSERT_TRUE(wait_for([&] { return (popup = shown_window("个人信息")) != nullptr; }));
    ASSERT_TRUE(wait_for([&] { return QApplication::activeWindow() == popup; }));
    if (closed_first) {
      window_->host_widget()->activateWindow();
      ASSERT_TRUE(wait_for([&] { return !get<COptionUI>(u"btnDetail")->IsSelected(); }));
      click(u"lblNickName");
    } else {
      click(u"lblNickName");
      window_->host_widget()->activateWindow();
    }
    ASSERT_TRUE(wait_for(
        [&] { return shown_window("个人信息") == nullptr && !get<COptionUI>(u"btnDetail")->IsSelected(); }));
    pump();
    EXPECT_EQ(shown_window("个人信息"), nullptr);
    // The guard is short: a click a moment later opens it as usual.
    const auto closed = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_for([&] { return std::chrono::steady_clock::now() - closed > 400ms; }));
  }
  click(u"lblNickName");
  QWidget* popup = nullptr;
  ASSERT_TRUE(wait_for([&] { return (popup = shown_window("个人信息")) != nullptr; }));
  window_->host_widget()->activateWindow();
  EXPECT_TRUE(wait_for([&] { return shown_window("个人信息") == nullptr; }));
}

int main(int argc, char** argv) { return run_ui_main_tests(argc, argv, "ui_main_question_test"); }
