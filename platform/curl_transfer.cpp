// A libcurl transfer driven through a multi handle, so waiting never outlasts a cancel by much.
#include "platform/curl_transfer.h"

namespace {

// How long one wait for the network lasts before the cancel flag is read again.
constexpr int k_wait_ms = 50;

bool is_set(const std::atomic<bool>* flag) { return flag != nullptr && flag->load(); }

}  // namespace

CURLcode perform_transfer(CURLM* multi, CURL* easy, const std::atomic<bool>* cancelled) {
  if (multi == nullptr || easy == nullptr) return CURLE_FAILED_INIT;
  if (is_set(cancelled)) return CURLE_ABORTED_BY_CALLBACK;
  if (lazy_curl::multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    if (lazy_curl::multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    while (CURLMsg* m = lazy_curl::multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
        result = m->data.result;
        done = true;
      }
    }
    if (done) break;
    if (is_set(cancelled)) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (lazy_curl::multi_poll(multi, nullptr, 0, k_wait_ms, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  lazy_curl::multi_remove_handle(multi, easy);
  return result;
}
