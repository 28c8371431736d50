// The web service's HTTP client on libcurl.
#include "common/iHttpRequest.h"

#include <curl/curl.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <json/writer.h>
#pragma GCC diagnostic pop

#include "common/UtilsEx.h"
#include "platform/curl_transfer.h"

namespace {

constexpr const char* k_user_agent = "Rasko100";
constexpr const char* k_content_type = "Content-Type:application/json; charset=utf-8";

// A plain host name or dotted address: nothing that could carry a scheme,
// credentials, a port or a path into the address we build.
bool is_plain_host(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  for (unsigned char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_plain_path(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  for (unsigned char c : path) {
    if (c <= 0x20 || c == 0x7f || c == '#') return false;
  }
  return true;
}

bool is_token(const std::string& verb) {
  if (verb.empty()) return false;
  for (unsigned char c : verb) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

struct answer_body {
  std::string text;
  bool too_large = false;
};

size_t append_body(char* data, size_t size, size_t count, void* out) {
  auto* body = static_cast<answer_body*>(out);
  size_t n = size * count;
  if (body->text.size() + n > iHttpRequest::answer_limit) {
    body->too_large = true;
    return 0;  // ends the transfer
  }
  body->text.append(data, n);
  return n;
}

struct header_list {
  curl_slist* list = nullptr;
  ~header_list() { lazy_curl::slist_free_all(list); }
};

}  // namespace

// The library is set up with the first connection, not here: the web
// service's client is made before main(), and the programs start faster
// without libcurl.
iHttpRequest::iHttpRequest() : writer_(std::make_unique<Json::FastWriter>()) {}

iHttpRequest::~iHttpRequest() { close_handles(); }

void iHttpRequest::close_handles() {
  if (handle_ != nullptr) lazy_curl::easy_cleanup(static_cast<CURL*>(handle_));
  handle_ = nullptr;
  if (multi_ != nullptr) lazy_curl::multi_cleanup(static_cast<CURLM*>(multi_));
  multi_ = nullptr;
  base_url_.clear();
}

bool iHttpRequest::connect(const std::string& host, std::uint16_t port) {
  close_handles();
  if (!is_plain_host(host)) return false;
  CURL* curl = lazy_curl::easy_init();
  if (curl == nullptr) return false;
  CURLM* multi = lazy_curl::multi_init();
  if (multi == nullptr) {
    lazy_curl::easy_cleanup(curl);
    return false;
  }
  handle_ = curl;
  multi_ = multi;
  base_url_ = "http://" + host + ":" + std::to_string(port == 0 ? 80 : port);
  return true;
}

void iHttpRequest::set_limits(std::chrono::seconds connect_limit, std::chrono::seconds stall_limit) {
  connect_limit_ = connect_limit;
  stall_limit_ = stall_limit;
}

bool iHttpRequest::post(std::string& response, const std::string& verb, const std::string& path,
                        const std::string& body) {
  last_error_.clear();
  last_status_ = 0;
  if (handle_ == nullptr) {
    last_error_ = "not connected";
    return false;
  }
  if (!is_plain_path(path) || !is_token(verb)) {
    last_error_ = "bad request path or verb";
    return false;
  }
  CURL* curl = static_cast<CURL*>(handle_);
  // The handle is reused so its connection stays alive; options of the last
  // request are cleared, the connection cache is kept.
  lazy_curl::easy_reset(curl);

  header_list headers;
  headers.list = lazy_curl::slist_append(headers.list, k_content_type);
  // libcurl would otherwise wait for "100 Continue" before a larger body.
  headers.list = lazy_curl::slist_append(headers.list, "Expect:");
  if (headers.list == nullptr) {
    last_error_ = "out of memory";
    return false;
  }

  std::string url = base_url_ + path;
  answer_body received;
  lazy_curl::easy_setopt(curl, CURLOPT_URL, url.c_str());
  lazy_curl::easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  lazy_curl::easy_setopt(curl, CURLOPT_NOPROXY, "*");
  lazy_curl::easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  lazy_curl::easy_setopt(curl, CURLOPT_USERAGENT, k_user_agent);
  lazy_curl::easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  lazy_curl::easy_setopt(curl, CURLOPT_POST, 1L);
  if (verb != "POST") lazy_curl::easy_setopt(curl, CURLOPT_CUSTOMREQUEST, verb.c_str());
  lazy_curl::easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  lazy_curl::easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  lazy_curl::easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  lazy_curl::easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  lazy_curl::easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  lazy_curl::easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connect_limit_.count()));
  lazy_curl::easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  lazy_curl::easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall_limit_.count()));
  // A service that trickles a byte now and then passes the rule above.
  lazy_curl::easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(total_limit_.count()));
  // An announced length over the limit fails before any byte is read.
  lazy_curl::easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(answer_limit));

  // A transfer that ends early (stall, reset, short body) is a failure: a cut
  // JSON answer must not pass for the service's answer.
  CURLcode code = perform_transfer(static_cast<CURLM*>(multi_), curl, cancelled_);
  lazy_curl::easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &last_status_);
  if (code == CURLE_ABORTED_BY_CALLBACK) {
    last_error_ = "cancelled";
    return false;
  }
  if (received.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    last_error_ = "answer larger than " + std::to_string(answer_limit) + " bytes";
    return false;
  }
  if (code != CURLE_OK) {
    last_error_ = lazy_curl::easy_strerror(code);
    return false;
  }
  response = utf8_to_ansi(received.text);
  return true;
}

std::string answer_excerpt(const std::string& answer) {
  constexpr std::size_t k_kept = 4096;
  if (answer.size() <= k_kept) return answer;
  // Cut after a byte below 0x80: it ends a character in UTF-8 and in the
  // double-byte code pages alike.
  std::size_t cut = k_kept;
  while (cut > 0 && static_cast<unsigned char>(answer[cut - 1]) >= 0x80) --cut;
  return answer.substr(0, cut) + "... (" + std::to_string(answer.size()) + " bytes)";
}

iHttpRequest& web_service_client() {
  static iHttpRequest client;
  return client;
}

std::mutex& web_service_lock() {
  static std::mutex lock;
  return lock;
}

namespace {
// Both exist before main, as the rest of the program expects.
[[maybe_unused]] const bool k_created_early = (web_service_client(), web_service_lock(), true);
}  // namespace
