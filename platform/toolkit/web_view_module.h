// The web view lives in a module of its own (a shared library beside the
// programs), loaded when the first browser control navigates: windows without
// a browser, the login window first, start with Qt Widgets alone and no
// OpenGL context.
#pragma once

#include <QString>

class QWidget;

struct web_view_module_api {
  // Raised when a function is added or changed; the loader refuses another.
  int version;
  // A web view, child of `parent`, whose page is guarded (web_page_guard.h)
  // and has no context menu. UI thread.
  QWidget* (*create_view)(QWidget* parent);
  // Loads `address` ("about:blank", a URL, or a plain absolute local path)
  // into the page on show of a view made by create_view (a fresh page for the
  // first). When that page has not taken it within a second, its renderer is
  // ended and a fresh page loads the address. A page that has not finished
  // within `deadline_ms` is replaced, its renderer ended: once by the same
  // address without scripts, then by a blank page. UI thread.
  void (*load)(QWidget* view, const QString& address, bool scroll_bars, int deadline_ms);
  // True from a load until its page (or its replacement) finished. UI thread.
  bool (*is_loading)(QWidget* view);
};

constexpr int k_web_view_module_version = 2;

// What the module exports.
extern "C" const web_view_module_api* lumo_web_view_module();

// The module's functions, loaded beside the program on the first call (which
// first makes the OpenGL context the engine's contexts share). Null when the
// module cannot be loaded: a warning line says why, once. UI thread.
const web_view_module_api* load_web_view_module();
