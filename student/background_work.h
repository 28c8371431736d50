// Work a window hands to a thread of its own, so that the window's thread
// never waits on the network, a socket or a process. Pieces run one after
// another in the order given (the web service sees the window's requests in
// that order, and their results come back in it): each result returns to the
// window's thread as a posted WM_WORK_DONE. Closing the window cancels what
// is left and waits for the thread, which ends within a moment because every
// wait it makes looks at the cancel flag.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/window_messages.h"

class background_work {
 public:
  background_work() = default;
  // stop().
  ~background_work();
  background_work(const background_work&) = delete;
  background_work& operator=(const background_work&) = delete;

  // What runs on the window's thread once a piece is done.
  using result = std::function<void()>;
  using piece = std::function<result(const std::atomic<bool>& cancelled)>;

  // The window the results go to. Its thread owns this object and calls
  // every member but the pieces themselves.
  void set_window(HWND window) { window_ = window; }

  // Queues `work` for the thread (started on first use). The result it
  // returns (may be empty) runs when the window's WM_WORK_DONE reaches
  // deliver(). False after stop() or when no thread can be had.
  bool start(piece work);

  // The window's handling of WM_WORK_DONE: runs the results that are in.
  void deliver();

  // Sets the cancel flag and drops what has not started and the results not
  // yet delivered; returns at once. Later starts fail.
  void cancel();

  // cancel(), then waits for the thread.
  void stop();

  // Pieces queued, running or with a result not yet delivered.
  bool busy() const;

  const std::atomic<bool>& cancelled() const { return cancelled_; }

 private:
  void run();

  HWND window_ = nullptr;
  std::atomic<bool> cancelled_{false};
  mutable std::mutex mutex_;  // guards what follows
  std::condition_variable wake_;
  std::deque<piece> queue_;
  std::deque<result> done_;
  int running_ = 0;
  std::thread thread_;
};
