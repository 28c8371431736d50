// An in-test HTTP server on a free loopback port, and a gate that holds a handler midway.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/test_support.h"

namespace test_support {

// Set up by `routes`, serving on its own thread from construction until
// destruction. A handler still blocked then must be released first (gate).
class http_test_server {
 public:
  explicit http_test_server(const std::function<void(httplib::Server&)>& routes) {
    routes(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    wait_until([this] { return server_.is_running(); });
  }
  ~http_test_server() {
    server_.stop();
    thread_.join();
  }
  http_test_server(const http_test_server&) = delete;
  http_test_server& operator=(const http_test_server&) = delete;

  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// Holds the handlers that call wait() until release(); `entered` tells that one got there.
struct gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  std::atomic<bool> entered{false};
  void wait() {
    entered = true;
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [this] { return open; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
};

// Answers with a body announced as `total` bytes: sends the first `first`
// of them, then holds until the gate opens and ends the answer there.
inline void answer_then_hold(httplib::Response& res, std::size_t total, std::size_t first, gate& g,
                             const char* content_type = "application/octet-stream") {
  res.set_content_provider(total, content_type, [first, &g](std::size_t offset, std::size_t, httplib::DataSink& sink) {
    if (offset == 0) {
      const std::string part(first, 'x');
      sink.write(part.data(), part.size());
      return true;
    }
    g.wait();
    return false;
  });
}

// Answers with a body that never ends, without a length (chunked), until the
// client goes away.
inline void answer_forever(httplib::Response& res, const char* content_type = "application/octet-stream") {
  res.set_chunked_content_provider(content_type, [](std::size_t, httplib::DataSink& sink) {
    static const std::string block(64 * 1024, 'x');
    return sink.write(block.data(), block.size());
  });
}

// Answers with a body that comes one byte every 100 ms and never ends: fast
// enough for any low-speed rule, slow enough that only a total limit stops it.
inline void answer_trickling(httplib::Response& res, const char* content_type = "application/json") {
  res.set_chunked_content_provider(content_type, [](std::size_t, httplib::DataSink& sink) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return sink.is_writable() && sink.write(" ", 1);
  });
}

}  // namespace test_support
