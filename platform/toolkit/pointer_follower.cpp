// The pointer follower: cheap checks of this program's windows at every
// move, the display's own answer now and then, and a warp without queries.
#include "platform/toolkit/pointer_follower.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <cmath>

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

}  // namespace
#endif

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

bool pointer_follower::own_windows_leave_visible(QWidget* w, QPoint at) const {
  QWidget* top = w->window();
  if (!top->isVisible() || top->isMinimized()) return false;
  const QPoint in_top = w->mapTo(top, at);
  if (top != w && top->childAt(in_top) != w) return false;
  QWindow* top_window = top->windowHandle();
  if (top_window == nullptr) return false;
  // Windows inside the window (the web view's has one of its own).
  for (QWindow* child : top_window->findChildren<QWindow*>(Qt::FindDirectChildrenOnly)) {
    if (child->isVisible() && child->geometry().contains(in_top)) return false;
  }
  // Every other window this program shows there stands above the main window
  // (buttons, message boxes, the banner, the popup).
  const QPoint global = w->mapToGlobal(at);
  for (QWindow* other : QGuiApplication::topLevelWindows()) {
    if (other == top_window || !other->isVisible()) continue;
    if (other->frameGeometry().contains(global)) return false;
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
    xcb_warp_pointer(c, XCB_NONE, static_cast<xcb_window_t>(top->winId()), 0, 0, 0, 0,
                     static_cast<std::int16_t>(native.x()), static_cast<std::int16_t>(native.y()));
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
