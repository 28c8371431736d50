// The classroom simulator's side of a client connection: any bytes sent to
// the real server over loopback, read as frames and envelopes and acted on,
// until the client stops sending; the server must close the connection
// itself and keep serving.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "tools/classroom_sim/classroom_server.h"

namespace {

// A fresh server now and then, so what it records of past inputs stays small.
constexpr int k_inputs_per_server = 500;
constexpr auto k_deadline = std::chrono::seconds(20);

std::mutex g_mutex;
std::condition_variable g_closed;
std::string g_last_closed;  // the peer of the last connection the server closed

std::unique_ptr<classroom_sim::classroom_server> g_server;
int g_inputs = 0;

void start_server() {
  if (g_server) g_server->stop();
  g_server = std::make_unique<classroom_sim::classroom_server>();
  g_server->set_event_observer([](const std::string& line) {
    const std::string prefix = "connection closed ";
    if (line.rfind(prefix, 0) != 0) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_last_closed = line.substr(prefix.size());
    g_closed.notify_all();
  });
  if (!g_server->start("127.0.0.1", 0)) std::abort();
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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!g_server || ++g_inputs % k_inputs_per_server == 0) start_server();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Each input's connection ends in TIME_WAIT on this side for a minute; at a
  // thousand inputs a second one loopback address runs out of ports, so the
  // connections come from many (127.0.0.0/8 is all loopback).
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<std::uint32_t>(g_inputs % 200));
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) std::abort();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(g_server->port()));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) std::abort();
  char ip[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &local.sin_addr, ip, sizeof ip);
  const std::string peer = std::string(ip) + ":" + std::to_string(ntohs(local.sin_port));

  // The server may drop the connection before everything is sent.
  write_all(fd, data, size);
  ::shutdown(fd, SHUT_WR);
  {
    std::unique_lock<std::mutex> lock(g_mutex);
    if (!g_closed.wait_for(lock, k_deadline, [&] { return g_last_closed == peer; })) std::abort();
  }
  ::close(fd);
  return 0;
}
