// Handle-to-widget registry and the Windows-like geometry calls.
#include "platform/toolkit/geometry.h"

#include <QPoint>
#include <QVariant>
#include <QWidget>

#include <unordered_map>

namespace {

// Maps window handles to widgets and their owners, and answers Windows-style geometry calls from
// that map. Each call looks its handle up first; an unknown one yields false, null or a scale of
// 1. The map holds plain pointers and has no lock, so it neither keeps widgets alive nor allows
// use from several threads.
struct entry {
  QWidget* widget;
  HWND owner;
};

std::unordered_map<HWND, entry>& registry() {
  static std::unordered_map<HWND, entry> map;
  return map;
}

}  // namespace

// Registering a handle again replaces its widget and owner; a null handle is ignored.
void register_window_widget(HWND hwnd, QWidget* widget, HWND owner) {
  if (hwnd) registry()[hwnd] = entry{widget, owner};
}

void unregister_window_widget(HWND hwnd) { registry().erase(hwnd); }

QWidget* window_widget(HWND hwnd) {
  auto it = registry().find(hwnd);
  return it == registry().end() ? nullptr : it->second.widget;
}

HWND GetParent(HWND hwnd) {
  auto it = registry().find(hwnd);
  return it == registry().end() ? nullptr : it->second.owner;
}

bool MoveWindow(HWND hwnd, int x, int y, int width, int height, bool repaint) {
  QWidget* w = window_widget(hwnd);
  if (!w) return false;
  // Child windows (the pen window) are placed in their parent's client coordinates.
  w->setGeometry(x, y, width, height);
  // update() queues a repaint for the event loop; nothing is painted before this returns.
  if (repaint) w->update();
  return true;
}

// A 300 by 200 window at (100, 50) gives {100, 50, 400, 250}. A child's geometry is relative to
// its parent, so its corner is mapped to the screen instead.
bool GetWindowRect(HWND hwnd, RECT* rect) {
  QWidget* w = window_widget(hwnd);
  if (!w || !rect) return false;
  QPoint top_left = w->isWindow() ? w->geometry().topLeft() : w->mapToGlobal(QPoint(0, 0));
  *rect = RECT{top_left.x(), top_left.y(), top_left.x() + w->width(), top_left.y() + w->height()};
  return true;
}

bool GetClientRect(HWND hwnd, RECT* rect) {
  QWidget* w = window_widget(hwnd);
  if (!w || !rect) return false;
  *rect = RECT{0, 0, w->width(), w->height()};
  return true;
}

// A top-level's own geometry is what MoveWindow set, even before the window
// system has mapped it, so screen points are computed from it directly.
static QPoint client_origin(QWidget* w) {
  return w->isWindow() ? w->geometry().topLeft() : w->mapToGlobal(QPoint(0, 0));
}

// With the window at (100, 50), the point (10, 20) becomes (110, 70); ScreenToClient subtracts the
// same origin.
bool ClientToScreen(HWND hwnd, POINT* point) {
  QWidget* w = window_widget(hwnd);
  if (!w || !point) return false;
  QPoint o = client_origin(w);
  point->x += o.x();
  point->y += o.y();
  return true;
}

double GetWindowScale(HWND hwnd) {
  QWidget* w = window_widget(hwnd);
  if (!w) return 1.0;
  bool ok = false;
  // A missing property leaves ok false, and a zero or negative scale is rejected too, so callers
  // can divide by the result.
  double scale = w->property("lumo_scale").toDouble(&ok);
  return ok && scale > 0 ? scale : 1.0;
}

bool ScreenToClient(HWND hwnd, POINT* point) {
  QWidget* w = window_widget(hwnd);
  if (!w || !point) return false;
  QPoint o = client_origin(w);
  point->x -= o.x();
  point->y -= o.y();
  return true;
}
