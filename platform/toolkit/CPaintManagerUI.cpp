// The paint manager: control tree, fonts, notifications, and the message loop.
#include "platform/toolkit/CPaintManagerUI.h"

#include <QApplication>
#include <QCoreApplication>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "platform/folders.h"
#include "platform/toolkit/qt_message_bridge.h"

namespace {

HINSTANCE g_instance = nullptr;
std::u16string g_resource_path;
bool g_bridge_attached = false;
// A quit message reached while no loop was running waits here for MessageLoop.
std::optional<int> g_quit_code;

void collect(CControlUI* root, const std::u16string& cls, std::vector<CControlUI*>& out) {
  if (root) root->collect_by_class(cls, out);
}

}  // namespace

void prepare_toolkit_application() {
  // The web view's sandbox refuses to start as root and would end the process.
  if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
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
  qt_message_bridge::attach([](int code) {
    g_quit_code = code;
    QCoreApplication::exit(code);
  });
}

void CPaintManagerUI::Term() {
  if (!g_bridge_attached) return;
  qt_message_bridge::detach();
  g_bridge_attached = false;
}

int CPaintManagerUI::MessageLoop() {
  attach_message_queue();
  if (!g_quit_code) QApplication::exec();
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
  if (it != fonts_.end()) return it->second;
  if (has_default_) return default_font_;
  QFont f;
  f.setPixelSize(12);
  return f;
}

void CPaintManagerUI::SetHost(QWidget* host) { host_ = host; }
