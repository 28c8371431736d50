// The pointer follower on a real X server (a private Xvfb): where the pointer
// lands, at 100 % and at a scale, and the windows that keep it still: this
// program's own (child, window of its own, minimised) and another program's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QCursor>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <vector>
#include <string>

#include "platform/toolkit/pointer_follower.h"
#include "tests/support/test_support.h"

namespace {

using test_support::wait_until;

void pump() { QApplication::processEvents(); }

bool shown(QWidget& w) {
  return wait_until([&] { return w.windowHandle() != nullptr && w.windowHandle()->isExposed(); },
                    std::chrono::seconds(10), pump);
}

// Pointer positions compare within a pixel: at a scale the display's pixels
// are not the window's.
bool near(QPoint a, QPoint b) { return (a - b).manhattanLength() <= 2; }

class pointer_follower_test : public ::testing::Test {
 protected:
  void SetUp() override {
    top_.setGeometry(100, 100, 600, 400);
    pen_ = new QWidget(&top_);
    pen_->setGeometry(50, 40, 400, 300);
    top_.show();
    ASSERT_TRUE(shown(top_));
    QCursor::setPos(5, 5);
    ASSERT_TRUE(wait_until([] { return near(QCursor::pos(), QPoint(5, 5)); }, std::chrono::seconds(5), pump));
  }

  // Follows and lets the display take it: true when the pointer is now at `at`.
  bool follow_lands(QPoint at) {
    follower_.forget();
    follower_.follow(pen_, at);
    pointer_follower::flush();
    const QPoint want = pen_->mapToGlobal(at);
    return wait_until([&] { return near(QCursor::pos(), want); }, std::chrono::milliseconds(500), pump);
  }
  bool stays_put(QPoint at) {
    QCursor::setPos(5, 5);
    follower_.forget();
    return !follower_.follow(pen_, at) && near(QCursor::pos(), QPoint(5, 5));
  }

