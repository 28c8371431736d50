// The download workers: take the front task, download it, post the result.
#include "student/url_downloader.h"

#include <glog/logging.h>

#include <chrono>
#include <system_error>

#include "platform/message_queue.h"

namespace {

// The windows' pictures are small: a server that trickles one gets this long.
constexpr std::chrono::seconds k_task_limit{10};

}  // namespace

url_downloader::url_downloader() = default;

url_downloader::~url_downloader() {
  cancel_.cancel();
  {
    std::lock_guard<std::mutex> guard(lock_);
    queue_.clear();
  }
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
}

void url_downloader::reap_finished() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if ((*it)->finished.load()) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void url_downloader::start(std::vector<download_task> tasks, HWND window) {
  if (tasks.empty()) return;
  target_window_.store(window);
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& task : tasks) queue_.push_back(std::move(task));
  }
  reap_finished();
  auto w = std::make_unique<worker>();
  try {
    w->thread = std::thread(&url_downloader::run, this, w.get());
  } catch (const std::system_error&) {
    // No thread: the tasks wait for the next start.
    return;
  }
  workers_.push_back(std::move(w));
}

void url_downloader::run(worker* self) {
  for (;;) {
    download_task task;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (queue_.empty() || cancel_.cancelled()) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    HRESULT result =
        URLDownloadToFileA(nullptr, task.url.c_str(), task.path.c_str(), 0, nullptr, &cancel_, k_task_limit);
    // A downloader being destroyed reports nothing more.
    if (cancel_.cancelled()) break;
    if (result < 0) LOG(WARNING) << "下载失败: " << task.url << " " << last_download_failure();
    PostMessage(target_window_.load(), WM_DOWNLOAD_DONE, static_cast<WPARAM>(task.id),
                result >= 0 ? 1 : 0);
  }
  self->finished.store(true);
}
