// Copying a web address to a local file, standing in for the system's URL
// download call with its status callback: fetched fresh, written aside and
// renamed over the target only when complete, cancellable by its owner.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/result_types.h"

// Status codes handed to OnProgress.
constexpr ULONG BINDSTATUS_BEGINDOWNLOADDATA = 4;
constexpr ULONG BINDSTATUS_DOWNLOADINGDATA = 5;
constexpr ULONG BINDSTATUS_ENDDOWNLOADDATA = 6;

// Failure results of URLDownloadToFileA (success is 0; every failure is negative).
constexpr HRESULT INET_E_INVALID_URL = static_cast<HRESULT>(0x800C0002);
constexpr HRESULT INET_E_CANNOT_CONNECT = static_cast<HRESULT>(0x800C0004);
constexpr HRESULT INET_E_RESOURCE_NOT_FOUND = static_cast<HRESULT>(0x800C0005);
constexpr HRESULT INET_E_DOWNLOAD_FAILURE = static_cast<HRESULT>(0x800C0008);
constexpr HRESULT INET_E_CONNECTION_TIMEOUT = static_cast<HRESULT>(0x800C000B);
constexpr HRESULT INET_E_TERMINATED_BIND = static_cast<HRESULT>(0x800C0018);  // cancelled

// The part of the status callback this layer calls. Implementations add
// whatever else they need; nothing else is called.
class IBindStatusCallback {
 public:
  virtual ~IBindStatusCallback() = default;
  // Called on the downloading thread: BEGINDOWNLOADDATA once, DOWNLOADINGDATA
  // as bytes arrive (progress_max is 0 when the size is unknown), and
  // ENDDOWNLOADDATA once the file is complete at its path. status_text is the
  // address as given, in UTF-16, valid during the call. The result is ignored.
  virtual HRESULT OnProgress(ULONG progress, ULONG progress_max, ULONG status_code,
                             const char16_t* status_text) = 0;
};

// Lets the owner of a download stop it from another thread.
class download_cancel {
 public:
  void cancel() { cancelled_.store(true); }
  bool cancelled() const { return cancelled_.load(); }
  const std::atomic<bool>* flag() const { return &cancelled_; }

 private:
  std::atomic<bool> cancelled_{false};
};

// Downloads `url` (http or https, redirects followed) to `path` (an 8-bit
// file name). Blocks the calling thread until the file is in place or the
// download has failed; an existing file at `path` is replaced only by a
// complete download, and nothing is left behind on failure. An HTTP status of
// 400 or above is a failure. Limits: 60 s to connect, 30 s without a byte,
// and no more bytes than settings::download_limit() or the free space of the
// target's file system at the start (INET_E_DOWNLOAD_FAILURE, announced or
// not), and `total_limit` for the whole download when it is not zero
// (INET_E_CONNECTION_TIMEOUT). A set `cancel` (looked at every 50 ms) ends it
// with INET_E_TERMINATED_BIND. `caller` and `reserved` are unused. Any thread.
HRESULT URLDownloadToFileA(void* caller, const char* url, const char* path, DWORD reserved,
                           IBindStatusCallback* callback, const download_cancel* cancel = nullptr,
                           std::chrono::milliseconds total_limit = std::chrono::milliseconds(0));

// Why the calling thread's last URLDownloadToFileA failed, for the caller's
// log line (for example "larger than 1073741824 bytes"); empty after a success.
const std::string& last_download_failure();

// There is no download cache: every download is fetched from the server. Kept
// so the update code keeps its usual clear-then-download order; does nothing and returns true.
bool DeleteUrlCacheEntryA(const char* url);
