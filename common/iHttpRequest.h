// The web service's HTTP client: one kept-alive connection to the service host,
// one JSON POST at a time, answers handed back in the ANSI code page.
#pragma once

#include <atomic>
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
  // when the answer is cut short (60 s to connect; 30 s without a byte ends it),
  // when the whole exchange takes longer than total_limit() or when the cancel
  // flag is set (looked at every 50 ms). An answer over answer_limit bytes
  // fails too, its bytes dropped as they come. last_error() then says why.
  // The caller holds web_service_lock() around the call; it blocks the
  // thread, so the windows call it from threads of their own.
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

  // The longest a whole request may take, and the flag that ends a request at
  // once; see request_scope, which sets both for one caller.
  static constexpr std::chrono::milliseconds k_default_total_limit{10000};
  std::chrono::milliseconds total_limit() const { return total_limit_; }

  // Sets the total limit and the cancel flag (may be null) of the requests a
  // caller makes while it holds web_service_lock(); puts back the default
  // limit and no flag when it goes.
  class request_scope {
   public:
    request_scope(iHttpRequest& client, std::chrono::milliseconds total_limit, const std::atomic<bool>* cancelled)
        : client_(client) {
      client_.total_limit_ = total_limit;
      client_.cancelled_ = cancelled;
    }
    ~request_scope() {
      client_.total_limit_ = k_default_total_limit;
      client_.cancelled_ = nullptr;
    }
    request_scope(const request_scope&) = delete;
    request_scope& operator=(const request_scope&) = delete;

   private:
    iHttpRequest& client_;
  };

  // The HTTP status of the last request that got an answer; 0 when none did.
  long last_status() const { return last_status_; }

  // The answers are a few kilobytes; a body beyond this is broken or hostile.
  static constexpr std::size_t answer_limit = std::size_t{4} << 20;

  // Why the last request failed, for the caller's log line; empty after a success.
  const std::string& last_error() const { return last_error_; }

 private:
  bool post_json(std::string& response, const std::string& path, const Json::Value& members);
  void close_handles();

  void* handle_ = nullptr;  // the libcurl easy handle
  void* multi_ = nullptr;   // the libcurl multi handle; it keeps the connection alive
  std::string base_url_;    // "http://host:port"
  std::unique_ptr<Json::FastWriter> writer_;
  std::chrono::seconds connect_limit_{60};
  std::chrono::seconds stall_limit_{30};
  std::chrono::milliseconds total_limit_{k_default_total_limit};
  const std::atomic<bool>* cancelled_ = nullptr;
  long last_status_ = 0;
  std::string last_error_;
};

// At most the first 4 KiB of an answer, cut after a whole character, with its
// full size when longer: what a log line may carry of it.
std::string answer_excerpt(const std::string& answer);

// The process-wide client and the web service lock that every caller holds
// around connect and the requests. Both exist before main runs.
iHttpRequest& web_service_client();
std::mutex& web_service_lock();
