// The teacher's view in a real browser engine under the offscreen platform,
// served by the simulator on loopback, with a real client session as the pupil.
#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "student/classroom_session.h"
#include "tests/support/test_support.h"
#include "tools/classroom_sim/classroom_server.h"
#include "tools/classroom_sim/scenario.h"
#include "tools/classroom_sim/teacher_feed.h"
#include "tools/classroom_sim/web_service.h"

namespace {

using namespace std::chrono_literals;

void pump() { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); }

bool wait_for(const std::function<bool()>& done) { return test_support::wait_until(done, 30s, pump); }

struct questions_seen {
  std::mutex mutex;
  std::vector<std::string> texts;
  static void store(const std::string& text, std::int64_t, void* self) {
    auto* q = static_cast<questions_seen*>(self);
    std::lock_guard<std::mutex> lock(q->mutex);
    q->texts.push_back(text);
  }
  bool has(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& t : texts) {
      if (t.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

class teacher_page : public ::testing::Test {
 protected:
  teacher_page()
      : feed_(server_, [](std::int64_t, const std::string&) { return std::string("小明"); }),
        web_(classroom_sim::scenario{}) {}

  void SetUp() override {
    ASSERT_TRUE(server_.start("127.0.0.1", 0));
    web_.serve_teacher_view(server_, feed_);
    ASSERT_TRUE(web_.start("127.0.0.1", 0));
    session_.set_question_handler(&questions_seen::store, &questions_);
    ASSERT_TRUE(session_.connect("127.0.0.1", server_.port()));
    ASSERT_TRUE(session_.send_login("13800000000", "e10adc3949ba59abbe56e057f20f883e", 1024, 101, 25));
    ASSERT_TRUE(wait_for([&] { return server_.logged_in_count() == 1; }));
    view_ = std::make_unique<QWebEngineView>();
    view_->resize(1100, 800);
    view_->show();
    view_->load(QUrl(QString::fromStdString(web_.base_url() + "/teacher")));
  }

  void TearDown() override {
    view_.reset();
    session_.set_question_handler(nullptr, nullptr);
    session_.disconnect();
    web_.stop();
    server_.stop();
  }

  // The value of a script in the page, once it has run.
  QVariant js(const QString& code) {
    auto result = std::make_shared<std::pair<bool, QVariant>>(false, QVariant());
    view_->page()->runJavaScript(code, [result](const QVariant& v) { *result = {true, v}; });
    wait_for([&] { return result->first; });
    return result->second;
  }
  bool wait_js(const QString& condition) {
    return wait_for([&] { return js("!!(" + condition + ")").toBool(); });
  }
  int drawn() { return js("window.teacherView ? teacherView.pointsDrawn(1024) : -1").toInt(); }
  int ink() { return js("window.teacherView ? teacherView.inkPixels(1024) : -1").toInt(); }

  void send_stroke(std::int32_t line, std::uint32_t x0, std::uint32_t y, int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(session_.send_pen(1024, 101, 25, line, x0 + 100u * static_cast<std::uint32_t>(i), y, "1536.0.1.2"));
    }
  }

  classroom_sim::classroom_server server_;
  classroom_sim::teacher_feed feed_;
  classroom_sim::web_service web_;
  classroom_session session_;
  questions_seen questions_;
  std::unique_ptr<QWebEngineView> view_;
};

TEST_F(teacher_page, shows_the_pupil_and_draws_their_points_as_they_arrive) {
  ASSERT_TRUE(wait_js("window.teacherView && teacherView.live() && teacherView.cardCount() === 1"));
  EXPECT_EQ(js("document.querySelector('.card .who').textContent").toString().left(2), QString("小明"));
  EXPECT_EQ(js("document.querySelector('.card .badge').textContent").toString(), QString("in class"));
  EXPECT_EQ(ink(), 0);

  send_stroke(1, 1000, 1500, 21);
  ASSERT_TRUE(wait_for([&] { return drawn() == 21; })) << drawn();
  // About one pixel of ink a step along the 2000 units (some 120 pixels) of the line.
  EXPECT_GT(ink(), 60);
  const int ink_before = ink();

  // A re-push makes the client send the same stroke again: it is drawn once.
  send_stroke(1, 1000, 1500, 21);
  send_stroke(2, 1000, 3000, 1);
  ASSERT_TRUE(wait_for([&] { return drawn() >= 22; }));
  EXPECT_EQ(drawn(), 22);
  EXPECT_EQ(server_.pen_point_count(1024), 43u);
  EXPECT_GE(ink(), ink_before);

  // The pupil's clear empties the card; a question end marks it submitted.
  ASSERT_TRUE(session_.send_clear_pen_path(1024, 101, 25));
  ASSERT_TRUE(wait_for([&] { return drawn() == 0; }));
  EXPECT_EQ(ink(), 0);
  ASSERT_TRUE(session_.send_question_end(1024, 101, 25));
  ASSERT_TRUE(wait_js("teacherView.pupil(1024).question === 'submitted'"));
  EXPECT_EQ(js("document.querySelectorAll('.card .badge')[1].textContent").toString(), QString("submitted"));
}

TEST_F(teacher_page, writing_is_large_enough_to_read_and_another_question_starts_a_clean_card) {
  ASSERT_TRUE(wait_js("window.teacherView && teacherView.live() && teacherView.cardCount() === 1"));
  ASSERT_EQ(server_.push_question(5, "<p>q</p>"), 1);
  ASSERT_TRUE(wait_js("teacherView.pupil(1024).questionId === 5"));
  // A stroke as high as a ruled line (215 pen units), like a letter: some
  // 21 pixels on the card (it was 13, too small to read).
  for (std::uint32_t i = 0; i <= 10; ++i) ASSERT_TRUE(session_.send_pen(1024, 101, 25, 1, 1000, 1500 + 21 * i, "1536.0.1.2"));
  ASSERT_TRUE(wait_for([&] { return drawn() == 11; })) << drawn();
  EXPECT_GE(js("teacherView.inkHeight(1024)").toDouble(), 20.0);
  // The next question: the card empties, as the pupil's page does.
  ASSERT_EQ(server_.push_question(6, "<p>r</p>"), 1);
  ASSERT_TRUE(wait_for([&] { return drawn() == 0; }));
  EXPECT_EQ(ink(), 0);
  ASSERT_TRUE(session_.send_pen(1024, 101, 25, 1, 2000, 2000, "1536.0.1.2"));
  ASSERT_TRUE(wait_for([&] { return drawn() == 1; }));
}

TEST_F(teacher_page, the_push_buttons_reach_the_pupil) {
  ASSERT_TRUE(wait_js("window.teacherView && teacherView.cardCount() === 1"));
  js("document.getElementById('qid').value = '31';"
     "document.getElementById('html').value = '<p>3 + 4 = ?</p>\\n<p>写出过程</p>';"
     "document.querySelector('header button[data-command=push]').click();");
  ASSERT_TRUE(wait_for([&] { return questions_.has("<p>3 + 4 = ?</p> <p>写出过程</p>"); }));
  ASSERT_TRUE(wait_js("teacherView.lastReply() === 'question sent to 1 pupil'"));
  ASSERT_TRUE(wait_js("teacherView.pupil(1024).question === 'writing' && teacherView.pupil(1024).questionId === 31"));
  // The card's own button: the same command for this pupil only.
  js("document.getElementById('html').value = '<p>only you</p>';"
     "document.querySelector('.card button[data-command=push]').click();");
  ASSERT_TRUE(wait_for([&] { return questions_.has("only you"); }));
  js("document.querySelector('.card button[data-command=drop]').click();");
  ASSERT_TRUE(wait_js("teacherView.pupil(1024).connection === 'offline'"));
  EXPECT_EQ(server_.logged_in_count(), 0);
}

}  // namespace

int main(int argc, char** argv) {
  // The engine refuses to run as root with its sandbox on.
  if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
