// Window rectangles and coordinates over Qt top-level widgets, keyed by window handle.
#pragma once

#include "platform/window_messages.h"

class QWidget;

struct POINT {
  int x = 0;
  int y = 0;
};

struct SIZE {
  int cx = 0;
  int cy = 0;
};

// Edges, right and bottom exclusive, as on Windows.
struct RECT {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
};

// A window that geometry calls can reach: the toolkit's windows register here,
// and so may any other top-level widget that owns a handle (the pen window).
// UI thread only; the widget must stay alive until it is unregistered.
void register_window_widget(HWND hwnd, QWidget* widget, HWND owner = nullptr);
void unregister_window_widget(HWND hwnd);

// The widget behind a handle, or null for a handle that is gone or has none. UI thread.
QWidget* window_widget(HWND hwnd);

// The owner given at registration (null for a top-level window without one). UI thread.
HWND GetParent(HWND hwnd);

// Geometry in device-independent pixels; the windows are frameless, so the
// client area is the whole window. Each returns false for a dead handle. UI thread.
bool MoveWindow(HWND hwnd, int x, int y, int width, int height, bool repaint);
bool GetWindowRect(HWND hwnd, RECT* rect);
bool GetClientRect(HWND hwnd, RECT* rect);
bool ClientToScreen(HWND hwnd, POINT* point);
bool ScreenToClient(HWND hwnd, POINT* point);

// The content scale of a toolkit window (1 at its skin's size, less when its
// skin was shrunk to fit the screen); 1 for a dead handle or another window. A
// window's own coordinates in skin pixels times this are its real ones. UI thread.
double GetWindowScale(HWND hwnd);
