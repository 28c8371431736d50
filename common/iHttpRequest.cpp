// The web service's HTTP client on libcurl.
#include "common/iHttpRequest.h"

#include <curl/curl.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <json/writer.h>
#pragma GCC diagnostic pop

#include "common/UtilsEx.h"

namespace {

constexpr const char* k_user_agent = "Rasko100";
constexpr const char* k_content_type = "Content-Type:application/json; charset=utf-8";

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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

size_t append_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct header_list {
  curl_slist* list = nullptr;
  ~header_list() { curl_slist_free_all(list); }
};

}  // namespace

iHttpRequest::iHttpRequest() : writer_(std::make_unique<Json::FastWriter>()) { global_init(); }

iHttpRequest::~iHttpRequest() { close_handles(); }

void iHttpRequest::close_handles() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
  handle_ = nullptr;
  base_url_.clear();
}

bool iHttpRequest::connect(const std::string& host, std::uint16_t port) {
  close_handles();
  if (!is_plain_host(host)) return false;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  handle_ = curl;
  base_url_ = "http://" + host + ":" + std::to_string(port == 0 ? 80 : port);
  return true;
}

void iHttpRequest::set_limits(std::chrono::seconds connect_limit, std::chrono::seconds stall_limit) {
  connect_limit_ = connect_limit;
  stall_limit_ = stall_limit;
}

bool iHttpRequest::post(std::string& response, const std::string& verb, const std::string& path,
                        const std::string& body) {
  if (handle_ == nullptr) return false;
  if (!is_plain_path(path) || !is_token(verb)) return false;
  CURL* curl = static_cast<CURL*>(handle_);
  // The handle is reused so its connection stays alive; options of the last
  // request are cleared, the connection cache is kept.
  curl_easy_reset(curl);

  header_list headers;
  headers.list = curl_slist_append(headers.list, k_content_type);
  // libcurl would otherwise wait for "100 Continue" before a larger body.
  headers.list = curl_slist_append(headers.list, "Expect:");
  if (headers.list == nullptr) return false;

  std::string url = base_url_ + path;
  std::string received;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, k_user_agent);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  if (verb != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, verb.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connect_limit_.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall_limit_.count()));

  // A transfer that ends early (stall, reset, short body) is a failure: a cut
  // JSON answer must not pass for the service's answer.
  if (curl_easy_perform(curl) != CURLE_OK) return false;
  response = utf8_to_ansi(received);
  return true;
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
