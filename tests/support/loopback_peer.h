// The server end of a classroom-link test: a listening loopback socket that
// accepts one client and reads and writes raw bytes and whole frames.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "common/if_socket_base.h"

namespace test_support {

// A frame as the link writes it: header, then body.
inline std::string frame(const std::string& body, unsigned type) {
  unsigned char h[k_frame_header_size];
  encode_frame_header(body.size(), type, h);
  return std::string(reinterpret_cast<char*>(h), sizeof(h)) + body;
}

class loopback_peer {
 public:
  // Listens on a free port of 127.0.0.1 with room for `backlog` waiting
  // connections; port() is 0 if that failed.
  explicit loopback_peer(int backlog = 4) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::listen(listen_fd_, backlog) != 0) {
      return;
    }
    socklen_t len = sizeof(a);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~loopback_peer() {
    close_client();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  loopback_peer(const loopback_peer&) = delete;
  loopback_peer& operator=(const loopback_peer&) = delete;

  int port() const { return port_; }

  // Accepts the next client within 10 s (replacing the previous one).
  bool accept_client() {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    close_client();
    client_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client_fd_ < 0) return false;
    const int on = 1;
    ::setsockopt(client_fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return true;
  }

  // Whether all the bytes went out.
  bool write(const std::string& bytes) {
    std::size_t done = 0;
    while (client_fd_ >= 0 && done < bytes.size()) {
      const ssize_t n = ::send(client_fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return done == bytes.size();
  }
  bool write_frame(unsigned type, const std::string& body) { return write(frame(body, type)); }

  // Reads exactly n bytes, or fewer if the client closes or 10 s pass in silence.
  std::string read(std::size_t n) {
    std::string out;
    while (client_fd_ >= 0 && out.size() < n) {
      pollfd p{client_fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) break;
      char buf[65536];
      const ssize_t got = ::recv(client_fd_, buf, std::min(sizeof(buf), n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }

  // One frame: its type and body; type -1 when none arrives whole.
  std::pair<int, std::string> read_frame() {
    const std::string h = read(k_frame_header_size);
    if (h.size() != k_frame_header_size) return {-1, ""};
    const frame_header fh = decode_frame_header(reinterpret_cast<const unsigned char*>(h.data()));
    std::string body = read(fh.body_length);
    if (body.size() != fh.body_length) return {-1, ""};
    return {fh.type, std::move(body)};
  }

  void close_client() {
    if (client_fd_ >= 0) ::close(client_fd_);
    client_fd_ = -1;
  }

 private:
  int listen_fd_ = -1;
  int client_fd_ = -1;
  int port_ = 0;
};

}  // namespace test_support
