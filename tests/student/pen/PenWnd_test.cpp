// The pen window under a real Qt event loop: pen events to strokes, parent
// messages and the path listener; repaint squares, pointer, dragging; and a
// window that goes away while the pen service still streams.
#include "student/pen/PenWnd.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QRegion>
#include <QMouseEvent>
#include <QPaintEvent>

#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/toolkit/qt_message_bridge.h"
#include "student/pen/pen_streamer.h"
#include "tests/student/pen/fake_pen_service.h"
#include "tests/support/pen_window_support.h"
#include "tests/support/qt_test_main.h"
#include "tests/support/test_support.h"

namespace {

using test_support::parent_window;
using test_support::path_recorder;

// Records the rectangles the window is asked to paint.
struct paint_spy : QObject {
  std::vector<QRect> rects;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) rects.push_back(static_cast<QPaintEvent*>(e)->rect());
    return false;
  }
};

void pump() { QCoreApplication::processEvents(); }

bool wait_for(const std::function<bool()>& done) {
  return test_support::wait_until(done, std::chrono::seconds(20), pump);
}

class PenWnd_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    register_pen_streamer();
    ::setenv("LUMO_PEN_SOCKET", (dir_.path() + "/pen.sock").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("LUMO_PEN_SOCKET"); }

  std::string socket_path() const { return dir_.path() + "/pen.sock"; }

  // A 400 x 600 pen window shown in `parent`, its first paint done and settled,
  // its paints recorded by `spy`; null when it never painted.
  static PenWnd* show_pen(parent_window& parent, paint_spy& spy) {
    PenWnd* pen = new PenWnd();
    pen->Create(&parent.widget, parent.hwnd);
    pen->setGeometry(0, 0, 400, 600);
    parent.widget.show();
    pen->show();
    pen->installEventFilter(&spy);
    if (!wait_for([&] { return !spy.rects.empty(); })) return nullptr;
    for (int i = 0; i < 10; ++i) pump();  // let the first show settle
    return pen;
  }

  test_support::temp_dir dir_;
};

}  // namespace

TEST_F(PenWnd_fixture, without_the_pen_component_the_window_still_works) {
  unregister_pen_streamer();
  parent_window parent;
  auto* pen = new PenWnd();
  EXPECT_FALSE(pen->IsLinked());
  HWND hwnd = pen->Create(&parent.widget, parent.hwnd);
  EXPECT_NE(hwnd, nullptr);
  EXPECT_TRUE(IsWindow(hwnd));
  EXPECT_EQ(pen->parentWidget(), &parent.widget);
  EXPECT_EQ(pen->geometry(), QRect(0, 0, 200, 100));
  EXPECT_FALSE(pen->RenderBackBuffer().isNull());
  delete pen;
  EXPECT_FALSE(IsWindow(hwnd));
  register_pen_streamer();
}

