// The floating buttons of the question page over a plain owner window: their
// skins, first placement, placement after a move, clicks and closing.
#include "student/ui/floating_buttons.h"

#include <gtest/gtest.h>

#include <QWidget>

#include "tests/support/owner_window.h"
#include "tests/support/qt_test_main.h"

namespace {

using test_support::owner_window;
using test_support::wait_ui;

// What one button is expected to be and do. `first` is a point in the owner's client area, used
// right after show; `placeholder` names the owner's control whose corner the button takes once
// place has run. A click has to post `message` with `wparam`.
struct button_row {
  floating_buttons::which which;
  const char* class_name;
  const char16_t* window_text;
  POINT first;
  SIZE size;
  const char16_t* placeholder;
  UINT message;
  WPARAM wparam;
};

// Minimise stays last: the click test goes through the rows in order, and its click minimises the
// owner, so the other three are clicked while the owner is still up. It is also the one row told
// apart by its wparam.
const button_row k_rows[] = {
    {floating_buttons::clean, "ui_btnclean", u"擦除重写", {561, 615}, {150, 40}, u"btnAgain", WM_FLOAT_CLEAN, 0},
    {floating_buttons::submit, "ui_btnsubmit", u"提交答案", {731, 615}, {150, 40}, u"btnSubmit", WM_FLOAT_SUBMIT, 0},
    {floating_buttons::close_button, "ui_btnclose", u"关闭", {930, 10}, {20, 20}, u"btnClose", WM_FLOAT_CLOSE, 0},
    {floating_buttons::minimise, "ui_btnmin", u"最小化", {900, 10}, {20, 20}, u"btnMin", WM_SYSCOMMAND, SC_MINIMIZE},
};

// Screen coordinates, where client_rect_of gives the same window relative to its parent.
RECT rect_of(HWND hwnd) {
  RECT r{};
  GetWindowRect(hwnd, &r);
  return r;
}

// Where a child window sits in its parent's client area.
RECT client_rect_of(HWND hwnd) {
  // Right and bottom are left plus width and top plus height, as in a Win32 RECT. QRect::right()
  // is one less: a button at 561 that is 150 wide gives 711 here, but 710 from QRect.
  QRect g = window_widget(hwnd)->geometry();
  return RECT{g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
}

// The owner as the main window uses the buttons: they follow its moves.
class owner_with_buttons : public owner_window {
 public:
  owner_with_buttons() {
    on_message = [this](UINT msg, WPARAM, LPARAM, bool&) {
      // WM_MOVE can come while no buttons exist, before show or after close. The clean button
      // stands for the whole set here.
      if (msg == WM_MOVE && buttons.button(floating_buttons::clean)) buttons.place(hwnd(), GetPaintManager());
    };
  }
  floating_buttons buttons;
};

}  // namespace

TEST(floating_buttons, first_shown_at_their_client_points_then_over_the_placeholders_after_a_move) {
  owner_with_buttons owner;
  owner.buttons.show(owner.hwnd());
  QWidget* owner_widget = window_widget(owner.hwnd());
  for (const button_row& r : k_rows) {
    SCOPED_TRACE(r.class_name);
    HWND h = owner.buttons.button(r.which);
    ASSERT_NE(h, nullptr);
    QWidget* w = window_widget(h);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->objectName().toStdString(), r.class_name);
    EXPECT_EQ(w->windowTitle().toStdU16String(), r.window_text);
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(GetParent(h), owner.hwnd());
    // A child window inside the owner: nothing but the owner places it, and
    // it never takes the keyboard.
    EXPECT_FALSE(w->isWindow());
    EXPECT_EQ(w->parentWidget(), owner_widget);
    // findChildren goes down through all levels, so a focusable widget nested deep in the skin is
    // caught too.
    for (QWidget* c : w->findChildren<QWidget*>()) EXPECT_EQ(c->focusPolicy(), Qt::NoFocus);
    // The position is checked twice, relative to the owner and on the screen. With the owner's
    // client origin at (100, 50), for example, the clean button has to be at (561, 615) in the
    // owner and at (661, 665) on the screen.
    RECT in_owner = client_rect_of(h);
    EXPECT_EQ(in_owner.left, r.first.x);
    EXPECT_EQ(in_owner.top, r.first.y);
    POINT expected = r.first;
    ClientToScreen(owner.hwnd(), &expected);
    RECT at = rect_of(h);
    EXPECT_EQ(at.left, expected.x);
    EXPECT_EQ(at.top, expected.y);
    EXPECT_EQ(at.width(), r.size.cx);
    EXPECT_EQ(at.height(), r.size.cy);
    // Each skin holds its one named button, drawn from its own pictures.
    EXPECT_NE(w->childAt(w->rect().center()), nullptr);
  }
  // Each pass starts from the owner's present position, so the window goes 37 and then 137 to the
  // right, and 21 down each time. The second pass shows that placement follows every move, not
  // just the first.
  for (int move = 0; move < 2; ++move) {
    SCOPED_TRACE(move);
    RECT o = rect_of(owner.hwnd());
    MoveWindow(owner.hwnd(), o.left + 37 + move * 100, o.top + 21, o.width(), o.height(), true);
    // The wait watches only the clean button's left edge. The rows below are then checked with no
    // further wait, so the whole set has to be in place by that time.
    ASSERT_TRUE(wait_ui([&] {
      POINT c = owner.screen_corner(u"btnAgain");
      return rect_of(owner.buttons.button(floating_buttons::clean)).left == c.x;
    }));
    for (const button_row& r : k_rows) {
      SCOPED_TRACE(r.class_name);
      // GetPos is in the owner's client area, so it compares directly with the child geometry.
      RECT p = owner.control(r.placeholder)->GetPos();
      RECT in_owner = client_rect_of(owner.buttons.button(r.which));
      EXPECT_EQ(in_owner.left, p.left);
      EXPECT_EQ(in_owner.top, p.top);
      POINT c = owner.screen_corner(r.placeholder);
      RECT at = rect_of(owner.buttons.button(r.which));
      EXPECT_EQ(at.left, c.x);
      EXPECT_EQ(at.top, c.y);
      EXPECT_EQ(at.width(), r.size.cx);
      EXPECT_EQ(at.height(), r.size.cy);
    }
  }
}

