// TCP client socket over POSIX sockets, and the frame header encoding.
#include "common/if_socket_base.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <glog/logging.h>

void encode_frame_header(std::size_t body_length, unsigned type,
                         unsigned char out[k_frame_header_size]) {
  const auto length = static_cast<std::uint16_t>(body_length);
  const auto kind = static_cast<std::uint16_t>(type);
  out[0] = static_cast<unsigned char>(length >> 8);
  out[1] = static_cast<unsigned char>(length & 0xFF);
  out[2] = static_cast<unsigned char>(kind >> 8);
  out[3] = static_cast<unsigned char>(kind & 0xFF);
}

frame_header decode_frame_header(const unsigned char in[k_frame_header_size]) {
  frame_header h;
  h.body_length = static_cast<std::uint16_t>((in[0] << 8) | in[1]);
  h.type = static_cast<std::uint16_t>((in[2] << 8) | in[3]);
  return h;
}

connect_abort::connect_abort() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

connect_abort::~connect_abort() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void connect_abort::abort() {
  aborted_.store(true);
  const std::uint64_t one = 1;
  if (wake_fd_ >= 0 && ::write(wake_fd_, &one, sizeof one) < 0) {
    // Already readable: the wait wakes all the same.
  }
}

if_socket_base::if_socket_base() = default;

if_socket_base::~if_socket_base() { close_socket(); }

void if_socket_base::close_socket() {
  const int fd = socket_.exchange(-1);
  if (fd < 0) return;
  // close() alone does not wake a recv blocked on another thread; shutdown does.
  ::shutdown(fd, SHUT_RDWR);
  std::unique_lock<std::shared_mutex> in_use(in_use_);
  ::close(fd);
}

bool if_socket_base::connect(const std::string& address, int port, const connect_abort* abort) {
  std::lock_guard<std::mutex> lock(lock_);
  // An abandoned attempt must not close the link another attempt opened.
  if (abort && abort->aborted()) return false;
  close_socket();

  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1) return false;

  // Non-blocking while connecting, so the wait has a limit; blocking after.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  socket_.store(fd);

  // A close on another thread gives fd back to the system (perhaps to a new
  // file at once): the lock keeps it ours while it is used here, and a fd
  // that is no longer socket_ is left alone and the link down. The close
  // shuts the socket down first, which ends the wait below.
  std::shared_lock<std::shared_mutex> in_use(in_use_);
  if (socket_.load() != fd) return false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return false;
    const auto until = std::chrono::steady_clock::now() + k_connect_limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p[2] = {{fd, POLLOUT, 0}, {abort ? abort->wake_fd() : -1, POLLIN, 0}};
      const int rc = ::poll(p, 2, static_cast<int>(left.count()) + 1);
      if (abort && abort->aborted()) {
        in_use.unlock();
        close_socket();
        return false;
      }
      if (rc > 0 && p[0].revents != 0) break;
      if (rc < 0 && errno != EINTR) return false;
    }
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return false;
  }
  if (socket_.load() != fd) return false;
  // Aborted just as it connected: nobody wants this link.
  if (abort && abort->aborted()) {
    in_use.unlock();
    close_socket();
    return false;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  connected_.store(true);
  return true;
}

int if_socket_base::recv_all(char* buffer, int length) {
  if (length <= 0) return 0;
  int received = 0;
  while (received < length) {
    ssize_t got;
    {
      std::shared_lock<std::shared_mutex> in_use(in_use_);
      const int fd = socket_.load();
      do {
        got = fd < 0 ? (errno = EBADF, -1)
                     : ::recv(fd, buffer + received, static_cast<std::size_t>(length - received), 0);
      } while (got < 0 && errno == EINTR);
    }
    if (got <= 0) {
      last_error_.store(got == 0 ? 0 : errno);
      LOG(INFO) << "Recv Error: " << (got == 0 ? 0 : -1);
      connected_.store(false);
      return -1;
    }
    received += static_cast<int>(got);
  }
  return received;
}

void if_socket_base::close() {
  close_socket();
  connected_.store(false);
}

bool if_socket_base::send_locked(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  bool failed = false;
  {
    std::shared_lock<std::shared_mutex> in_use(in_use_);
    const int fd = socket_.load();
    // A blocking send returns short only when a signal interrupts it; the
    // rest must follow, or the peer would read the next frame out of step.
    while (done < size) {
      const ssize_t sent = fd < 0 ? (errno = EBADF, -1)
                                  : ::send(fd, bytes + done, size - done, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) {
        failed = true;
        break;
      }
      done += static_cast<std::size_t>(sent);
    }
  }
  if (failed) {
    close_socket();
    connected_.store(false);
  }
  return !failed;
}

long if_socket_base::try_send(const char* data, std::size_t size) {
  if (size == 0) return 0;
  for (;;) {
    ssize_t n;
    {
      std::lock_guard<std::mutex> lock(lock_);
      std::shared_lock<std::shared_mutex> in_use(in_use_);
      const int fd = socket_.load();
      n = fd < 0 ? (errno = EBADF, -1) : ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

long if_socket_base::send_some(const char* data, std::size_t size, int wake_fd,
                               std::chrono::steady_clock::time_point until) {
  if (size == 0) return 0;
  bool failed = false;
  long sent = 0;
  for (;;) {
    ssize_t n;
    int fd;
    {
      // lock_ before in_use_, as connect takes them: the other order could
      // deadlock against a connect closing the old socket.
      std::lock_guard<std::mutex> lock(lock_);
      std::shared_lock<std::shared_mutex> in_use(in_use_);
      fd = socket_.load();
      n = fd < 0 ? (errno = EBADF, -1) : ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (n > 0) {
      sent = static_cast<long>(n);
      break;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      failed = true;
      break;
    }
    // No room: wait for some, for a wake-up or for the time limit. A close
    // on another thread shuts the socket down, which ends the wait as well.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    int rc;
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
    {
      std::shared_lock<std::shared_mutex> in_use(in_use_);
      // Closed meanwhile: fd may already name another file.
      if (socket_.load() != fd) {
        failed = true;
        break;
      }
      rc = ::poll(p, wake_fd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
    }
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) {
      failed = true;
      break;
    }
    if (wake_fd >= 0 && (p[1].revents & POLLIN) != 0) break;
    // Room, an error (the next send reports it) or the time limit (checked above).
  }
  if (failed) {
    close_socket();
    connected_.store(false);
    return -1;
  }
  return sent;
}

bool if_socket_base::peer_closed() {
  std::shared_lock<std::shared_mutex> in_use(in_use_);
  const int fd = socket_.load();
  if (fd < 0) return true;
  pollfd p{fd, POLLRDHUP, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc != 0 && (rc < 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0);
}

bool if_socket_base::send_frame(const std::string& body, unsigned type) {
  if (body.size() > k_max_frame_body) {
    LOG(ERROR) << "Frame body too long: " << body.size() << " bytes, type " << type;
    return false;
  }
  unsigned char header[k_frame_header_size];
  encode_frame_header(body.size(), type, header);
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!send_locked(header, sizeof(header))) return false;
  }
  if (body.empty()) return true;
  std::lock_guard<std::mutex> lock(lock_);
  return send_locked(body.data(), body.size());
}