TEST_F(PenWnd_fixture, pen_events_fill_the_store_and_reach_parent_and_path_listener) {
  fake_pen_service service(socket_path());
  parent_window parent;
  path_recorder path;
  auto* pen = new PenWnd();
  pen->SetPathListener(&path);
  pen->Create(&parent.widget, parent.hwnd);
  ASSERT_TRUE(pen->IsLinked());
  ASSERT_TRUE(service.accept_client());

  service.send("connect p\ncoord p 1 5 6 1 pg0\ndown p 2\ncoord p 3 4010 5670 1 1.2.3.4\ncoord p 4 2005 0 1 1.2.3.5\n");
  service.send("up p 5\ndown p 6\nup p 7\ndisconnect p\n");
  ASSERT_TRUE(wait_for([&] { return parent.messages.size() >= 2; }));
  EXPECT_EQ(parent.messages, (std::vector<UINT>{WM_PEN_CONNECTED, WM_PEN_DISCONNECTED}));
  const auto& store = pen->strokes();
  EXPECT_EQ(store.line(), 2);
  EXPECT_EQ(store.all(), 0) << "a pen-up right after a pen-down: all=0";
  ASSERT_EQ(store.lines().size(), 2u);
  ASSERT_EQ(store.lines().at(0).size(), 1u) << "a coordinate before any pen-down goes under line 0";
  ASSERT_EQ(store.lines().at(1).size(), 2u);
  EXPECT_FLOAT_EQ(store.lines().at(1)[0].x, 1.0f);
  EXPECT_FLOAT_EQ(store.lines().at(1)[0].y, 1.0f);
  EXPECT_FLOAT_EQ(store.lines().at(1)[1].x, 0.5f);
  ASSERT_EQ(path.calls.size(), 3u);
  EXPECT_EQ(path.calls[0].line, 0);
  EXPECT_EQ(path.calls[1].line, 1);
  EXPECT_EQ(path.calls[1].x, 4010);
  EXPECT_EQ(path.calls[1].y, 5670);
  EXPECT_EQ(path.calls[1].page, "1.2.3.4");
  EXPECT_EQ(path.calls[2].page, "1.2.3.5");

  std::string page;
  auto copy = pen->ReadStrokes(&page);
  EXPECT_EQ(page, "1.2.3.5");
  EXPECT_EQ(copy.size(), 2u);
  pen->ClearStrokes();
  EXPECT_TRUE(pen->strokes().lines().empty());
  EXPECT_EQ(copy.size(), 2u) << "what was read is a copy";
  EXPECT_EQ(pen->strokes().line(), 2);
  EXPECT_EQ(pen->strokes().page(), "1.2.3.5");
  delete pen;
}

TEST_F(PenWnd_fixture, a_pen_window_gone_while_the_service_streams_receives_and_posts_nothing) {
  fake_pen_service service(socket_path());
  parent_window parent;
  path_recorder path;
  auto* pen = new PenWnd();
  pen->SetPathListener(&path);
  pen->Create(&parent.widget, parent.hwnd);
  ASSERT_TRUE(service.accept_client());
  service.send("connect p\ndown p 1\ncoord p 1 10 10 1 a\n");
  ASSERT_TRUE(wait_for([&] { return path.calls.size() == 1; }));

  // More events are on their way when the window goes, and the service keeps sending.
  service.send("coord p 2 20 20 1 a\ncoord p 3 30 30 1 a\nup p 4\ndisconnect p\n");
  delete pen;
  service.try_send("connect p\ndown p 5\ncoord p 6 40 40 1 a\ndisconnect p\n");
  EXPECT_TRUE(service.peer_closed()) << "the link is closed with the window";
  for (int i = 0; i < 20; ++i) pump();
  EXPECT_EQ(path.calls.size(), 1u);
  EXPECT_EQ(parent.messages, std::vector<UINT>{WM_PEN_CONNECTED});
}

TEST_F(PenWnd_fixture, closing_the_main_window_takes_the_pen_window_and_its_link) {
  fake_pen_service service(socket_path());
  auto parent = std::make_unique<parent_window>();
  auto* pen = new PenWnd();
  pen->Create(&parent->widget, parent->hwnd);
  ASSERT_TRUE(service.accept_client());
  HWND pen_hwnd = pen->GetHWND();
  parent.reset();
  EXPECT_FALSE(IsWindow(pen_hwnd));
  EXPECT_TRUE(service.peer_closed());
}

TEST_F(PenWnd_fixture, once_the_parent_handle_is_gone_nothing_reaches_the_owner_and_the_link_drops) {
  // The toolkit ends the main window's handle and deletes the main window
  // (the path listener) before the widgets, this pen window among them, go.
  fake_pen_service service(socket_path());
  parent_window parent;
  auto path = std::make_unique<path_recorder>();
  auto* pen = new PenWnd();
  pen->SetPathListener(path.get());
  pen->Create(&parent.widget, parent.hwnd);
  ASSERT_TRUE(service.accept_client());
  service.send("connect p\ndown p 1\ncoord p 1 10 10 1 a\n");
  ASSERT_TRUE(wait_for([&] { return path->calls.size() == 1 && parent.messages.size() == 1; }));

  parent.end_handle();
  path.reset();  // as the main window object goes; a call into it now would crash
  service.send("coord p 2 20 20 1 a\ndown p 3\ncoord p 4 30 30 1 a\n");
  ASSERT_TRUE(wait_for([&] { return !pen->IsLinked(); })) << "the first event after the owner went drops the link";
  EXPECT_TRUE(service.peer_closed());
  EXPECT_EQ(pen->strokes().point_count(), 1u);
  EXPECT_EQ(parent.messages, std::vector<UINT>{WM_PEN_CONNECTED});
  delete pen;
}

