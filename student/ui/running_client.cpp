// The second start's request to the running client, over a local socket.
#include "student/ui/running_client.h"

#include <glog/logging.h>

#include <QApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QVariant>
#include <QWidget>

#include <sys/socket.h>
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

bool ask_to_show(const std::string& path) {
  sockaddr_un address{};
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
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

listener::~listener() = default;

bool listener::listen(const std::string& path) {
  if (path.empty()) return false;
  auto server = std::make_unique<QLocalServer>();
  QString name = QString::fromStdString(path);
  QLocalServer::removeServer(name);
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(name)) return false;
  QLocalServer* s = server.get();
  QObject::connect(s, &QLocalServer::newConnection, s, [s] {
    // Any connection is the request; what it says does not matter.
    while (QLocalSocket* socket = s->nextPendingConnection()) {
      socket->abort();
      socket->deleteLater();
    }
    LOG(INFO) << "客户端再次启动，显示窗口";
    bring_window_to_front();
  });
  server_ = std::move(server);
  return true;
}

}  // namespace running_client
