// One whole lesson through the client's own window loop, against the real
// simulator and the real pen service: the pupil signs in, enters the lesson,
// writes the answer to a pushed question and submits it; the teacher pushes
// another and collects the answers; the pupil closes the client. Everything
// is done through the windows' controls; what counts is what the classroom
// server recorded.
#include <signal.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <QVariant>

#include <functional>
#include <set>

#include "common/iHttpRequest.h"
#include "common/logging.h"
#include "platform/toolkit/UIlib.h"
#include "platform/toolkit/control_widget.h"
#include "student/pen/pen_streamer.h"
#include "student/startup_values.h"
#include "student/ui/student_app.h"
#include "tests/support/child_process.h"
#include "tests/support/qt_test_main.h"
#include "tests/support/test_support.h"
#include "tools/classroom_sim/classroom_server.h"
#include "tools/classroom_sim/scenario.h"
#include "tools/classroom_sim/web_service.h"
#include "tools/pen_sim/stroke_file.h"

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t k_uid = 1024;
const char* k_digest_123456 = "e10adc3949ba59abbe56e057f20f883e";

std::string source_dir() {
  const char* d = std::getenv("LUMO_SOURCE_DIR");
  return d != nullptr ? d : ".";
}

// The toolkit's window a widget is in: a top-level window or a child window.
QWidget* window_of(QWidget* w) {
  while (w != nullptr && !w->property("lumo_window").toBool() && !w->isWindow()) w = w->parentWidget();
  return w;
}

// The visible control `name` in the first shown window (top-level or child
// window, such as the floating buttons) that also holds a control named
// `window_marker`, or in one that does not (`inside` false).
CControlUI* find_control(const std::u16string& name, const std::u16string& window_marker, bool inside = true) {
  for (QWidget* top : QApplication::allWidgets()) {
    if (!top->isVisible() || (!top->isWindow() && !top->property("lumo_window").toBool())) continue;
    CControlUI* found = nullptr;
    bool marked = false;
    // control_widget has no meta-object of its own: findChildren<control_widget*> would take any widget.
    for (auto* child : top->findChildren<QWidget*>()) {
      auto* w = dynamic_cast<control_widget*>(child);
      if (w == nullptr || w->owner == nullptr || window_of(child) != top) continue;
      if (w->owner->GetName() == window_marker) marked = true;
      if (w->owner->GetName() == name && w->isVisible()) found = w->owner;
    }
    if (found != nullptr && marked == inside) return found;
  }
  return nullptr;
}

// The main window's page, -1 while it is not shown.
int main_page() {
  auto* pages = static_cast<CTabLayoutUI*>(find_control(u"tlSwitch", u"tlSwitch"));
  return pages != nullptr ? pages->GetCurSel() : -1;
}

void click(CControlUI* c) {
  if (c != nullptr && c->widget() != nullptr) QTest::mouseClick(c->widget(), Qt::LeftButton);
}

// Steps played from a timer inside the program's own loops: each waits for
// its condition (at most 30 s), then acts. A step whose condition never holds
// fails the test and closes every window, so the loops end.
class lesson_script {
 public:
  struct step {
    const char* what;
    std::function<bool()> ready;
    std::function<void()> act;
  };

  explicit lesson_script(std::vector<step> steps) : steps_(std::move(steps)) {
    timer_.setInterval(50);
    QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    timer_.start();
    since_ = std::chrono::steady_clock::now();
  }
  bool finished() const { return next_ == steps_.size(); }

 private:
  void tick() {
    // A step's action may run a modal loop in which this timer fires again.
    if (busy_ || next_ >= steps_.size()) return;
    busy_ = true;
    const step& s = steps_[next_];
    if (s.ready()) {
      s.act();
      ++next_;
      since_ = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since_ > 30s) {
      ADD_FAILURE() << "never came: " << s.what << " (main window page " << main_page() << ")";
      next_ = steps_.size() + 1;
      QApplication::closeAllWindows();
      PostQuitMessage(0);
    }
    busy_ = false;
  }

  std::vector<step> steps_;
  std::size_t next_ = 0;
  bool busy_ = false;
  QTimer timer_;
  std::chrono::steady_clock::time_point since_;
};

}  // namespace

