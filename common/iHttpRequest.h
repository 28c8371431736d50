// The web service's HTTP client: one kept-alive connection to the service host,
// one JSON POST at a time, answers handed back in the ANSI code page.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Json {
class FastWriter;
class Value;
}  // namespace Json

class iHttpRequest {
 public:
  iHttpRequest();
  virtual ~iHttpRequest();
  iHttpRequest(const iHttpRequest&) = delete;
  iHttpRequest& operator=(const iHttpRequest&) = delete;

  // Closes the previous connection and prepares a new one to host:port (a host
  // name or dotted IPv4 address, no scheme or path; port 0 means 80). Nothing is
  // sent yet. False, and no usable connection, when the host is not a plain
  // name or address or no handle can be had.
  bool connect(const std::string& host, std::uint16_t port);

  // Sends one request with the body (UTF-8 JSON) and reads the whole answer body
  // whatever its HTTP status, converted to the ANSI code page. False, with
  // `response` untouched, before any connect, for a path that does not start
  // with "/" or holds blanks or control characters, when the exchange fails, or
  // when the answer is cut short (60 s to connect; 30 s without a byte ends it).
  // An answer over answer_limit bytes fails too, its bytes dropped as they
  // come. last_error() then says why. The caller holds web_service_lock()
  // around the call; it blocks the thread.
  bool post(std::string& response, const std::string& verb, const std::string& path,
            const std::string& body);

  // The four web service operations (the client's, in student/web_service.cpp).
  // Values are ANSI text; each sends a JSON object of strings, members in key
  // order, ending with a line feed. Results as post().
  bool request_login(std::string& response, const std::string& phone, const std::string& password_digest);
  bool request_lessons(std::string& response, const std::string& phone, const std::string& password_digest);
  bool request_server(std::string& response, const std::string& room_id, const std::string& app_key,
                      const std::string& app_secret);
  bool request_version(std::string& response, const std::string& phone, const std::string& password_digest);

  // Time limits of later requests; the defaults are 60 s and 30 s.
  void set_limits(std::chrono::seconds connect_limit, std::chrono::seconds stall_limit);
  std::chrono::seconds connect_limit() const { return connect_limit_; }
  std::chrono::seconds stall_limit() const { return stall_limit_; }

  // The answers are a few kilobytes; a body beyond this is broken or hostile.
  static constexpr std::size_t answer_limit = std::size_t{4} << 20;

  // Why the last request failed, for the caller's log line; empty after a success.
  const std::string& last_error() const { return last_error_; }

 private:
  bool post_json(std::string& response, const std::string& path, const Json::Value& members);
  void close_handles();

  void* handle_ = nullptr;  // the libcurl easy handle; it keeps the connection alive
  std::string base_url_;    // "http://host:port"
  std::unique_ptr<Json::FastWriter> writer_;
  std::chrono::seconds connect_limit_{60};
  std::chrono::seconds stall_limit_{30};
  std::string last_error_;
};

// At most the first 4 KiB of an answer, cut after a whole character, with its
// full size when longer: what a log line may carry of it.
std::string answer_excerpt(const std::string& answer);

// The process-wide client and the web service lock that every caller holds
// around connect and the requests. Both exist before main runs.
iHttpRequest& web_service_client();
std::mutex& web_service_lock();
