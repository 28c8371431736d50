// Posted window messages and timers: a handle registry, one queue per owning
// thread, and a plain message loop; an outside event loop (the toolkit's Qt
// loop) can drive the same queue instead.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "window_messages.h"

// What a handle delivers to. Called only on the thread that registered it.
class message_handler {
 public:
  virtual ~message_handler() = default;
  virtual void handle_message(UINT msg, WPARAM wparam, LPARAM lparam) = 0;
};

// Registers `handler` under a new handle owned by the calling thread's queue.
// The handler must outlive the registration. Handles are never reused.
HWND register_window_handle(message_handler* handler);

// Ends a handle; messages still queued for it are dropped. Owning thread only.
void unregister_window_handle(HWND hwnd);

// True while the handle is registered. Any thread.
bool IsWindow(HWND hwnd);

// Queues a message for the handle's owning thread; delivered in posting order.
// Any thread. False (and nothing queued) when the handle is gone or null.
bool PostMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

// Queues the quit message on the calling thread's queue.
void PostQuitMessage(int exit_code);

// Starts or restarts timer `id` of the handle: WM_TIMER with wParam = id every
// `elapse_ms`, at most one pending at a time. Owning thread. False for a dead handle.
bool SetTimer(HWND hwnd, UINT_PTR id, UINT elapse_ms);
bool KillTimer(HWND hwnd, UINT_PTR id);

// A descriptor's readiness as a message: while `fd` is readable (or at its
// end, or failed), `msg` with wParam = fd goes to the handle, once per round
// of the loop. The handler reads without blocking, or unwatches, or it is
// called again. One watch per descriptor; watching again replaces it. Owning
// thread. False for a dead handle or a negative descriptor.
bool watch_readable(HWND hwnd, int fd, UINT msg);
// Ends the handle's watch of `fd`, if any (before closing it). Owning thread.
void unwatch_readable(HWND hwnd, int fd);

class message_queue {
 public:
  using clock = std::chrono::steady_clock;

  // The calling thread's queue, created on first use; it lives as long as the thread.
  static message_queue& current();

  // Plain loop: waits for messages and due timers and delivers them until the
  // quit message, whose exit code it returns.
  int run();

  // For an outside loop. `waker` is called (from any thread, with no lock held)
  // after a message is posted or the timers change; it must only schedule a
  // call of dispatch_pending on the owning thread. An empty function removes it.
  void set_waker(std::function<void()> waker);

  // Delivers what is queued now and the timers that are due. Returns the exit
  // code when the quit message was reached (later messages stay queued).
  std::optional<int> dispatch_pending();

  // When the next timer is due, if any.
  std::optional<clock::time_point> next_timer_due() const;

  // For an outside loop that watches descriptors itself: `driver(fd, true)`
  // when a watch starts (at once for those that exist), `driver(fd, false)`
  // when it ends; the loop then calls dispatch_readable(fd) when fd is ready.
  // Called on the owning thread. Without a driver, run() and
  // dispatch_pending() look at the descriptors themselves.
  void set_watch_driver(std::function<void(int fd, bool watched)> driver);

  // Delivers the readiness message of `fd` if it is still watched.
  void dispatch_readable(int fd);

  struct state;
  explicit message_queue(std::shared_ptr<state> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<state> state_;
};
