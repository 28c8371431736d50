// The pointer follower: cheap checks of this program's windows at every
// move, the display's own answer now and then, and a warp without queries.
#include "platform/toolkit/pointer_follower.h"

#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <cmath>
#include <cstdlib>
#include <cstring>

#ifdef LUMO_HAVE_XCB
#include <xcb/xcb.h>

namespace {

// Qt's own connection to the X display; null on other platforms (the
// offscreen one answers for X too, without a connection).
xcb_connection_t* x_connection() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 != nullptr ? x11->connection() : nullptr;
}

// The major opcode of the X input extension (version 2 events come through
// it), 0 when the display has none. One round trip, asked once.
int input_extension_opcode(xcb_connection_t* c) {
  static const char k_name[] = "XInputExtension";
  xcb_query_extension_reply_t* r =
      xcb_query_extension_reply(c, xcb_query_extension(c, sizeof k_name - 1, k_name), nullptr);
  const int opcode = r != nullptr && r->present ? r->major_opcode : 0;
  std::free(r);
  return opcode;
}

// Where a pointer motion event happened: its window and the point there, in
// the window's pixels. Core motion, or the input extension's (version 2)
// motion as the X library hands it over: the 32-byte header, the full
// sequence number, then the rest (positions in 16.16 fixed point).
bool motion_of(const xcb_generic_event_t* e, int input_opcode, std::uint32_t* window, QPoint* at) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(e);
  const auto u32 = [bytes](int offset) {
    std::uint32_t v;
    std::memcpy(&v, bytes + offset, sizeof v);
    return v;
  };
  const auto s16 = [bytes](int offset) {
    std::int16_t v;
    std::memcpy(&v, bytes + offset, sizeof v);
    return static_cast<int>(v);
  };
  const int type = e->response_type & 0x7F;
  if (type == XCB_MOTION_NOTIFY) {
    *window = u32(12);
    *at = QPoint(s16(24), s16(26));
    return true;
  }
  constexpr int k_xi_motion = 6;
  if (type != XCB_GE_GENERIC || input_opcode <= 0 || bytes[1] != input_opcode) return false;
  std::uint16_t event_type;
  std::memcpy(&event_type, bytes + 8, sizeof event_type);
  // The positions lie 16 bytes into what follows the header: a shorter event is not one.
  if (event_type != k_xi_motion || u32(4) < 4) return false;
  *window = u32(24);
  *at = QPoint(static_cast<std::int32_t>(u32(44)) >> 16, static_cast<std::int32_t>(u32(48)) >> 16);
  return true;
}

}  // namespace
#endif

bool pointer_follower::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
#ifdef LUMO_HAVE_XCB
  if (!drop_echo_ || type != "xcb_generic_event_t" || message == nullptr) return false;
  std::uint32_t window = 0;
  QPoint at;
  if (!motion_of(static_cast<const xcb_generic_event_t*>(message), input_opcode_, &window, &at)) return false;
  // Any motion ends the wait: the echo, or a move of the pupil's own hand first.
  drop_echo_ = false;
  return window == echo_window_ && at == echo_at_;
#else
  (void)type;
  (void)message;
  return false;
#endif
}

bool pointer_follower::follow(QWidget* w, QPoint at) {
  // Wayland lets no program move the pointer, and Qt warns at every try.
  static const bool can_move = !QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
  if (!can_move) return false;
  if (w == nullptr || !w->isVisible() || !w->rect().contains(at)) return false;
  if (!own_windows_leave_visible(w, at)) return false;
  if (!display_shows(w, at)) return false;
  move_to(w, at);
  return true;
}

pointer_follower::pointer_follower(int display_check_ms) : display_check_ms_(display_check_ms) {
  if (QCoreApplication* app = QCoreApplication::instance()) {
    app->installEventFilter(this);
    app->installNativeEventFilter(this);
    watching_ = true;
  }
}

pointer_follower::~pointer_follower() {
  if (QCoreApplication* app = QCoreApplication::instance()) {
    app->removeNativeEventFilter(this);
    app->removeEventFilter(this);
  }
}

pointer_follower& pointer_follower::operator=(const pointer_follower& other) {
  display_check_ms_ = other.display_check_ms_;
  display_checked_.invalidate();
  covers_valid_ = false;
  return *this;
}

bool pointer_follower::eventFilter(QObject*, QEvent* event) {
  switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::ZOrderChange:
    case QEvent::ParentChange:
    case QEvent::ChildRemoved:
    case QEvent::WindowStateChange:
      covers_valid_ = false;
      break;
    default:
      break;
  }
  return false;
}

