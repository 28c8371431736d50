// URL-to-file downloads on libcurl.
#include "platform/url_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/code_page.h"
#include "platform/curl_transfer.h"
#include "platform/settings.h"

namespace {

// Fetches one address with libcurl into a temporary file that takes the target's name at the end.
// URLDownloadToFileA fills a transfer on its stack and hands its address to both curl callbacks,
// so write_chunk and on_progress share its counters and flags. The callbacks can stop curl but not
// tell it why. URLDownloadToFileA therefore reads the flags afterwards to tell a failed write, a
// body over the limit and a cancel apart, and result_of then turns the curl code into an HRESULT.
struct transfer {
  int fd = -1;
  IBindStatusCallback* callback = nullptr;
  const download_cancel* cancel = nullptr;
  std::u16string address;
  curl_off_t received = 0;
  curl_off_t expected = 0;
  bool began = false;
  bool write_failed = false;
  curl_off_t limit = 0;
  bool too_large = false;
};

thread_local std::string t_last_failure;

// Holds a 64-bit count within 32 bits for OnProgress instead of letting it wrap: 5368709120 gives
// 4294967295, and a negative count gives 0.
ULONG clamp_ulong(curl_off_t n) {
  if (n < 0) return 0;
  return n > static_cast<curl_off_t>(UINT32_MAX) ? UINT32_MAX : static_cast<ULONG>(n);
}

size_t write_chunk(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<transfer*>(user);
  size_t total = size * count;
  // Returning less than was offered makes curl stop with CURLE_WRITE_ERROR. No flag is set here,
  // and that absence later marks the stop as a cancel.
  if (t->cancel != nullptr && t->cancel->cancelled()) return 0;
  // A body without an end (or a length) must not fill the disk.
  if (t->received + static_cast<curl_off_t>(total) > t->limit) {
    // With a limit of 1000 and 990 received, a chunk of 10 is written, but a chunk of 20 is
    // refused whole.
    t->too_large = true;
    return 0;
  }
  size_t done = 0;
  while (done < total) {
    ssize_t n = ::write(t->fd, data + done, total - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      t->write_failed = true;
      return 0;
    }
    done += static_cast<size_t>(n);
  }
  // Counted only once the whole chunk is written, so the callback never hears of bytes that are
  // not in the file.
  t->received += static_cast<curl_off_t>(total);
  if (t->callback != nullptr) {
    // The begin status waits for the first written chunk, so a download that fails before any data
    // reports nothing.
    if (!t->began) {
      t->began = true;
      t->callback->OnProgress(0, clamp_ulong(t->expected), BINDSTATUS_BEGINDOWNLOADDATA, t->address.c_str());
    }
    t->callback->OnProgress(clamp_ulong(t->received), clamp_ulong(t->expected), BINDSTATUS_DOWNLOADINGDATA,
                            t->address.c_str());
  }
  return total;
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<transfer*>(user);
  // Curl passes 0 while the size is unknown; the last known size is kept.
  if (dltotal > 0) t->expected = dltotal;
  // A non-zero return ends the transfer with CURLE_ABORTED_BY_CALLBACK. Curl also calls this while
  // no data flows, so a cancel need not wait for the next chunk.
  return (t->cancel != nullptr && t->cancel->cancelled()) ? 1 : 0;
}

HRESULT result_of(CURLcode code, long http_status) {
  switch (code) {
    case CURLE_OK: return 0;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return INET_E_INVALID_URL;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT: return INET_E_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT: return INET_E_CONNECTION_TIMEOUT;
    case CURLE_ABORTED_BY_CALLBACK: return INET_E_TERMINATED_BIND;
    // CURLOPT_FAILONERROR gives this one code for every status it refuses, so the status itself
    // must pick out 404; a 500 becomes INET_E_DOWNLOAD_FAILURE.
    case CURLE_HTTP_RETURNED_ERROR: return http_status == 404 ? INET_E_RESOURCE_NOT_FOUND : INET_E_DOWNLOAD_FAILURE;
    default: return INET_E_DOWNLOAD_FAILURE;
  }
}

// Curl does not copy the header list, so the list lives as long as the handle and both are
// released together on every return.
struct curl_handle {
  CURL* curl = lazy_curl::easy_init();
  curl_slist* headers = nullptr;
  ~curl_handle() {
    lazy_curl::slist_free_all(headers);
    if (curl != nullptr) lazy_curl::easy_cleanup(curl);
  }
};

}  // namespace

