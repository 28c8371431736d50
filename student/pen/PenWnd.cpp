// Pen window: pen events to strokes, repaint requests, pointer and dragging.
#include "student/pen/PenWnd.h"

#include <QElapsedTimer>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>

#include "common/UtilsEx.h"
#include "student/pen/pen_identities.h"
#include "student/pen/pen_streamer.h"

namespace {

// The press position for dragging, shared by every pen window of the process.
int g_drag_x = 0;
int g_drag_y = 0;

// Pixels around a new segment that its drawing may touch: the 0.5-wide pen
// and the anti-aliasing's fringe.
constexpr int k_segment_margin = 2;
// Frames while a stroke is written: at most one per 25 ms (40 a second). The
// pen sends 100 to 200 points a second, and each frame costs a repaint, a
// flush to the display and a pointer move whose echo comes back: drawn every
// point, the frames would cost more than the points themselves.
constexpr int k_frame_ms = 25;
// A pen writing steadily sends its next point within this many ms of a frame
// falling due: that point draws the frame, so the window thread wakes once per
// point rather than once more per frame. The timer draws a stroke's last points.
constexpr int k_frame_slack_ms = 8;

}  // namespace

PenWnd::PenWnd() {
  setAttribute(Qt::WA_OpaquePaintEvent);  // painting covers the whole area: no background erase
  setAttribute(Qt::WA_NoSystemBackground);
  setAccessibleName(QStringLiteral("答题纸"));
  connect_link();
  QPixmap cursor(QString::fromStdString(to_native_separators(join_path(module_folder(), "skin\\pen.ico"))));
  // The pen's tip is the icon's bottom-left corner.
  pen_cursor_ = cursor.isNull() ? QCursor(Qt::ArrowCursor) : QCursor(cursor, 0, cursor.height() - 1);
  setCursor(pen_cursor_);
  frame_timer_.setSingleShot(true);
  frame_timer_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&frame_timer_, &QTimer::timeout, this, [this] { send_frame(); });
}

void PenWnd::connect_link() {
  com_ptr<IUnknown> unknown;
  if (FAILED(CoCreateInstance(pen_ids::CLSID_PenGenericStreamer, nullptr, CLSCTX_ALL, IID_IUnknown,
                              unknown.put_void()))) {
    return;
  }
  if (FAILED(OleRun(unknown.get()))) return;
  com_ptr<IPenGenericStreamer> streamer;
  if (FAILED(unknown->QueryInterface(pen_ids::IID_IPenGenericStreamer, streamer.put_void()))) return;
  unknown.reset();
  if (FAILED(sink_.advise(streamer.get()))) return;
  sink_.set_listener(this);
  streamer_ = streamer.detach();
  streamer_->StartStream();
}

PenWnd::~PenWnd() {
  drop_link();
  if (hwnd_ != nullptr) unregister_window_handle(hwnd_);
}

void PenWnd::drop_link() {
  sink_.set_listener(nullptr);
  if (streamer_ == nullptr) return;
  IPenGenericStreamer* streamer = streamer_;
  streamer_ = nullptr;
  sink_.unadvise(streamer);
  streamer->StopStream();
  streamer->Release();
}

bool PenWnd::owner_gone() {
  if (parent_hwnd_ == nullptr || IsWindow(parent_hwnd_)) return false;
  // The main window object may already be deleted: its path listener with it.
  path_listener_ = nullptr;
  drop_link();
  return true;
}

HWND PenWnd::Create(QWidget* parent, HWND parent_hwnd) {
  setParent(parent);
  setObjectName(QStringLiteral("PenWnd"));
  setWindowTitle(QStringLiteral("PenWnd"));
  setGeometry(0, 0, 200, 100);
  parent_hwnd_ = parent_hwnd;
  if (hwnd_ == nullptr) hwnd_ = register_window_handle(this);
  update();
  return hwnd_;
}

void PenWnd::handle_message(UINT, WPARAM, LPARAM) {}

void PenWnd::ClearStrokes() {
  store_.clear();
  update();
}

stroke_store::line_map PenWnd::ReadStrokes(std::string* page) const {
  if (page != nullptr) *page = store_.page();
  return store_.lines();
}

const QImage& PenWnd::RenderBackBuffer() {
  renderer_.render(store_, size());
  return renderer_.back_buffer();
}

void PenWnd::penConnected(const std::u16string&) {
  if (owner_gone()) return;
  debug_print("<%d><%s>,penConnected", __LINE__, "PenWnd::penConnected");
  PostMessage(parent_hwnd_, WM_PEN_CONNECTED, 0, 0);
}

