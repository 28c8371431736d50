// The paint manager: control tree, fonts, notifications, and the message loop.
#include "platform/toolkit/CPaintManagerUI.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QLibraryInfo>
#include <QPixmap>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "platform/folders.h"
#include "platform/message_queue.h"
#include "platform/toolkit/qt_message_bridge.h"

namespace {

HINSTANCE g_instance = nullptr;
// What is not needed to show the first window waits this long after start.
constexpr int k_later_ms = 1000;
std::u16string g_resource_path;
bool g_bridge_attached = false;
// The quit message's code, kept until MessageLoop returns it: it may be
// reached while a modal loop runs or before MessageLoop starts.
std::optional<int> g_quit_code;
// MessageLoop's own loop. QCoreApplication::exit is not used for the quit
// message: it would end modal loops too and leave later loops refusing to run.
QEventLoop* g_main_loop = nullptr;

// Messages queued behind the quit message wait for the next wake of the
// bridge; a message to this handle provides one.
struct nudge_target : message_handler {
  void handle_message(UINT, WPARAM, LPARAM) override {}
};
nudge_target g_nudge_target;
HWND g_nudge = nullptr;

void nudge_queue() {
  if (g_nudge) PostMessage(g_nudge, WM_USER, 0, 0);
}

void collect(CControlUI* root, const std::u16string& cls, std::vector<CControlUI*>& out) {
  if (root) root->collect_by_class(cls, out);
}

}  // namespace

display_choice choose_display(const char* (*env)(const char*), bool wayland_plugin) {
  auto value = [env](const char* name) {
    const char* v = env(name);
    return std::string(v != nullptr ? v : "");
  };
  display_choice choice;
  if (!value("QT_QPA_PLATFORM").empty()) return choice;
  const bool x = !value("DISPLAY").empty();
  const bool wayland = !value("WAYLAND_DISPLAY").empty();
  const bool wayland_session = wayland || value("XDG_SESSION_TYPE") == "wayland";
  if (x && wayland_session) {
    choice.platform = "xcb";
    choice.note = "Wayland session: windows shown through X (DISPLAY=" + value("DISPLAY") +
                  "), where tool windows stay where they are put; QT_QPA_PLATFORM=wayland overrides";
  } else if (!x && !wayland) {
    choice.error = "no display: set DISPLAY or WAYLAND_DISPLAY";
  } else if (!x && !wayland_plugin) {
    choice.error = "no display: WAYLAND_DISPLAY is set but Qt's Wayland plugin (package qt6-wayland) is missing; "
                   "set DISPLAY or install qt6-wayland";
  } else if (!x) {
    choice.note = "Wayland without X: the compositor places the tool windows";
  }
  return choice;
}

display_choice prepare_toolkit_application() {
  const QString plugins = QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms/";
  const bool wayland_plugin = QFileInfo::exists(plugins + "libqwayland-generic.so");
  display_choice choice = choose_display([](const char* name) -> const char* { return std::getenv(name); },
                                         wayland_plugin);
  if (!choice.error.empty()) return choice;
  if (!choice.platform.empty()) ::setenv("QT_QPA_PLATFORM", choice.platform.c_str(), 1);
  // The web view's sandbox refuses to start as root and would end the process.
  if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  // The web view hands its page to screen readers on Linux only when asked;
  // it does the work only while a reader listens.
  ::setenv("QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY", "1", 0);
  // On X, a window painted through shared memory waits for the display at
  // every repaint before it may draw again: a round trip per pen frame. The
  // small repaints of a stroke cost less sent down the connection.
  ::setenv("QT_XCB_NO_MITSHM", "1", 0);
  return choice;
}

bool load_picture(const QString& path, QPixmap* out) {
  QImageReader by_name(path, QFileInfo(path).suffix().toLower().toLatin1());
  by_name.setAutoDetectImageFormat(false);
  QImage image = by_name.read();
  if (image.isNull()) {
    QImageReader by_content(path);
    image = by_content.read();
  }
  if (image.isNull()) return false;
  *out = QPixmap::fromImage(std::move(image));
  return true;
}

void set_application_identity(const char* name, const char* desktop_id) {
  // The window class is taken from the application name when the first window is made.
  QCoreApplication::setApplicationName(QString::fromUtf8(name));
  QGuiApplication::setDesktopFileName(QString::fromUtf8(desktop_id != nullptr ? desktop_id : name));
  const QString folder = QString::fromStdU16String(CPaintManagerUI::GetResourcePath()) + "/skin/icon/";
  const auto add_sizes = [folder](std::initializer_list<int> sizes) {
    QIcon icon = QGuiApplication::windowIcon();
    for (int size : sizes) {
      QPixmap picture;
      if (load_picture(folder + QString("lumo-student-%1.png").arg(size), &picture)) icon.addPixmap(picture);
    }
    if (!icon.isNull()) QGuiApplication::setWindowIcon(icon);
  };
  // The size a panel shows now; the large ones (a third of the start's picture
  // decoding) once the first window is up, for docks and switchers.
  add_sizes({48});
  QTimer::singleShot(k_later_ms, qApp, [add_sizes] { add_sizes({128, 256}); });
}