TEST_F(PenWnd_fixture, a_coordinate_repaints_only_around_its_segment_and_moves_the_pointer_where_visible) {
  unregister_pen_streamer();
  parent_window parent;
  paint_spy spy;
  PenWnd* pen = show_pen(parent, spy);
  ASSERT_NE(pen, nullptr);
  spy.rects.clear();

  // 2005 x 2835 is the page's centre: pixel (200, 282) of a 400 x 565 page.
  QCursor::setPos(0, 0);
  pen->penCoord(0, 0, 0, "p", 2005, 2835, 0, 0);
  ASSERT_TRUE(wait_for([&] { return !spy.rects.empty(); }));
  // A stroke's first point draws nothing yet: a few pixels around it at most.
  const QRect around_point(196, 278, 8, 8);
  EXPECT_TRUE(spy.rects.front().contains(QPoint(200, 282)));
  for (const QRect& r : spy.rects) EXPECT_TRUE(around_point.contains(r)) << "only around the point";
  EXPECT_EQ(QCursor::pos(), pen->mapToGlobal(QPoint(200, 282)));

  // The next point's segment, 30 pixels to the right: its box, not the page.
  QElapsedTimer idle;
  idle.start();
  ASSERT_TRUE(wait_for([&] { return idle.elapsed() > 60; }));  // a frame is due
  spy.rects.clear();
  QCursor::setPos(0, 0);
  pen->penCoord(0, 0, 0, "p", 2005 + 301, 2835, 0, 0);
  ASSERT_TRUE(wait_for([&] { return !spy.rects.empty(); }));
  const QRect around_segment(196, 278, 40, 8);
  EXPECT_TRUE(spy.rects.front().contains(QRect(201, 281, 28, 2)));
  for (const QRect& r : spy.rects) EXPECT_TRUE(around_segment.contains(r)) << "only around the segment";
  EXPECT_LT(pen->RenderBackBuffer().pixelColor(215, 282).lightness(), 200) << "the segment is drawn";
  EXPECT_EQ(QCursor::pos(), pen->mapToGlobal(QPoint(230, 282)));

  // Covered at that point by another window: the pointer stays.
  QWidget cover(&parent.widget);
  cover.setGeometry(150, 250, 100, 100);
  cover.show();
  cover.raise();
  pump();
  QCursor::setPos(0, 0);
  pen->penCoord(0, 0, 0, "p", 2005, 2835, 0, 0);
  EXPECT_EQ(QCursor::pos(), QPoint(0, 0));
  cover.hide();
  pump();

  // Hidden: the pointer stays too.
  pen->hide();
  pen->penCoord(0, 0, 0, "p", 2005, 2835, 0, 0);
  EXPECT_EQ(QCursor::pos(), QPoint(0, 0));
  EXPECT_EQ(pen->strokes().point_count(), 4u);
  delete pen;
  register_pen_streamer();
}

