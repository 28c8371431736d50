// The second start's request to the running client, over a local socket.
#include "student/ui/running_client.h"

#include <glog/logging.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QVariant>
#include <QWidget>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/folders.h"

namespace running_client {

std::string request_path() {
  std::string folder = folders::private_runtime_folder();
  return folder.empty() ? std::string() : folder + "Fenmorik.show";
}

namespace {

// False when `path` is empty or does not fit a socket address.
bool socket_address(const std::string& path, sockaddr_un* out) {
  *out = sockaddr_un{};
  if (path.empty() || path.size() >= sizeof out->sun_path) return false;
  out->sun_family = AF_UNIX;
  std::memcpy(out->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

bool ask_to_show(const std::string& path) {
  sockaddr_un address;
  if (!socket_address(path, &address)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  bool asked = rc == 0 && ::send(fd, "show\n", 5, MSG_NOSIGNAL) == 5;
  ::close(fd);
  return asked;
}

bool bring_window_to_front() {
  QWidget* target = QApplication::activeModalWidget();
  if (!target) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      // The client's own windows without an owner: the login or main window.
      if (w->property("lumo_window").toBool() && !w->parentWidget() && w->isVisible()) {
        target = w;
        break;
      }
    }
  }
  if (!target) return false;
  if (target->isMinimized()) target->showNormal();
  target->raise();
  target->activateWindow();
  return true;
}

listener::listener() = default;

listener::~listener() { close(); }

void listener::close() {
  notifier_.reset();
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(path_.c_str());
}

// A plain socket and a notifier: Qt's network module would cost every
// start some milliseconds for this one use.
bool listener::listen(const std::string& path) {
  close();
  sockaddr_un address;
  if (!socket_address(path, &address)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  ::unlink(path.c_str());
  // Only this user may ask (the folder is private too).
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
      ::listen(fd, 8) != 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return false;
  }
  fd_ = fd;
  path_ = path;
  notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { take_requests(); });
  return true;
}

void listener::take_requests() {
  // Any connection is the request; what it says does not matter.
  bool asked = false;
  for (;;) {
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      break;
    }
    ::close(client);
    asked = true;
  }
  if (!asked) return;
  LOG(INFO) << "客户端再次启动，显示窗口";
  bring_window_to_front();
}

}  // namespace running_client
