// A pen service for tests, driven line by line over a real Unix socket.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "tests/support/test_support.h"

class fake_pen_service {
 public:
  explicit fake_pen_service(const std::string& path) : path_(path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
  }
  ~fake_pen_service() {
    drop();
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  // The streamer's thread runs its loop through this while the service waits
  // on it (a test that drives the loop by hand).
  void set_pump(std::function<void()> pump) { pump_ = std::move(pump); }

  // Waits for the streamer to connect.
  bool accept_client() {
    if (!ready(listener_)) return false;
    client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return client_ >= 0;
  }
  void send(const std::string& text) {
    ASSERT_EQ(::send(client_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  // For a peer that may already be gone.
  void try_send(const std::string& text) { ::send(client_, text.data(), text.size(), MSG_NOSIGNAL); }
  // True once the streamer has closed its end.
  bool peer_closed() {
    if (!ready(client_)) return false;
    char c;
    // Closing with unread data resets the link instead of ending it.
    return ::recv(client_, &c, 1, 0) <= 0;
  }
  void drop() {
    if (client_ >= 0) ::close(client_);
    client_ = -1;
  }

 private:
  bool ready(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (!pump_) return ::poll(&p, 1, 20000) == 1;
    return test_support::wait_until([&] { return ::poll(&p, 1, 1) == 1; }, std::chrono::seconds(20), pump_);
  }

  std::function<void()> pump_;
  std::string path_;
  int listener_ = -1;
  int client_ = -1;
};

