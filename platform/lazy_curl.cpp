// Loads libcurl and takes its functions, once per process.
#include "platform/lazy_curl.h"

#include <dlfcn.h>

namespace lazy_curl {
namespace {

template <typename F>
bool take(void* lib, const char* name, F*& out) {
  out = reinterpret_cast<F*>(::dlsym(lib, name));
  return out != nullptr;
}

const table* load() {
  // The soname the build links against: the ABI these declarations describe.
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return nullptr;
  static table t;
  const bool all = take(lib, "curl_global_init", t.global_init) && take(lib, "curl_easy_init", t.easy_init) &&
                   take(lib, "curl_easy_cleanup", t.easy_cleanup) && take(lib, "curl_easy_reset", t.easy_reset) &&
                   take(lib, "curl_easy_setopt", t.easy_setopt) && take(lib, "curl_easy_getinfo", t.easy_getinfo) &&
                   take(lib, "curl_easy_strerror", t.easy_strerror) &&
                   take(lib, "curl_slist_append", t.slist_append) &&
                   take(lib, "curl_slist_free_all", t.slist_free_all) && take(lib, "curl_multi_init", t.multi_init) &&
                   take(lib, "curl_multi_cleanup", t.multi_cleanup) &&
                   take(lib, "curl_multi_add_handle", t.multi_add_handle) &&
                   take(lib, "curl_multi_remove_handle", t.multi_remove_handle) &&
                   take(lib, "curl_multi_perform", t.multi_perform) && take(lib, "curl_multi_poll", t.multi_poll) &&
                   take(lib, "curl_multi_info_read", t.multi_info_read);
  // Kept loaded either way: the process may hold handles of it until it ends.
  if (!all) return nullptr;
  // Its one global set-up, before any handle is made (not thread-safe in
  // itself: the static below runs it once).
  t.global_init(CURL_GLOBAL_DEFAULT);
  return &t;
}

}  // namespace

const table* get() {
  static const table* const loaded = load();
  return loaded;
}

}  // namespace lazy_curl