HRESULT URLDownloadToFileA(void*, const char* url, const char* path, DWORD, IBindStatusCallback* callback,
                           const download_cancel* cancel, std::chrono::milliseconds total_limit) {
  t_last_failure.clear();
  if (url == nullptr || *url == '\0') return INET_E_INVALID_URL;
  if (path == nullptr || *path == '\0') return INET_E_DOWNLOAD_FAILURE;
  if (cancel != nullptr && cancel->cancelled()) return INET_E_TERMINATED_BIND;

  const std::string target(path);
  // Written aside in the target's folder so the rename is atomic; a reader of
  // the target never sees half a file.
  std::string temp = target + ".part-XXXXXX";
  transfer t;
  // mkstemp puts a unique suffix into temp itself, so two downloads to one target do not share a
  // file. It creates the file for the owner alone, hence the wider mode set below.
  t.fd = ::mkstemp(temp.data());
  if (t.fd < 0) {
    t_last_failure = "cannot write beside " + target;
    return INET_E_DOWNLOAD_FAILURE;
  }
  ::fchmod(t.fd, 0644);
  t.limit = static_cast<curl_off_t>(settings::download_limit());
  struct statvfs fs{};
  if (::fstatvfs(t.fd, &fs) == 0) {
    // Blocks open to ordinary users times the block size: 1000 blocks of 4096 bytes cap the
    // download at 4096000 bytes. If the query fails, the configured limit stands.
    auto free_bytes = static_cast<curl_off_t>(fs.f_bavail) * static_cast<curl_off_t>(fs.f_frsize);
    if (free_bytes < t.limit) t.limit = free_bytes;
  }
  t.callback = callback;
  t.cancel = cancel;
  t.address = code_page::to_utf16(url, code_page::ansi());

  curl_handle h;
  HRESULT result = INET_E_DOWNLOAD_FAILURE;
  long http_status = 0;
  if (h.curl != nullptr) {
    // Fetched fresh: ask any cache on the way not to answer for the server.
    h.headers = lazy_curl::slist_append(h.headers, "Cache-Control: no-cache");
    h.headers = lazy_curl::slist_append(h.headers, "Pragma: no-cache");
    lazy_curl::easy_setopt(h.curl, CURLOPT_URL, url);
    lazy_curl::easy_setopt(h.curl, CURLOPT_PROTOCOLS_STR, "http,https");
    lazy_curl::easy_setopt(h.curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    lazy_curl::easy_setopt(h.curl, CURLOPT_FOLLOWLOCATION, 1L);
    lazy_curl::easy_setopt(h.curl, CURLOPT_MAXREDIRS, 10L);
    lazy_curl::easy_setopt(h.curl, CURLOPT_FAILONERROR, 1L);
    lazy_curl::easy_setopt(h.curl, CURLOPT_HTTPHEADER, h.headers);
    lazy_curl::easy_setopt(h.curl, CURLOPT_NOSIGNAL, 1L);
    lazy_curl::easy_setopt(h.curl, CURLOPT_CONNECTTIMEOUT, 60L);
    lazy_curl::easy_setopt(h.curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    lazy_curl::easy_setopt(h.curl, CURLOPT_LOW_SPEED_TIME, 30L);
    // Lets curl refuse an announced size before the body arrives; write_chunk does the counting
    // for a body that announces none.
    lazy_curl::easy_setopt(h.curl, CURLOPT_MAXFILESIZE_LARGE, t.limit);
    lazy_curl::easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, write_chunk);
    lazy_curl::easy_setopt(h.curl, CURLOPT_WRITEDATA, &t);
    lazy_curl::easy_setopt(h.curl, CURLOPT_NOPROGRESS, 0L);
    lazy_curl::easy_setopt(h.curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    lazy_curl::easy_setopt(h.curl, CURLOPT_XFERINFODATA, &t);
    if (total_limit.count() > 0) lazy_curl::easy_setopt(h.curl, CURLOPT_TIMEOUT_MS, static_cast<long>(total_limit.count()));
    CURLM* multi = lazy_curl::multi_init();
    CURLcode code = perform_transfer(multi, h.curl, cancel != nullptr ? cancel->flag() : nullptr);
    if (multi != nullptr) lazy_curl::multi_cleanup(multi);
    lazy_curl::easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &http_status);
    if (code == CURLE_FILESIZE_EXCEEDED) t.too_large = true;
    // Tested first, because a refusal by write_chunk also arrives as CURLE_WRITE_ERROR and would
    // otherwise pass for a cancel.
    if (t.too_large) {
      code = CURLE_FILESIZE_EXCEEDED;
      t_last_failure = "larger than " + std::to_string(t.limit) + " bytes";
    } else if (code == CURLE_WRITE_ERROR && !t.write_failed) {
      code = CURLE_ABORTED_BY_CALLBACK;
    }
    if (code != CURLE_OK && !t.too_large) t_last_failure = lazy_curl::easy_strerror(code);
    result = result_of(code, http_status);
    if (result == 0 && http_status >= 400) result = INET_E_DOWNLOAD_FAILURE;
  }
  // Closed whatever the result so far. A late write error can show up only here, and it must keep
  // the file from being renamed.
  if (::close(t.fd) != 0 && result == 0) result = INET_E_DOWNLOAD_FAILURE;
  if (result == 0 && cancel != nullptr && cancel->cancelled()) result = INET_E_TERMINATED_BIND;
  if (result == 0 && std::rename(temp.c_str(), target.c_str()) != 0) result = INET_E_DOWNLOAD_FAILURE;
  if (result != 0) {
    if (t_last_failure.empty()) t_last_failure = http_status >= 400 ? "HTTP status " + std::to_string(http_status) : "not written";
    ::unlink(temp.c_str());
    return result;
  }
  if (callback != nullptr) {
    // An empty body never reaches the begin status in write_chunk, so it is sent here to keep
    // begin ahead of end.
    if (!t.began) {
      callback->OnProgress(0, 0, BINDSTATUS_BEGINDOWNLOADDATA, t.address.c_str());
    }
    // The received count serves as its own maximum, so the end reads as complete even when the
    // size was never announced.
    callback->OnProgress(clamp_ulong(t.received), clamp_ulong(t.received), BINDSTATUS_ENDDOWNLOADDATA,
                         t.address.c_str());
  }
  return 0;
}

// The reference is to the calling thread's own string, which its next download clears; copy it to
// keep it longer.
const std::string& last_download_failure() { return t_last_failure; }

bool DeleteUrlCacheEntryA(const char*) { return true; }
