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

pointer_follower::pointer_follower(int display_check_ms) : display_check_ms_(display_check_ms) {
  if (QCoreApplication* app = QCoreApplication::instance()) {
    app->installEventFilter(this);
    watching_ = true;
  }
}

pointer_follower::~pointer_follower() {
  if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(this);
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