TEST(floating_buttons, a_click_posts_the_buttons_message_to_the_owner) {
  owner_window owner;
  bool minimised_by_default = false;
  owner.on_message = [&](UINT msg, WPARAM w, LPARAM, bool& handled) {
    // `handled` is only read, never set, so the system's own handling still follows.
    if (msg == WM_SYSCOMMAND && w == SC_MINIMIZE) minimised_by_default = !handled;
  };
  floating_buttons buttons;
  buttons.show(owner.hwnd());
  for (const button_row& r : k_rows) {
    SCOPED_TRACE(r.class_name);
    // Each row starts with an empty record, so a message from an earlier click cannot satisfy this
    // one.
    owner.messages.clear();
    test_support::click_window(buttons.button(r.which));
    // Posted: nothing has reached the owner inside the click.
    EXPECT_FALSE(owner.got(r.message, r.wparam));
    ASSERT_TRUE(wait_ui([&] { return owner.got(r.message, r.wparam); }));
  }
  // The minimise message is left to the system's handling, which minimises the owner.
  EXPECT_TRUE(minimised_by_default);
  EXPECT_TRUE(window_widget(owner.hwnd())->isMinimized());
  // The owner's own controls are not clicked (focus moves as windows come and go).
  for (const auto& note : owner.notes) EXPECT_NE(note.first, "click");
  buttons.close();
}

TEST(floating_buttons, closing_destroys_them_and_showing_again_makes_new_ones) {
  owner_window owner;
  floating_buttons buttons;
  buttons.show(owner.hwnd());
  // The handles are kept because button() returns null as soon as close has run, and the old
  // windows can then be followed only through these. Entry i belongs to k_rows[i].
  std::vector<HWND> first;
  for (const button_row& r : k_rows) first.push_back(buttons.button(r.which));
  buttons.close();
  for (const button_row& r : k_rows) EXPECT_EQ(buttons.button(r.which), nullptr);
  // The set forgets its buttons at once, but the windows may take until later events to go.
  ASSERT_TRUE(wait_ui([&] {
    for (HWND h : first) {
      if (IsWindow(h)) return false;
    }
    return true;
  }));
  buttons.show(owner.hwnd());
  for (std::size_t i = 0; i < first.size(); ++i) {
    HWND h = buttons.button(k_rows[i].which);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(h, first[i]);
    EXPECT_TRUE(window_widget(h)->isVisible());
  }
  // Close twice: the second does nothing.
  buttons.close();
  buttons.close();
}

TEST(floating_buttons, a_missing_button_stops_placement_and_the_owner_takes_the_rest_along) {
  owner_window owner;
  floating_buttons buttons;
  buttons.show(owner.hwnd());
  HWND clean = buttons.button(floating_buttons::clean);
  HWND minimise = buttons.button(floating_buttons::minimise);
  PostMessage(minimise, WM_CLOSE, 1, 0);
  ASSERT_TRUE(wait_ui([&] { return !IsWindow(minimise); }));
  EXPECT_EQ(buttons.button(floating_buttons::minimise), nullptr);
  RECT before = rect_of(clean);
  // Placement is all or nothing: with minimise gone, the clean button still exists but has to stay
  // where it was.
  buttons.place(owner.hwnd(), owner.GetPaintManager());
  RECT after = rect_of(clean);
  EXPECT_EQ(after.left, before.left);
  EXPECT_EQ(after.top, before.top);
  // The owner's end takes its buttons with it; the set then has none.
  owner.SendMessage(WM_CLOSE, 0, 0);
  // SendMessage returns after the close has been handled, so this is checked without a wait,
  // unlike the posted close above.
  EXPECT_FALSE(IsWindow(clean));
  for (const button_row& r : k_rows) EXPECT_EQ(buttons.button(r.which), nullptr);
  buttons.place(owner.hwnd(), owner.GetPaintManager());
  buttons.close();
}

TEST(floating_buttons, a_button_whose_skin_cannot_be_loaded_is_absent) {
  owner_window owner;
  test_support::temp_dir empty;
  // The resource path is shared by the whole process. It is saved here and put back straight after
  // show, before any check, so later tests still find their skins.
  std::u16string source = CPaintManagerUI::GetResourcePath();
  CPaintManagerUI::SetResourcePath(QString::fromStdString(empty.path()).toStdU16String());
  floating_buttons buttons;
  buttons.show(owner.hwnd());
  CPaintManagerUI::SetResourcePath(source);
  for (const button_row& r : k_rows) EXPECT_EQ(buttons.button(r.which), nullptr);
  // With no buttons made, place and close have nothing to act on and have to return quietly.
  buttons.place(owner.hwnd(), owner.GetPaintManager());
  buttons.close();
}

int main(int argc, char** argv) { return test_support::run_toolkit_tests(argc, argv); }
