// The message box after submitting: modal over a plain owner window, gone by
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

}  // namespace

TEST(ui_msgbox, modal_over_the_owner_until_it_closes_itself_after_two_seconds) {
  owner_window owner;
  ASSERT_TRUE(owner_takes_a_click(owner));
  QWidget* box = nullptr;
  bool owner_click_reached = true;
  int nested_checks = 0;
  // Looks at the box while its modal loop runs.
  QTimer probe;
  probe.setInterval(50);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || modal->objectName() != "ui_msgbox" || nested_checks++ > 0) return;
    box = modal;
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
  EXPECT_FALSE(owner_click_reached);
  // Its own timer closes it: not before the two seconds, and with no one's help.
  EXPECT_GE(lived, std::chrono::milliseconds(ui_msgbox::k_lifetime_ms));
  EXPECT_LT(lived, std::chrono::seconds(30));
  // The owner takes clicks again once the box is gone.
  EXPECT_TRUE(owner_takes_a_click(owner));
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
