// libcurl, loaded when the first transfer is made instead of with the
// program: it brings some thirty libraries along, which cost the programs a
// good part of their time to the first window.
#pragma once

#include <curl/curl.h>

namespace lazy_curl {

struct table {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL* easy);
  void (*easy_reset)(CURL* easy);
  CURLcode (*easy_setopt)(CURL* easy, CURLoption option, ...);
  CURLcode (*easy_getinfo)(CURL* easy, CURLINFO info, ...);
  const char* (*easy_strerror)(CURLcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM* multi);
  CURLMcode (*multi_add_handle)(CURLM* multi, CURL* easy);
  CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* easy);
  CURLMcode (*multi_perform)(CURLM* multi, int* running);
  CURLMcode (*multi_poll)(CURLM* multi, curl_waitfd* extra, unsigned extra_count, int timeout_ms, int* ready);
  CURLMsg* (*multi_info_read)(CURLM* multi, int* left);
};

// The library's functions, loaded and globally set up on the first call;
// null when it cannot be loaded. Any thread.
const table* get();

// Where the library is missing, these fail as the library does when it
// cannot start: no handle, no list.
inline CURL* easy_init() {
  const table* t = get();
  return t != nullptr ? t->easy_init() : nullptr;
}
inline CURLM* multi_init() {
  const table* t = get();
  return t != nullptr ? t->multi_init() : nullptr;
}
inline curl_slist* slist_append(curl_slist* list, const char* text) {
  const table* t = get();
  return t != nullptr ? t->slist_append(list, text) : nullptr;
}
inline void slist_free_all(curl_slist* list) {
  if (list != nullptr) get()->slist_free_all(list);
}
inline const char* easy_strerror(CURLcode code) {
  const table* t = get();
  return t != nullptr ? t->easy_strerror(code) : "libcurl could not be loaded";
}

// The rest take a handle made above, so the library is loaded.
inline void easy_cleanup(CURL* easy) { get()->easy_cleanup(easy); }
inline void easy_reset(CURL* easy) { get()->easy_reset(easy); }
// The value is passed on as the library's own variadic call takes it.
template <typename T>
CURLcode easy_setopt(CURL* easy, CURLoption option, T value) {
  return get()->easy_setopt(easy, option, value);
}
template <typename T>
CURLcode easy_getinfo(CURL* easy, CURLINFO info, T out) {
  return get()->easy_getinfo(easy, info, out);
}
inline CURLMcode multi_cleanup(CURLM* multi) { return get()->multi_cleanup(multi); }
inline CURLMcode multi_add_handle(CURLM* multi, CURL* easy) { return get()->multi_add_handle(multi, easy); }
inline CURLMcode multi_remove_handle(CURLM* multi, CURL* easy) { return get()->multi_remove_handle(multi, easy); }
inline CURLMcode multi_perform(CURLM* multi, int* running) { return get()->multi_perform(multi, running); }
inline CURLMcode multi_poll(CURLM* multi, curl_waitfd* extra, unsigned extra_count, int timeout_ms, int* ready) {
  return get()->multi_poll(multi, extra, extra_count, timeout_ms, ready);
}
inline CURLMsg* multi_info_read(CURLM* multi, int* left) { return get()->multi_info_read(multi, left); }

}  // namespace lazy_curl
