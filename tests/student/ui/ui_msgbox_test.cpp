// The message box after submitting: modal inside a plain owner window, gone by
// itself after its two seconds.
#include "student/ui/ui_msgbox.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <chrono>

#include "tests/support/owner_window.h"
#include "tests/support/qt_test_main.h"

namespace {

using test_support::owner_window;

// A click through the window system, as the pupil's would come: modality applies.
bool owner_takes_a_click(owner_window& owner) {
  CControlUI* button = owner.control(u"btnOwner");
  RECT r = button->GetPos();
  owner.notes.clear();
  QTest::mouseClick(window_widget(owner.hwnd())->windowHandle(), Qt::LeftButton, {},
                    QPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2));
  QCoreApplication::processEvents();
  return !owner.notes.empty();
}

QWidget* shown_box() {
  for (QWidget* w : QApplication::allWidgets()) {
    if (w->isVisible() && w->objectName() == "ui_msgbox") return w;
  }
  return nullptr;
}

}  // namespace

TEST(ui_msgbox, modal_inside_the_owner_until_it_closes_itself_after_two_seconds) {
  owner_window owner;
  ASSERT_TRUE(owner_takes_a_click(owner));
  QWidget* owner_widget = window_widget(owner.hwnd());
  CControlUI* focused = owner.control(u"btnOwner");
  focused->SetFocus();
  QWidget* box = nullptr;
  bool owner_click_reached = true;
  bool box_has_keyboard = false;
  QRect box_rect;
  int nested_checks = 0;
  // Looks at the box while its modal loop runs.
  QTimer probe;
  probe.setInterval(50);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    QWidget* shown = shown_box();
    if (!shown || nested_checks++ > 0) return;
    box = shown;
    box_rect = shown->geometry();
    box_has_keyboard = QApplication::focusWidget() == shown;
    owner_click_reached = owner_takes_a_click(owner);
  });
  probe.start();
  auto start = std::chrono::steady_clock::now();
  UINT code = ui_msgbox::show_modal(owner.hwnd());
  auto lived = std::chrono::steady_clock::now() - start;
  probe.stop();
  EXPECT_EQ(code, 1u);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->windowTitle(), "答案已提交");
  // A child window centred in the owner: no window system places it.
  EXPECT_EQ(box->parentWidget(), owner_widget);
  EXPECT_FALSE(box->isWindow());
  EXPECT_EQ(box_rect.center(), owner_widget->rect().center()) << box_rect.x() << "," << box_rect.y();
  EXPECT_TRUE(box_has_keyboard);
  EXPECT_FALSE(owner_click_reached);
  // The keyboard is back where it was.
  EXPECT_TRUE(focused->IsFocused());
  // Its own timer closes it: not before the two seconds, and with no one's help.
  EXPECT_GE(lived, std::chrono::milliseconds(ui_msgbox::k_lifetime_ms));
  EXPECT_LT(lived, std::chrono::seconds(30));
  // The owner takes clicks again once the box is gone.
  EXPECT_TRUE(owner_takes_a_click(owner));
}

TEST(ui_msgbox, centred_over_the_part_of_the_owner_it_is_given_and_esc_closes_it) {
  owner_window owner;
  const RECT over{200, 40, 360, 300};
  QRect seen;
  QTimer::singleShot(0, [&] {
    if (QWidget* box = shown_box()) {
      seen = box->geometry();
      QTest::keyClick(box, Qt::Key_Escape);
    }
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ui_msgbox::show_modal(owner.hwnd(), &over), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ui_msgbox::k_lifetime_ms));
  ASSERT_FALSE(seen.isNull());
  EXPECT_EQ(seen.left() + seen.width() / 2, (over.left + over.right) / 2);
  EXPECT_EQ(seen.top() + seen.height() / 2, (over.top + over.bottom) / 2);
}

TEST(ui_msgbox, without_its_skin_there_is_no_box_and_no_wait) {
  owner_window owner;
  test_support::temp_dir empty;
  std::u16string source = CPaintManagerUI::GetResourcePath();
  CPaintManagerUI::SetResourcePath(QString::fromStdString(empty.path()).toStdU16String());
  UINT code = ui_msgbox::show_modal(owner.hwnd());
  CPaintManagerUI::SetResourcePath(source);
  EXPECT_EQ(code, static_cast<UINT>(-1));
}

int main(int argc, char** argv) { return test_support::run_toolkit_tests(argc, argv); }
