// One libcurl transfer that a time limit or another thread can end at once.
#pragma once

#include "platform/lazy_curl.h"

#include <atomic>

// Runs `easy` on `multi` until it ends and returns its result. A set
// `cancelled` (looked at every 50 ms or sooner) ends it with
// CURLE_ABORTED_BY_CALLBACK. The easy handle's own time limits apply. The
// easy handle is taken back from `multi` before it returns, so the
// connection stays in the multi handle's cache for the next transfer.
CURLcode perform_transfer(CURLM* multi, CURL* easy, const std::atomic<bool>* cancelled);