void pointer_follower::gather_covers(QWidget* w) {
  covers_.clear();
  QWidget* top = w->window();
  const auto global_rect = [](QWidget* widget) { return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size()); };
  origin_ = w->mapToGlobal(QPoint(0, 0));
  // Where it shows at all: its parents clip it.
  shown_at_ = global_rect(w);
  for (QWidget* p = w->parentWidget(); p != nullptr; p = p->isWindow() ? nullptr : p->parentWidget()) {
    shown_at_ &= global_rect(p);
  }
  // Widgets over it inside the window: its own children, and at every level up
  // the siblings stacked above (later in the list), as the window's hit test
  // has them (widgets that let the mouse through do not count).
  const auto counts = [](QObject* o) {
    auto* c = qobject_cast<QWidget*>(o);
    return c != nullptr && !c->isWindow() && c->isVisible() && !c->testAttribute(Qt::WA_TransparentForMouseEvents);
  };
  for (QObject* child : w->children()) {
    if (counts(child)) covers_.push_back(global_rect(static_cast<QWidget*>(child)));
  }
  for (QWidget* level = w; level != top && level->parentWidget() != nullptr; level = level->parentWidget()) {
    const QObjectList& siblings = level->parentWidget()->children();
    for (qsizetype i = siblings.indexOf(level) + 1; i < siblings.size(); ++i) {
      if (counts(siblings[i])) covers_.push_back(global_rect(static_cast<QWidget*>(siblings[i])));
    }
  }
  // Windows inside the window (the web view's has one of its own).
  if (QWindow* top_window = top->windowHandle()) {
    const QPoint origin = top->mapToGlobal(QPoint(0, 0));
    for (QWindow* child : top_window->findChildren<QWindow*>(Qt::FindDirectChildrenOnly)) {
      if (child->isVisible()) covers_.push_back(child->geometry().translated(origin));
    }
    // Every other window this program shows stands above the main window
    // (buttons, message boxes, the banner, the popup).
    for (QWindow* other : QGuiApplication::topLevelWindows()) {
      if (other != top_window && other->isVisible()) covers_.push_back(other->frameGeometry());
    }
  }
  covers_of_ = w;
  // Without an application to watch, nothing would say when they change.
  covers_valid_ = watching_;
}

bool pointer_follower::own_windows_leave_visible(QWidget* w, QPoint at) {
  QWidget* top = w->window();
  if (!top->isVisible() || top->isMinimized() || top->windowHandle() == nullptr) return false;
  if (!covers_valid_ || covers_of_ != w) gather_covers(w);
  const QPoint global = origin_ + at;
  if (!shown_at_.contains(global)) return false;
  for (const QRect& cover : covers_) {
    if (cover.contains(global)) return false;
  }
  return true;
}

bool pointer_follower::display_shows(QWidget* w, QPoint at) {
  if (display_checked_.isValid() && display_checked_.elapsed() < display_check_ms_) return display_verdict_;
  display_verdict_ = QApplication::widgetAt(w->mapToGlobal(at)) == w;
  display_checked_.start();
  return display_verdict_;
}

void pointer_follower::move_to(QWidget* w, QPoint at) {
#ifdef LUMO_HAVE_XCB
  if (xcb_connection_t* c = x_connection()) {
    QWidget* top = w->window();
    const QPoint in_top = w->mapTo(top, at);
    const double ratio = top->windowHandle() != nullptr ? top->windowHandle()->devicePixelRatio() : 1.0;
    const QPoint native(static_cast<int>(std::lround(in_top.x() * ratio)),
                        static_cast<int>(std::lround(in_top.y() * ratio)));
    // Relative to the main window's own X window: no query for the screen or
    // the pointer's place first (QCursor::setPos asks for both).
    const auto window = static_cast<xcb_window_t>(top->winId());
    xcb_warp_pointer(c, XCB_NONE, window, 0, 0, 0, 0, static_cast<std::int16_t>(native.x()),
                     static_cast<std::int16_t>(native.y()));
    if (input_opcode_ < 0) input_opcode_ = input_extension_opcode(c);
    drop_echo_ = last_move_.isValid() && last_move_.elapsed() < k_steady_ms;
    echo_window_ = window;
    echo_at_ = native;
    last_move_.start();
    return;
  }
#endif
  QCursor::setPos(w->mapToGlobal(at));
}

void pointer_follower::flush() {
#ifdef LUMO_HAVE_XCB
  if (xcb_connection_t* c = x_connection()) xcb_flush(c);
#endif
}
