// Background downloads of files the windows show (the pupil's picture), one
// after another, each reported to a window by a posted WM_DOWNLOAD_DONE.
#pragma once

#include <atomic>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/url_download.h"
#include "platform/window_messages.h"

struct download_task {
  std::string url;   // ANSI text
  std::string path;  // ANSI text, the full file name to write
  int id = 0;        // handed back as wParam
};

class url_downloader {
 public:
  url_downloader();
  // Cancels the running downloads and waits for the workers (a moment), which
  // post nothing more: no worker outlives the object.
  ~url_downloader();
  url_downloader(const url_downloader&) = delete;
  url_downloader& operator=(const url_downloader&) = delete;

  // Queues copies of the tasks and starts a worker that takes them in order
  // (each download may take 10 s at most),
  // posting WM_DOWNLOAD_DONE (wParam id, lParam 1 done / 0 failed) to `window`
  // for each. The window receives the messages of every task still queued.
  // An empty list does nothing. User-interface thread.
  void start(std::vector<download_task> tasks, HWND window);

 private:
  struct worker {
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  void run(worker* self);
  void reap_finished();

  std::mutex lock_;
  std::deque<download_task> queue_;
  std::atomic<HWND> target_window_{nullptr};
  download_cancel cancel_;
  std::list<std::unique_ptr<worker>> workers_;  // touched only by the owning thread
};