CPaintManagerUI::CPaintManagerUI() = default;

CPaintManagerUI::~CPaintManagerUI() = default;

void CPaintManagerUI::SetInstance(HINSTANCE instance) {
  g_instance = instance;
  attach_message_queue();
}

HINSTANCE CPaintManagerUI::GetInstance() { return g_instance; }

void CPaintManagerUI::SetResourcePath(const std::u16string& path) { g_resource_path = path; }

std::u16string CPaintManagerUI::GetResourcePath() {
  if (!g_resource_path.empty()) return g_resource_path;
  std::string exe = folders::executable_path();
  auto slash = exe.rfind('/');
  std::string dir = slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
  return QString::fromStdString(dir).toStdU16String();
}

void CPaintManagerUI::attach_message_queue() {
  if (g_bridge_attached || !QCoreApplication::instance()) return;
  g_bridge_attached = true;
  // Windows come and go (the login window closes before the main window
  // opens); only the quit message ends the message loop.
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) app->setQuitOnLastWindowClosed(false);
  g_nudge = register_window_handle(&g_nudge_target);
  qt_message_bridge::attach([](int code) {
    g_quit_code = code;
    if (g_main_loop) g_main_loop->exit(code);
    nudge_queue();
  });
}

void CPaintManagerUI::Term() {
  if (!g_bridge_attached) return;
  qt_message_bridge::detach();
  unregister_window_handle(g_nudge);
  g_nudge = nullptr;
  g_bridge_attached = false;
}

int CPaintManagerUI::MessageLoop() {
  attach_message_queue();
  if (!g_quit_code) {
    QEventLoop loop;
    g_main_loop = &loop;
    loop.exec();
    g_main_loop = nullptr;
  }
  int code = g_quit_code.value_or(0);
  g_quit_code.reset();
  return code;
}

void CPaintManagerUI::AttachRoot(CControlUI* root) { root_.reset(root); }

CControlUI* CPaintManagerUI::FindControl(const std::u16string& name) const {
  if (!root_ || name.empty()) return nullptr;
  return root_->find_control(name);
}

CControlUI* CPaintManagerUI::FindSubControlByName(CControlUI* parent, const std::u16string& name) const {
  if (!parent || name.empty()) return nullptr;
  return parent->find_control(name);
}

CControlUI* CPaintManagerUI::FindSubControlByClass(CControlUI* parent, const std::u16string& cls, int index) const {
  std::vector<CControlUI*> found;
  collect(parent, cls, found);
  if (index < 0 || static_cast<size_t>(index) >= found.size()) return nullptr;
  return found[static_cast<size_t>(index)];
}

void CPaintManagerUI::AddNotifier(INotifyUI* notifier) {
  if (std::find(notifiers_.begin(), notifiers_.end(), notifier) == notifiers_.end()) notifiers_.push_back(notifier);
}

void CPaintManagerUI::RemoveNotifier(INotifyUI* notifier) {
  notifiers_.erase(std::remove(notifiers_.begin(), notifiers_.end(), notifier), notifiers_.end());
}

void CPaintManagerUI::SendNotify(CControlUI* sender, const char* type, std::uintptr_t wparam, std::intptr_t lparam) {
  TNotifyUI msg;
  msg.sType = type;
  msg.pSender = sender;
  msg.wParam = wparam;
  msg.lParam = lparam;
  // A notifier may close its window; work on a copy of the list.
  std::vector<INotifyUI*> targets = notifiers_;
  for (INotifyUI* n : targets) n->Notify(msg);
}

void CPaintManagerUI::AddFont(int id, const QFont& font, bool is_default) {
  fonts_[id] = font;
  if (is_default || !has_default_) {
    default_font_ = font;
    has_default_ = true;
  }
}

QFont CPaintManagerUI::GetFont(int id) const {
  auto it = fonts_.find(id);
  QFont f;
  if (it != fonts_.end()) {
    f = it->second;
  } else if (has_default_) {
    f = default_font_;
  } else {
    f.setPixelSize(12);
  }
  if (scale_ != 1.0 && f.pixelSize() > 0) f.setPixelSize(std::max(1, Scale(f.pixelSize())));
  return f;
}

void CPaintManagerUI::SetScale(double scale) { scale_ = scale > 0 ? scale : 1.0; }

int CPaintManagerUI::Scale(int v) const {
  if (scale_ == 1.0) return v;
  return static_cast<int>(std::lround(v * scale_));
}

void CPaintManagerUI::SetHost(QWidget* host) { host_ = host; }