void PenWnd::penDisConnected(const std::u16string&) {
  if (owner_gone()) return;
  PostMessage(parent_hwnd_, WM_PEN_DISCONNECTED, 0, 0);
  debug_print("<%d><%s>,penDisConnected", __LINE__, "PenWnd::penDisConnected");
}

void PenWnd::penDown(std::int32_t, std::int32_t, std::int32_t, std::int32_t, bool) {
  if (owner_gone()) return;
  store_.pen_down();
}

void PenWnd::penCoord(std::int32_t, std::int32_t, std::int32_t, const std::string& page, std::int32_t x,
                      std::int32_t y, std::int32_t, std::int32_t) {
  if (owner_gone()) return;
  const pen_point& p = store_.add_coord(page, x, y, tick_count());
  page_layout layout = fit_page(width(), height());
  const QPointF at(layout.pixel_x(p.x), layout.pixel_y(p.y));
  // The new segment's box, from the line's point before (a stroke's first
  // point draws nothing, and its box is just around it).
  QPointF from = at;
  const auto& points = store_.lines().at(store_.line());
  if (points.size() >= 2) {
    const pen_point& q = points[points.size() - 2];
    from = QPointF(layout.pixel_x(q.x), layout.pixel_y(q.y));
  }
  const QRect segment = QRectF(from, at).normalized().toAlignedRect().adjusted(-k_segment_margin, -k_segment_margin,
                                                                              k_segment_margin, k_segment_margin);
  // The pointer follows the pen with the repaints, once per frame (each move
  // comes back from the display as a mouse event).
  pointer_target_ = QPoint(static_cast<int>(at.x()), static_cast<int>(at.y()));
  pointer_pending_ = true;
  // To the teacher first: a frame that falls due now (a repaint sent to the
  // display) would hold the point back by longer than its send takes.
  if (path_listener_ != nullptr) path_listener_->penPath(store_.line(), x, y, store_.page());
  repaint_soon(segment & rect());
}

void PenWnd::repaint_soon(const QRect& area) {
  pending_area_ |= area;
  const qint64 since = last_frame_.isValid() ? last_frame_.elapsed() : k_frame_ms;
  if (since >= k_frame_ms) {
    frame_timer_.stop();
    send_frame();
  } else if (!frame_timer_.isActive()) {
    frame_timer_.start(static_cast<int>(k_frame_ms - since + k_frame_slack_ms));
  }
}

void PenWnd::send_frame() {
  // The pointer first: its move goes to the display with the repaint.
  // Only where the pen window is what shows there.
  const bool moved = pointer_pending_ && pointer_.follow(this, pointer_target_);
  pointer_pending_ = false;
  last_frame_.start();
  if (!pending_area_.isEmpty()) {
    repaint(pending_area_);
    pending_area_ = QRect();
  } else if (moved) {
    pointer_follower::flush();
  }
}

void PenWnd::penUp(std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t) {
  debug_print("<%d><%s>,student:::::line =%d all=%d", __LINE__, "PenWnd::penUp", store_.line(), store_.all());
}

int PenWnd::btDisconnected(std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t) {
  debug_print("<%d><%s>,btDisconnected", __LINE__, "PenWnd::btDisconnected");
  return 0;
}

void PenWnd::paintEvent(QPaintEvent* event) {
  QElapsedTimer clock;
  clock.start();
  const QImage& buffer = RenderBackBuffer();
  QPainter painter(this);
  // Only the invalid part goes to the window; the rest of the buffer is already there.
  painter.drawImage(event->rect(), buffer, event->rect());
  painter.end();
  debug_print("<%d><%s>,%.5d", __LINE__, "PenWnd::HandleMsg", static_cast<int>(clock.elapsed()));
}

void PenWnd::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    QPoint at = event->position().toPoint();
    // Kept as a window message carries them: the low and high 16 bits, unsigned.
    g_drag_x = at.x() & 0xFFFF;
    g_drag_y = at.y() & 0xFFFF;
  }
  QWidget::mousePressEvent(event);
}

void PenWnd::mouseMoveEvent(QMouseEvent* event) {
  QWidget* top = parentWidget() != nullptr ? parentWidget()->window() : nullptr;
  if ((event->buttons() & Qt::LeftButton) != 0 && top != nullptr) {
    QPoint at = event->position().toPoint();
    QPoint origin = top->mapToGlobal(QPoint(0, 0));
    top->setGeometry(origin.x() + at.x() - g_drag_x, origin.y() + at.y() - g_drag_y, top->width(), top->height());
  }
  QWidget::mouseMoveEvent(event);
}
