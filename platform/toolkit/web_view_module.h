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
  // into a view made by create_view. UI thread.
  void (*load)(QWidget* view, const QString& address, bool scroll_bars);
};

constexpr int k_web_view_module_version = 1;

// What the module exports.
extern "C" const web_view_module_api* lumo_web_view_module();

// The module's functions, loaded beside the program on the first call (which
// first makes the OpenGL context the engine's contexts share). Null when the
// module cannot be loaded: a warning line says why, once. UI thread.
const web_view_module_api* load_web_view_module();