TEST(whole_lesson, sign_in_enter_write_submit_collect_and_leave) {
  std::string error;
  auto sample = stroke_file::read(source_dir() + "/tools/pen_sim/samples/hello.strokes", &error);
  ASSERT_TRUE(sample.has_value()) << error;
  std::size_t sample_points = 0;
  for (const auto& s : *sample) sample_points += s.points.size();

  // The demo's pupil and lessons; the classroom answers logins at once.
  auto scenario = classroom_sim::load_scenario(source_dir() + "/tools/classroom_sim/scenario/default.json", &error);
  ASSERT_TRUE(scenario.has_value()) << error;
  classroom_sim::web_service web(*scenario);
  ASSERT_TRUE(web.start("127.0.0.1", 0));
  classroom_sim::classroom_server room;
  ASSERT_TRUE(room.start("127.0.0.1", 0));
  startup_values::set_web_service_host("127.0.0.1");
  ::setenv("LUMO_WEB_PORT", std::to_string(web.port()).c_str(), 1);
  ::setenv("LUMO_CLASSROOM_PORT", std::to_string(room.port()).c_str(), 1);

  // The pen connects at once and writes the sample each time it is told to.
  test_support::temp_dir pen_dir;
  const std::string socket = pen_dir.path() + "/pen.sock";
  ::setenv("LUMO_PEN_SOCKET", socket.c_str(), 1);
  test_support::child_process pen(
      "pen_sim", {"--socket", socket, "--replay", source_dir() + "/tools/pen_sim/samples/hello.strokes", "--speed",
                  "4", "--on-signal"});
  ASSERT_GT(pen.pid(), 0);
  ASSERT_FALSE(pen.line_with("listening").empty());

  auto pupil = [&] { return room.pupil(k_uid).value_or(classroom_sim::pupil_record{}); };
  lesson_script script({
      {"the login window",
       [] { return find_control(u"btnLogin", u"account") != nullptr; },
       [] {
         for (auto [box, text] : {std::pair{u"account", "13800000000"}, std::pair{u"password", "123456"}}) {
           QTest::keyClicks(find_control(box, u"account")->widget()->findChild<QLineEdit*>(), text);
         }
         click(find_control(u"btnLogin", u"account"));
       }},
      {"the schedule", [] { return main_page() == 1 && find_control(u"btnEntry0", u"tlSwitch"); },
       [] { click(find_control(u"btnEntry0", u"tlSwitch")); }},
      {"in class with a ping", [&] { return main_page() == 2 && pupil().logins == 1 && pupil().pings >= 1; },
       [&] { room.execute("push 7 <p>1 + 1 = ?</p>"); }},
      {"the first question", [] { return main_page() == 3; }, [&] { ::kill(pen.pid(), SIGUSR1); }},
      {"the answer written", [&] { return room.pen_point_count(k_uid) >= sample_points; },
       [] { click(find_control(u"btnSubmit", u"tlSwitch", false)); }},
      {"back to waiting after the submit", [&] { return main_page() == 2 && pupil().question_ends == 1; },
       [&] { room.execute("push 8 <p>2 + 2 = ?</p>"); }},
      {"the second question", [] { return main_page() == 3; }, [&] { room.execute("gather"); }},
      {"the answers collected", [&] { return main_page() == 2 && pupil().question_ends == 2; },
       [] { click(find_control(u"btnClose", u"tlSwitch")); }},
  });
  EXPECT_EQ(run_window_loop(), 0);
  EXPECT_TRUE(script.finished());

  // What the classroom server recorded.
  ASSERT_TRUE(test_support::wait_until([&] { return room.connection_count() == 0; }));
  const auto p = pupil();
  EXPECT_EQ(p.logins, 1);
  EXPECT_EQ(p.user_name, "13800000000");
  EXPECT_EQ(p.password, k_digest_123456);
  EXPECT_EQ(p.class_id, 101);
  EXPECT_EQ(p.room_id, 25);
  EXPECT_GE(p.pings, 1);
  EXPECT_EQ(p.question_ends, 2);
  EXPECT_GE(p.clears, 2) << "each question page starts clean";
  EXPECT_EQ(p.byes, 1);
  // Every point of the answer, in the order written, one line per stroke.
  ASSERT_EQ(p.pen_points.size(), sample_points);
  std::size_t at = 0;
  for (std::size_t i = 0; i < sample->size(); ++i) {
    SCOPED_TRACE(testing::Message() << "stroke " << i);
    for (const auto& want : (*sample)[i].points) {
      const auto& got = p.pen_points[at++];
      EXPECT_EQ(got.uid, k_uid);
      EXPECT_EQ(got.line, p.pen_points[0].line + static_cast<std::int32_t>(i));
      EXPECT_EQ(got.x, static_cast<std::uint32_t>(want.x));
      EXPECT_EQ(got.y, static_cast<std::uint32_t>(want.y));
      EXPECT_EQ(got.page, (*sample)[i].page);
    }
  }
  std::set<std::string> paths;
  for (const auto& r : web.requests()) paths.insert(r.path);
  for (const char* path : {"/account/login", "/lessons/getstunowlesson", "/cluster/getServer", "/cluster/getVersion"}) {
    EXPECT_EQ(paths.count(path), 1u) << path;
  }

  std::lock_guard<std::mutex> lock(web_service_lock());
  web_service_client().connect("127.0.0.1", 1);
}

int main(int argc, char** argv) {
  test_support::temp_appdata appdata;
  test_support::temp_dir runtime;
  // Temporary files and the pen socket's folder stay private to this run.
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  start_logging("whole_lesson_test", appdata.path() + "/log");
  register_pen_streamer();
  int rc = test_support::run_toolkit_tests(argc, argv);
  stop_logging();
  return rc;
}