  QWidget top_;
  QWidget* pen_ = nullptr;
  pointer_follower follower_;
};

TEST_F(pointer_follower_test, the_pointer_lands_on_the_point_of_the_widget) {
  for (QPoint at : {QPoint(0, 0), QPoint(200, 150), QPoint(399, 299), QPoint(7, 280)}) {
    SCOPED_TRACE(testing::Message() << at.x() << "," << at.y());
    EXPECT_TRUE(follow_lands(at));
  }
}

// The pointer as the display has it, asked over a connection of its own:
// asking over Qt's would send what Qt's connection still holds.
QPoint display_pointer(xcb_connection_t* c) {
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_query_pointer_reply_t* r = xcb_query_pointer_reply(c, xcb_query_pointer(c, screen->root), nullptr);
  QPoint at = r != nullptr ? QPoint(r->root_x, r->root_y) : QPoint(-1, -1);
  free(r);
  return at;
}

TEST_F(pointer_follower_test, the_move_reaches_the_display_with_the_repaint_that_follows_it) {
  xcb_connection_t* other = xcb_connect(nullptr, nullptr);
  ASSERT_EQ(xcb_connection_has_error(other), 0);
  const QPoint at(250, 120);
  ASSERT_TRUE(follower_.follow(pen_, at));
  pen_->repaint(QRect(at - QPoint(20, 20), QSize(40, 40)));
  const double ratio = top_.windowHandle()->devicePixelRatio();
  const QPoint want = pen_->mapToGlobal(at) * ratio;
  // No Qt events run meanwhile: only the repaint sent the move.
  EXPECT_TRUE(wait_until([&] { return near(display_pointer(other), want); }, std::chrono::seconds(2)));
  xcb_disconnect(other);
}

TEST_F(pointer_follower_test, the_pointer_stays_where_the_widget_does_not_show) {
  EXPECT_TRUE(stays_put(QPoint(400, 10))) << "outside the widget";
  // This program's own windows count at every move, not only when the
  // display is asked: the display's answer here stays as it was at the start.
  follower_ = pointer_follower(60 * 1000);
  ASSERT_TRUE(follow_lands(QPoint(20, 20)));
  const auto stays_put_unasked = [&](QPoint at) {
    QCursor::setPos(5, 5);
    return !follower_.follow(pen_, at) && near(QCursor::pos(), QPoint(5, 5));
  };

  QWidget sibling(&top_);
  sibling.setGeometry(200, 100, 100, 100);
  sibling.show();
  pump();
  EXPECT_TRUE(stays_put_unasked(QPoint(200, 100))) << "a child of the window over it";
  EXPECT_TRUE(follow_lands(QPoint(20, 20))) << "beside that child";
  sibling.hide();

  QWidget own(nullptr, Qt::Tool | Qt::FramelessWindowHint);
  own.setGeometry(QRect(pen_->mapToGlobal(QPoint(100, 100)), QSize(80, 80)));
  own.show();
  ASSERT_TRUE(shown(own));
  EXPECT_TRUE(stays_put_unasked(QPoint(120, 120))) << "a window of its own of this program";
  EXPECT_TRUE(follow_lands(QPoint(300, 250))) << "away from that window";
  own.hide();
  pump();

  pen_->hide();
  EXPECT_TRUE(stays_put_unasked(QPoint(120, 120))) << "the widget hidden";
  pen_->show();
  top_.showMinimized();
  ASSERT_TRUE(wait_until([&] { return top_.isMinimized(); }, std::chrono::seconds(5), pump));
  EXPECT_TRUE(stays_put_unasked(QPoint(120, 120))) << "its window minimised";
}

TEST_F(pointer_follower_test, our_windows_moved_closed_or_stacked_anew_are_seen_at_the_next_move) {
  // The display's answer stays as it was at the start: only the follower's own
  // view of this program's windows can tell these apart.
  follower_ = pointer_follower(60 * 1000);
  ASSERT_TRUE(follow_lands(QPoint(120, 120)));
  const auto lands_unasked = [&](QPoint at) {
    QCursor::setPos(5, 5);
    pump();
    if (!follower_.follow(pen_, at)) return false;
    pointer_follower::flush();
    const QPoint want = pen_->mapToGlobal(at);
    return wait_until([&] { return near(QCursor::pos(), want); }, std::chrono::milliseconds(500), pump);
  };
  QWidget own(nullptr, Qt::Tool | Qt::FramelessWindowHint);
  auto* sibling = new QWidget(&top_);
  sibling->setGeometry(300, 200, 60, 60);
  struct step {
    const char* what;
    std::function<void()> act;
    QPoint at;
    bool lands;
  };
  const std::vector<step> steps = {
      {"a window of ours shown over the point", [&] {
         own.setGeometry(QRect(pen_->mapToGlobal(QPoint(100, 100)), QSize(80, 80)));
         own.show();
         shown(own);
       }, QPoint(120, 120), false},
      {"that window moved away", [&] { own.move(pen_->mapToGlobal(QPoint(250, 20))); }, QPoint(120, 120), true},
      {"the same point once more", [] {}, QPoint(120, 120), true},
      {"that window moved back", [&] { own.move(pen_->mapToGlobal(QPoint(100, 100))); }, QPoint(120, 120), false},
      {"that window closed", [&] { own.close(); }, QPoint(120, 120), true},
      {"a child shown over the point", [&] { sibling->show(); }, QPoint(270, 170), false},
      {"the pen widget raised above it", [&] { pen_->raise(); }, QPoint(270, 170), true},
      {"the child raised again", [&] { sibling->raise(); }, QPoint(270, 170), false},
      {"the child deleted", [&] { delete sibling; }, QPoint(270, 170), true},
      {"the pen widget moved partly out of its window", [&] { pen_->move(400, 40); }, QPoint(250, 100), false},
      {"and back", [&] { pen_->move(50, 40); }, QPoint(250, 100), true},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    pump();
    EXPECT_EQ(lands_unasked(s.at), s.lands);
  }
}

TEST_F(pointer_follower_test, while_following_steadily_the_moves_echo_is_dropped_and_the_pupils_own_moves_are_not) {
  // Mouse moves as the window gets them from the display, in its own pixels.
  struct move_spy : QObject {
    std::vector<QPoint> moves;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::MouseMove) moves.push_back(static_cast<QMouseEvent*>(e)->position().toPoint());
      return false;
    }
  } spy;
  top_.windowHandle()->installEventFilter(&spy);
  xcb_connection_t* other = xcb_connect(nullptr, nullptr);
  ASSERT_EQ(xcb_connection_has_error(other), 0);
  const auto in_top = [&](QPoint at) { return pen_->mapTo(&top_, at); };
  const auto seen = [&](QPoint at) {
    return std::any_of(spy.moves.begin(), spy.moves.end(), [&](QPoint m) { return near(m, in_top(at)); });
  };
  // Someone else moves the pointer (a hand on the mouse), over its own connection.
  const auto hand_moves_to = [&](QPoint at) {
    const QPoint g = pen_->mapToGlobal(at) * top_.windowHandle()->devicePixelRatio();
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(other)).data;
    xcb_warp_pointer(other, XCB_NONE, screen->root, 0, 0, 0, 0, static_cast<std::int16_t>(g.x()),
                     static_cast<std::int16_t>(g.y()));
    xcb_flush(other);
  };

  // The first move after a pause comes back: the window learns the pointer is in.
  ASSERT_TRUE(follow_lands(QPoint(100, 100)));
  EXPECT_TRUE(wait_until([&] { return seen(QPoint(100, 100)); }, std::chrono::seconds(5), pump));
  // The next ones, a frame apart, do not; a move of the hand in between does.
  ASSERT_TRUE(follower_.follow(pen_, QPoint(110, 100)));
  pointer_follower::flush();
  ASSERT_TRUE(wait_until([&] { return near(QCursor::pos(), pen_->mapToGlobal(QPoint(110, 100))); },
                         std::chrono::seconds(5), pump));
  hand_moves_to(QPoint(200, 200));
  EXPECT_TRUE(wait_until([&] { return seen(QPoint(200, 200)); }, std::chrono::seconds(5), pump));
  EXPECT_FALSE(seen(QPoint(110, 100))) << "the echo of a steady move";
  xcb_disconnect(other);
  top_.windowHandle()->removeEventFilter(&spy);
}

