// The popup under the pupil's name, opened over a plain owner window.
#include "student/ui/ui_popup.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include "student/startup_values.h"
#include "tests/support/log_capture.h"
#include "tests/support/owner_window.h"
#include "tests/support/qt_test_main.h"

namespace {

using test_support::owner_window;
using test_support::wait_ui;

// Opens the popup over an owner window and checks where it appears, how it treats the owner's
// option button and the ways it ends. It can close at once because the option was already
// selected, close after losing activation and tell the owner, or sign the pupil out and close the
// owner too. The tests tell these apart by the messages the owner receives and by the log. Closing
// is not immediate, so they wait for its effects.
RECT rect_of(HWND hwnd) {
  RECT r{};
  GetWindowRect(hwnd, &r);
  return r;
}

}  // namespace

TEST(ui_popup, opens_between_the_name_and_the_option_and_marks_the_option_from_the_name) {
  for (bool from_name : {true, false}) {
    SCOPED_TRACE(from_name);
    // A new owner for each round, so that the option starts out unselected both times.
    owner_window owner;
    test_support::log_capture log;
    HWND popup = ui_popup::open(owner.hwnd(), owner.GetPaintManager(), from_name);
    ASSERT_NE(popup, nullptr);
    EXPECT_TRUE(log.has_line("详情"));
    QWidget* w = window_widget(popup);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->objectName(), "ui_popup");
    EXPECT_EQ(w->windowTitle(), "个人信息");
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(GetParent(popup), owner.hwnd());
    RECT d = owner.control(u"btnDetail")->GetPos();
    RECT n = owner.control(u"lblNickName")->GetPos();
    // Centres the popup, 100 wide, between the two controls, 16 below the option. With d.right 700
    // and n.left 720 the middle is 710 and the left edge 660. The result is in client coordinates,
    // while GetWindowRect reports screen ones, hence the conversion.
    POINT expected{(d.right + n.left) / 2 - 50, d.bottom + 16};
    ClientToScreen(owner.hwnd(), &expected);
    RECT at = rect_of(popup);
    EXPECT_EQ(at.left, expected.x);
    EXPECT_EQ(at.top, expected.y);
    EXPECT_EQ(at.width(), 100);
    EXPECT_EQ(at.height(), 50);
    // From the option itself, the option's own click toggles it.
    EXPECT_EQ(owner.control<COptionUI>(u"btnDetail")->IsSelected(), from_name);
  }
}

TEST(ui_popup, a_click_while_the_option_is_selected_closes_it_at_once) {
  owner_window owner;
  owner.control<COptionUI>(u"btnDetail")->Selected(true);
  test_support::log_capture log;
  // Null is the expected answer here, although the exit line awaited next shows that a popup did
  // come to its end.
  EXPECT_EQ(ui_popup::open(owner.hwnd(), owner.GetPaintManager(), false), nullptr);
  ASSERT_TRUE(wait_ui([&] { return log.has_line_starting("ui_popup exit", google::GLOG_ERROR); }));
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == "ui_popup") {
      EXPECT_FALSE(w->isVisible());
    }
  }
  // This way of closing sends no WM_POPUP_CLOSED, unlike the loss of activation in the next test.
  EXPECT_TRUE(owner.messages.empty() || !owner.got(WM_POPUP_CLOSED));
}

TEST(ui_popup, losing_activation_tells_the_owner_and_closes) {
  owner_window owner;
  HWND popup = ui_popup::open(owner.hwnd(), owner.GetPaintManager(), true);
  ASSERT_NE(popup, nullptr);
  QWidget* w = window_widget(popup);
  // The popup must be active first, or activating the owner would take nothing away from it.
  ASSERT_TRUE(wait_ui([&] { return QApplication::activeWindow() == w; }));
  test_support::log_capture log;
  // The pupil clicks elsewhere: the owner becomes active.
  window_widget(owner.hwnd())->activateWindow();
  ASSERT_TRUE(wait_ui([&] { return !IsWindow(popup); }));
  ASSERT_TRUE(wait_ui([&] { return owner.got(WM_POPUP_CLOSED); }));
  // WM_CLOSE reaches the owner only on signing out; here the owner has to stay open.
  EXPECT_FALSE(owner.got(WM_CLOSE));
  EXPECT_TRUE(log.has_line_starting("ui_popup exit", google::GLOG_ERROR));
}

TEST(ui_popup, the_exit_button_signs_out_and_closes_the_owner) {
  // The flag outlives a test: cleared here so that only the click can set it, and again at the end
  // for whatever runs next.
  startup_values::set_relogin(false);
  owner_window owner;
  bool closed = false;
  // Keeps the first WM_CLOSE on record; messages that come later do not reset it.
  owner.on_message = [&](UINT msg, WPARAM, LPARAM, bool&) { closed = closed || msg == WM_CLOSE; };
  HWND popup = ui_popup::open(owner.hwnd(), owner.GetPaintManager(), true);
  ASSERT_NE(popup, nullptr);
  test_support::log_capture log;
  test_support::click_window(popup);
  EXPECT_TRUE(startup_values::relogin());
  EXPECT_TRUE(log.has_line(std::string(69, '=') + "btnExit"));
  ASSERT_TRUE(wait_ui([&] { return closed && !IsWindow(owner.hwnd()) && !IsWindow(popup); }));
  EXPECT_TRUE(log.has_line_starting("ui_popup exit", google::GLOG_ERROR));
  startup_values::set_relogin(false);
}

int main(int argc, char** argv) { return test_support::run_toolkit_tests(argc, argv); }
