// The client's windows on small and dense screens: run once per screen (the
// offscreen platform's screen and QT_SCALE_FACTOR come from the test's
// environment, LUMO_SCREEN names the screen in device pixels, "1366x768").
#include <QGuiApplication>
#include <QScreen>

#include "student/ui/ui_login.h"
#include "tests/support/ui_main_fixture.h"

using namespace ui_main_support;

namespace {

QRect rect_of(HWND hwnd) {
  RECT r{};
  GetWindowRect(hwnd, &r);
  return QRect(r.left, r.top, r.width(), r.height());
}

QRect area() { return QGuiApplication::primaryScreen()->availableGeometry(); }

// The scale that makes a w x h window fit the area, never above 1.
double fitting(int w, int h) {
  return std::min({1.0, static_cast<double>(area().width()) / w, static_cast<double>(area().height()) / h});
}

}  // namespace

TEST_F(ui_main_test, the_screen_is_the_one_the_test_asks_for) {
  const char* screen = std::getenv("LUMO_SCREEN");
  ASSERT_NE(screen, nullptr);
  QScreen* s = QGuiApplication::primaryScreen();
  double ratio = s->devicePixelRatio();
  QString physical = QString("%1x%2").arg(qRound(s->geometry().width() * ratio)).arg(qRound(s->geometry().height() * ratio));
  EXPECT_EQ(physical.toStdString(), screen);
}

TEST_F(ui_main_test, the_main_window_stays_inside_the_screen_and_scales_its_content_to_fit) {
  start_services(scenario_json({lesson_json("数学", 25), lesson_json("语文", 26)}, "一个名字非常非常非常长的同学"));
  open_on_schedule();
  QRect window = rect_of(hwnd_);
  EXPECT_TRUE(area().contains(window)) << window.x() << "," << window.y() << " " << window.width() << "x" << window.height();
  double scale = GetWindowScale(hwnd_);
  EXPECT_NEAR(scale, fitting(960, 680), 0.011);
  EXPECT_NEAR(window.width(), 960 * scale, 1.0);
  EXPECT_NEAR(window.height(), 680 * scale, 1.0);

  // Everything of the header is inside the window, the name cut short.
  QRect client(0, 0, window.width(), window.height());
  for (const char16_t* name : {u"lblAvatar", u"lblNickName", u"btnDetail", u"btnMin", u"btnClose"}) {
    SCOPED_TRACE(QString::fromStdU16String(name).toStdString());
    RECT p = get(name)->GetPos();
    EXPECT_TRUE(client.contains(QRect(p.left, p.top, p.width(), p.height())));
  }
  RECT close = get(u"btnClose")->GetPos();
  EXPECT_NEAR(close.width(), 20 * scale, 1.0);
  RECT name = get(u"lblNickName")->GetPos();
  EXPECT_LT(name.right, get(u"btnDetail")->GetPos().left + 1);

  // The lessons' list keeps its place below the header, scaled alike.
  RECT list = get(u"lstSchedule")->GetPos();
  EXPECT_NEAR(list.width(), 908 * scale, 2.0);
  EXPECT_LE(list.bottom, window.height());

  // The floating buttons sit inside the window, at the window's scale.
  floating_buttons buttons;
  buttons.show(hwnd_);
  for (int i = 0; i < floating_buttons::count; ++i) {
    SCOPED_TRACE(i);
    HWND b = buttons.button(static_cast<floating_buttons::which>(i));
    ASSERT_NE(b, nullptr);
    QRect r = rect_of(b);
    EXPECT_TRUE(window.contains(r));
    EXPECT_NEAR(r.width(), floating_buttons::k_placements[static_cast<size_t>(i)].width * scale, 1.0);
    EXPECT_EQ(GetWindowScale(b), scale);
  }
  buttons.close();

  // So does the banner, with a title a person reads.
  status_banner banner;
  banner.show(hwnd_, u"网络断开，正在重新连接…");
  ASSERT_NE(banner.window(), nullptr);
  QRect b = rect_of(banner.window());
  EXPECT_TRUE(window.contains(b));
  EXPECT_NEAR(b.width(), ui_banner::k_width * scale, 1.0);
  EXPECT_NEAR(b.left() - window.left(), ui_banner::k_x * scale, 1.0);
  EXPECT_EQ(window_widget(banner.window())->windowTitle(), "提示");
  // A child window, placed in the main window's client coordinates: it sits
  // over the question's side, no ink under it.
  const QRect in_client = window_widget(banner.window())->geometry();
  EXPECT_FALSE(window_widget(banner.window())->isWindow());
  EXPECT_NEAR(in_client.left(), ui_banner::k_x * scale, 1.0);
  EXPECT_NEAR(in_client.top(), ui_banner::k_y * scale, 1.0);
  PenWnd* pen = window_->pen_window();
  ASSERT_NE(pen, nullptr);
  const QRect paper = pen->geometry();
  EXPECT_FALSE(in_client.intersects(paper))
      << in_client.x() << "," << in_client.y() << " " << in_client.width() << "x" << in_client.height() << " and "
      << paper.x() << "," << paper.y() << " " << paper.width() << "x" << paper.height();
  // The room the question's view leaves for it holds it whole.
  EXPECT_LE(in_client.bottom(), (60 + ui_banner::k_room_below_title) * scale);
  banner.close();
}

TEST_F(ui_main_test, the_login_window_opens_inside_the_screen_at_its_skin_size_when_it_fits) {
  start_services(scenario_json({}));
  auto* login = new ui_login;
  HWND hwnd = login->Create(nullptr, u"ui_login", UI_WNDSTYLE_DIALOG, 0);
  ASSERT_NE(hwnd, nullptr);
  login->CenterWindow();
  login->ShowWindow();
  QRect r = rect_of(hwnd);
  EXPECT_TRUE(area().contains(r));
  EXPECT_NEAR(GetWindowScale(hwnd), fitting(380, 420), 0.011);
  PostMessage(hwnd, WM_CLOSE, 0, 0);
  EXPECT_TRUE(wait_for([&] { return !IsWindow(hwnd); }));
}

int main(int argc, char** argv) { return run_ui_main_tests(argc, argv, "screen_fit_test"); }