TEST_F(pointer_follower_test, another_programs_window_over_the_point_keeps_the_pointer_still) {
  // A second connection to the display is another program to it.
  xcb_connection_t* other = xcb_connect(nullptr, nullptr);
  ASSERT_EQ(xcb_connection_has_error(other), 0);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(other)).data;
  const QPoint corner = pen_->mapToGlobal(QPoint(100, 100));
  const double ratio = top_.windowHandle()->devicePixelRatio();
  xcb_window_t cover = xcb_generate_id(other);
  const std::uint32_t override_redirect = 1;
  xcb_create_window(other, XCB_COPY_FROM_PARENT, cover, screen->root, static_cast<std::int16_t>(corner.x() * ratio),
                    static_cast<std::int16_t>(corner.y() * ratio), static_cast<std::uint16_t>(100 * ratio),
                    static_cast<std::uint16_t>(100 * ratio), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_OVERRIDE_REDIRECT, &override_redirect);
  xcb_map_window(other, cover);
  // A round trip: the map is done before the follower asks.
  free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));

  EXPECT_TRUE(stays_put(QPoint(150, 150)));
  xcb_unmap_window(other, cover);
  free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));
  EXPECT_TRUE(follow_lands(QPoint(150, 150)));
  xcb_disconnect(other);
}

// A display of the test's own, so that moving the pointer disturbs nobody.
class private_display {
 public:
  private_display() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // Xvfb writes its display number to the write end: that one it inherits.
    ::fcntl(fds[1], F_SETFD, 0);
    std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x800x24",
                                     "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Ends with the test even if the test is killed or aborts, and keeps
      // off its output (the test runner waits for that to close).
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
      ::execvp("Xvfb", argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~private_display() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace

int main(int argc, char** argv) {
  private_display display;
  if (display.name().empty()) {
    std::fprintf(stderr, "cannot start Xvfb\n");
    return 1;
  }
  ::setenv("DISPLAY", display.name().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
