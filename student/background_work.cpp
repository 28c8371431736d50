// The window's worker thread and the hand-back of results by posted message.
#include "student/background_work.h"

#include <exception>
#include <system_error>

#include <glog/logging.h>

#include "platform/message_queue.h"

// Destroying a joinable std::thread calls std::terminate, so stop() must join before the members
// go.
background_work::~background_work() { stop(); }

bool background_work::start(piece work) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked under the mutex cancel() holds, so nothing joins the queue after it was cleared.
  if (cancelled_.load()) return false;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread(&background_work::run, this);
    } catch (const std::system_error& e) {
      LOG(ERROR) << "Cannot start the window's worker thread: " << e.what();
      return false;
    }
  }
  queue_.push_back(std::move(work));
  wake_.notify_one();
  return true;
}

void background_work::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return cancelled_.load() || !queue_.empty(); });
    if (cancelled_.load()) return;
    piece work = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    // Stays empty if the piece throws; it is still queued and posted, and deliver() skips it.
    result r;
    try {
      r = work(cancelled_);
    } catch (const std::exception& e) {
      LOG(ERROR) << "Background work failed: " << e.what();
    } catch (...) {
      LOG(ERROR) << "Background work failed";
    }
    lock.lock();
    --running_;
    done_.push_back(std::move(r));
    // A window that is gone takes nothing: the result is dropped with this object.
    PostMessage(window_, WM_WORK_DONE, 0, 0);
  }
}

void background_work::deliver() {
  for (;;) {
    result r;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // One call drains all: with three results in, the first message runs three and the later two
      // find nothing.
      if (done_.empty() || cancelled_.load()) return;
      r = std::move(done_.front());
      done_.pop_front();
    }
    // Called unlocked, so a result may itself call start() or cancel().
    if (r) r();
  }
}

void background_work::cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, or the worker could miss the wake between its check and its sleep, and
    // stop() would hang.
    cancelled_.store(true);
    queue_.clear();
    done_.clear();
  }
  wake_.notify_all();
}

void background_work::stop() {
  cancel();
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    thread = std::move(thread_);
  }
  // Joined unlocked, because run() needs the mutex to finish.
  if (thread.joinable()) thread.join();
}

bool background_work::busy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !queue_.empty() || running_ > 0 || !done_.empty();
}