TEST_F(PenWnd_fixture, points_faster_than_the_frames_repaint_at_most_once_a_frame_and_lose_nothing) {
  unregister_pen_streamer();
  parent_window parent;
  paint_spy spy;
  PenWnd* pen = show_pen(parent, spy);
  ASSERT_NE(pen, nullptr);
  spy.rects.clear();

  // Points one by one with the event loop running between them, as they come
  // from the pen service, along the middle row of a 400 x 565 page.
  QElapsedTimer clock;
  clock.start();
  const int points = 120;
  std::vector<QRect> squares;  // each new segment's pixels
  int last_px = -1;
  for (int i = 0; i < points; ++i) {
    int x = 200 + 30 * i;
    pen->penCoord(0, 0, 0, "p", x, 2835, 0, 0);
    int px = static_cast<int>(400.0f * (static_cast<float>(x) / 4010.0f));
    if (last_px >= 0) squares.push_back(QRect(QPoint(last_px, 281), QPoint(px, 283)) & pen->rect());
    last_px = px;
    pump();
  }
  auto painted = [&] {
    QRegion r;
    for (const QRect& rect : spy.rects) r += rect;
    return r;
  };
  ASSERT_TRUE(wait_for([&] { return (QRegion(squares.back()) - painted()).isEmpty(); }))
      << "the last point is painted within a frame or so";
  const qint64 elapsed = clock.elapsed();
  for (const QRect& square : squares) EXPECT_TRUE((QRegion(square) - painted()).isEmpty()) << "every segment is painted";
  // One paint per 25 ms frame, plus the first point's at once and the last frame's.
  EXPECT_LE(static_cast<qint64>(spy.rects.size()), elapsed / 25 + 2)
      << spy.rects.size() << " paints for " << points << " points in " << elapsed << " ms";
  const QImage& image = pen->RenderBackBuffer();
  EXPECT_LT(image.pixelColor(squares.back().center().x() - 1, 282).lightness(), 200) << "the stroke is drawn";
  delete pen;
  register_pen_streamer();
}

TEST_F(PenWnd_fixture, a_point_goes_to_the_teacher_before_its_frame_is_painted) {
  unregister_pen_streamer();
  parent_window parent;
  paint_spy spy;
  PenWnd* pen = show_pen(parent, spy);
  ASSERT_NE(pen, nullptr);
  // Paints seen by the time each point reached the listener.
  struct ordered_path : IPenPathInterface {
    paint_spy* spy;
    std::vector<size_t> paints_at_call;
    int penPath(std::int32_t, std::int32_t, std::int32_t, std::string) override {
      paints_at_call.push_back(spy->rects.size());
      return 0;
    }
  } path;
  path.spy = &spy;
  pen->SetPathListener(&path);
  QElapsedTimer idle;
  idle.start();
  ASSERT_TRUE(wait_for([&] { return idle.elapsed() > 40; }));  // a frame is due
  spy.rects.clear();

  pen->penCoord(0, 0, 0, "p", 2005, 2835, 0, 0);
  ASSERT_EQ(path.paints_at_call, std::vector<size_t>{0u});
  EXPECT_FALSE(spy.rects.empty()) << "the frame due is painted with the point";
  pen->SetPathListener(nullptr);
  delete pen;
  register_pen_streamer();
}

TEST_F(PenWnd_fixture, dragging_on_the_pen_window_moves_the_main_window) {
  unregister_pen_streamer();
  parent_window parent;
  PenWnd* pen = new PenWnd();
  pen->Create(&parent.widget, parent.hwnd);
  pen->setGeometry(400, 0, 400, 600);
  parent.widget.show();
  pump();
  QRect before = parent.widget.geometry();

  QPoint press(50, 60);
  QMouseEvent down(QEvent::MouseButtonPress, press, pen->mapToGlobal(press), Qt::LeftButton, Qt::LeftButton,
                   Qt::NoModifier);
  QApplication::sendEvent(pen, &down);
  QPoint at(80, 50);
  QMouseEvent move(QEvent::MouseMove, at, pen->mapToGlobal(at), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(pen, &move);
  pump();
  EXPECT_EQ(parent.widget.geometry(), before.translated(30, -10));

  // Without the button held nothing moves.
  QMouseEvent hover(QEvent::MouseMove, QPoint(10, 10), pen->mapToGlobal(QPoint(10, 10)), Qt::NoButton,
                    Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(pen, &hover);
  EXPECT_EQ(parent.widget.geometry(), before.translated(30, -10));
  delete pen;
  register_pen_streamer();
}

TEST_F(PenWnd_fixture, shows_the_pen_cursor_from_the_skin_folder) {
  unregister_pen_streamer();
  PenWnd pen;
  EXPECT_EQ(pen.cursor().shape(), Qt::BitmapCursor);
  EXPECT_FALSE(pen.cursor().pixmap().isNull());
  register_pen_streamer();
}

int main(int argc, char** argv) { return test_support::run_tests_with_message_bridge(argc, argv); }
