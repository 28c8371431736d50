// Loads the web view module (modules/ beside the program) on first use.
#include <dlfcn.h>

#include <QCoreApplication>
#include <QOpenGLContext>

#include <string>

#include "platform/folders.h"
#include "platform/toolkit/web_view_module.h"

// Qt Gui's setter of the context every OpenGL context of the process shares
// with; exported, though not in its headers. Qt::AA_ShareOpenGLContexts makes
// the application create one at start, which is what must wait here.
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);

namespace {

QOpenGLContext* g_share_context = nullptr;

void drop_share_context() {
  qt_gl_set_global_share_context(nullptr);
  delete g_share_context;
  g_share_context = nullptr;
}

// The engine composes its pages through OpenGL and needs a context to share
// with before its library is loaded; asked for only now, so windows without a
// page never start OpenGL.
void make_share_context() {
  if (QOpenGLContext::globalShareContext() != nullptr) return;
  g_share_context = new QOpenGLContext;
  g_share_context->create();
  qt_gl_set_global_share_context(g_share_context);
  qAddPostRoutine(drop_share_context);
}

std::string module_path() {
  std::string exe = folders::executable_path();
  auto slash = exe.rfind('/');
  std::string folder = slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
  return folder + "/modules/" + LUMO_WEB_VIEW_MODULE;
}

const web_view_module_api* load_once() {
  make_share_context();
  std::string path = module_path();
  // Never unloaded: the engine's threads live as long as the process.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    qWarning("web browser: cannot load %s: %s", path.c_str(), why != nullptr ? why : "unknown error");
    return nullptr;
  }
  using entry_fn = const web_view_module_api* (*)();
  auto entry = reinterpret_cast<entry_fn>(::dlsym(handle, "lumo_web_view_module"));
  const web_view_module_api* api = entry != nullptr ? entry() : nullptr;
  if (api == nullptr || api->version != k_web_view_module_version) {
    qWarning("web browser: %s is not a web view module of this version", path.c_str());
    return nullptr;
  }
  return api;
}

}  // namespace

const web_view_module_api* load_web_view_module() {
  static const web_view_module_api* const api = load_once();
  return api;
}
