// The classroom server's byte stream, read by the real receive routine over a
// loopback connection: frame headers, envelope bodies, and each pushed
// question's JSON read by the main window's question handler.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <glog/logging.h>

#include "platform/code_page.h"
#include "platform/message_queue.h"
#include "student/classroom_session.h"
#include "student/question_store.h"
#include "student/startup_values.h"

namespace {

// Ends the message loop when the receive routine reports the link lost.
class link_watch : public message_handler {
 public:
  void handle_message(UINT msg, WPARAM wparam, LPARAM) override {
    if (msg == WM_CLASSROOM_LINK && wparam == 1 && waiting) {
      waiting = false;
      PostQuitMessage(0);
    }
  }
  bool waiting = false;
};

struct fixture {
  fixture() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::abort();
    }
    port = ntohs(address.sin_port);
    window = register_window_handle(&watch);
    startup_values::set_notification_window(window);
    session.set_question_handler(&question_store::on_question, &questions);
  }

  int listener = -1;
  int port = 0;
  link_watch watch;
  HWND window = nullptr;
  question_store questions;
  classroom_session session;
};

fixture& the_fixture() {
  static fixture* f = new fixture;  // lives to the end: the harness never tears down
  return *f;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Thousands of runs a second: only fatal lines.
  FLAGS_minloglevel = google::GLOG_FATAL;
  // The program's own code page, so questions go through the GBK conversions.
  code_page::set_ansi(code_page::k_gbk);
  the_fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fixture& f = the_fixture();
  f.watch.waiting = true;
  if (!f.session.connect("127.0.0.1", f.port)) std::abort();
  const int peer = ::accept4(f.listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer < 0) std::abort();
  // The receive thread reads while this writes, so any length goes through.
  write_all(peer, data, size);
  ::close(peer);
  // The routine reads to the end of the stream and then reports the link lost.
  message_queue::current().run();
  f.session.disconnect();
  (void)f.questions.last();
  f.watch.waiting = false;
  message_queue::current().dispatch_pending();
  return 0;
}
