// Handle registry, per-thread queues and timers behind PostMessage and SetTimer.
#include "message_queue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

// Delivers posted messages, timer ticks and descriptor readiness to handlers on the thread that
// registered them. A global registry maps a handle to its handler and, weakly, to the owning
// thread's shared state, which holds the queue, timers and watches under one mutex. Posting finds
// that state, changes it under the lock, then calls wake() after letting go; the owning thread
// drains it through run() or, under an outside loop, dispatch_pending(). Handlers, waker and watch
// driver are called with no lock held, so they may call back into these functions. The registry
// mutex and a state's mutex are never held together.
struct message_queue::state {
  struct posted {
    HWND hwnd;
    UINT msg;
    WPARAM wparam;
    LPARAM lparam;
  };
  struct timer {
    std::chrono::milliseconds period;
    clock::time_point due;
  };
  struct watch {
    HWND hwnd;
    UINT msg;
  };

  mutable std::mutex mutex;
  std::condition_variable cv;
  std::deque<posted> messages;
  std::map<std::pair<HWND, UINT_PTR>, timer> timers;
  std::function<void()> waker;
  // Keyed by descriptor, so one descriptor has one watch; a second handle that watches it takes it
  // over.
  std::map<int, watch> watches;
  std::function<void(int, bool)> watch_driver;  // owning thread
  // The plain loop waits in poll() while descriptors are watched: a post
  // then wakes it through this eventfd, written only while it waits there.
  int poll_wake_fd = -1;
  // Set and read under the mutex; true only while run() is in poll(), where the condition variable
  // cannot reach it.
  bool polling = false;

  // Whoever posts holds a shared_ptr to the state during wake(), so the descriptor cannot be
  // closed under its write.
  ~state() {
    if (poll_wake_fd >= 0) ::close(poll_wake_fd);
  }

  // Must be called without the mutex, which it takes itself. The waker is copied out and called
  // after the lock is released, so it may use the queue and a concurrent set_waker cannot destroy
  // it during the call.
  void wake() {
    std::function<void()> w;
    bool in_poll;
    {
      std::lock_guard<std::mutex> lock(mutex);
      w = waker;
      in_poll = polling;
    }
    cv.notify_all();
    if (in_poll) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(poll_wake_fd, &one, sizeof one);
    }
    if (w) w();
  }

  // Returns a copy so that the caller can run it unlocked; empty when run() or dispatch_pending()
  // do the polling.
  std::function<void(int, bool)> driver() {
    std::lock_guard<std::mutex> lock(mutex);
    return watch_driver;
  }
};

namespace {

// The queue is held weakly: when the owning thread ends, its state goes and posts to the handle
// fail instead of piling up.
struct registration {
  std::weak_ptr<message_queue::state> queue;
  message_handler* handler;
};

std::mutex g_registry_mutex;
std::unordered_map<HWND, registration> g_registry;
// Counts up from a nonzero value, so a null handle never matches a registration.
std::atomic<std::uintptr_t> g_next_handle{0x1000};

thread_local std::shared_ptr<message_queue::state> t_queue;

// Made on first use, by registration, PostQuitMessage or message_queue::current(), whichever comes
// first on the thread; they then share one state.
std::shared_ptr<message_queue::state> current_state() {
  if (!t_queue) t_queue = std::make_shared<message_queue::state>();
  return t_queue;
}

// Null for an unknown handle and also for a registered one whose thread has ended. The returned
// pointer keeps the state alive for the caller.
std::shared_ptr<message_queue::state> owner_of(HWND hwnd) {
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  auto it = g_registry.find(hwnd);
  return it == g_registry.end() ? nullptr : it->second.queue.lock();
}

message_handler* handler_of(HWND hwnd) {
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  auto it = g_registry.find(hwnd);
  return it == g_registry.end() ? nullptr : it->second.handler;
}

// The quit message needs no handle; it is queued with a null one.
constexpr HWND k_no_window = nullptr;

}  // namespace

HWND register_window_handle(message_handler* handler) {
  HWND hwnd = reinterpret_cast<HWND>(g_next_handle.fetch_add(1));
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  g_registry[hwnd] = registration{current_state(), handler};
  return hwnd;
}

// Erases the registration first, so new posts fail at once, then the handle's timers and watches.
// Messages already queued stay there and are skipped at delivery, when handler_of finds nothing.
void unregister_window_handle(HWND hwnd) {
  std::shared_ptr<message_queue::state> q;
  {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    auto it = g_registry.find(hwnd);
    if (it == g_registry.end()) return;
    q = it->second.queue.lock();
    g_registry.erase(it);
  }
  if (!q) return;
  std::vector<int> unwatched;
  std::function<void(int, bool)> driver;
  {
    std::lock_guard<std::mutex> lock(q->mutex);
    for (auto it = q->timers.begin(); it != q->timers.end();) {
      it = it->first.first == hwnd ? q->timers.erase(it) : std::next(it);
    }
    for (auto it = q->watches.begin(); it != q->watches.end();) {
      if (it->second.hwnd == hwnd) {
        unwatched.push_back(it->first);
        it = q->watches.erase(it);
      } else {
        ++it;
      }
    }
    driver = q->watch_driver;
  }
  // The driver hears of ended watches only after the lock is released, as it may call back into
  // the queue.
  if (driver) {
    for (int fd : unwatched) driver(fd, false);
  }
}

bool IsWindow(HWND hwnd) {
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  return hwnd != nullptr && g_registry.count(hwnd) != 0;
}

bool PostMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (hwnd == nullptr) return false;
  auto q = owner_of(hwnd);
  if (!q) return false;
  {
    std::lock_guard<std::mutex> lock(q->mutex);
    q->messages.push_back({hwnd, msg, wparam, lparam});
  }
  q->wake();
  return true;
}

void PostQuitMessage(int exit_code) {
  auto q = current_state();
  {
    std::lock_guard<std::mutex> lock(q->mutex);
    q->messages.push_back({k_no_window, WM_QUIT, static_cast<WPARAM>(exit_code), 0});
  }
  q->wake();
}

bool SetTimer(HWND hwnd, UINT_PTR id, UINT elapse_ms) {
  auto q = owner_of(hwnd);
  if (!q) return false;
  {
    std::lock_guard<std::mutex> lock(q->mutex);
    // A zero period would leave the timer due in each round, so it becomes 1 ms.
    auto period = std::chrono::milliseconds(elapse_ms == 0 ? 1 : elapse_ms);
    q->timers[{hwnd, id}] = {period, message_queue::clock::now() + period};
  }
  // The loop may be sleeping towards a later due time, or with none at all, and has to work out
  // its wait again.
  q->wake();
  return true;
}

bool KillTimer(HWND hwnd, UINT_PTR id) {
  auto q = owner_of(hwnd);
  if (!q) return false;
  bool found;
  {
    std::lock_guard<std::mutex> lock(q->mutex);
    found = q->timers.erase({hwnd, id}) != 0;
  }
  if (found) q->wake();
  return found;
}

bool watch_readable(HWND hwnd, int fd, UINT msg) {
  if (fd < 0) return false;
  auto q = owner_of(hwnd);
  if (!q) return false;
  bool added;
  {
    std::lock_guard<std::mutex> lock(q->mutex);
    // False when the descriptor was already watched: the handle and message are replaced, but the
    // driver is not told again, since it already watches it.
    added = q->watches.insert_or_assign(fd, message_queue::state::watch{hwnd, msg}).second;
  }
  if (added) {
    if (auto driver = q->driver()) driver(fd, true);
  }
  q->wake();
  return true;
}

void unwatch_readable(HWND hwnd, int fd) {
  auto q = owner_of(hwnd);
  if (!q) return;
  bool removed = false;
  {
    std::lock_guard<std::mutex> lock(q->mutex);
    auto it = q->watches.find(fd);
    // A handle cannot end a watch that another handle has since taken over.
    if (it != q->watches.end() && it->second.hwnd == hwnd) {
      q->watches.erase(it);
      removed = true;
    }
  }
  if (removed) {
    if (auto driver = q->driver()) driver(fd, false);
  }
}

message_queue& message_queue::current() {
  thread_local message_queue queue(current_state());
  return queue;
}

void message_queue::set_waker(std::function<void()> waker) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->waker = std::move(waker);
}

void message_queue::set_watch_driver(std::function<void(int fd, bool watched)> driver) {
  std::vector<int> fds;
  {
    // The driver is stored and the existing watches are listed under one lock; the calls for them
    // follow unlocked.
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->watch_driver = driver;
    for (const auto& [fd, w] : state_->watches) fds.push_back(fd);
  }
  if (driver) {
    for (int fd : fds) driver(fd, true);
  }
}

// Copies the target out under the lock, because the handler may unwatch or replace this very
// entry.
void message_queue::dispatch_readable(int fd) {
  HWND hwnd;
  UINT msg;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->watches.find(fd);
    if (it == state_->watches.end()) return;
    hwnd = it->second.hwnd;
    msg = it->second.msg;
  }
  if (message_handler* h = handler_of(hwnd)) h->handle_message(msg, static_cast<WPARAM>(fd), 0);
}

// Looks through the whole map, which is ordered by handle and id, not by due time.
std::optional<message_queue::clock::time_point> message_queue::next_timer_due() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::optional<clock::time_point> next;
  for (const auto& [key, t] : state_->timers) {
    if (!next || t.due < *next) next = t.due;
  }
  return next;
}

std::optional<int> message_queue::dispatch_pending() {
  // Only what is queued when the call starts; messages posted by handlers wait
  // for the next round, so a handler that posts to itself cannot starve the loop.
  size_t budget;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    budget = state_->messages.size();
  }
  for (; budget > 0; --budget) {
    state::posted m;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      // A handler that runs a loop of its own may already have taken messages counted in the
      // budget.
      if (state_->messages.empty()) break;
      m = state_->messages.front();
      state_->messages.pop_front();
    }
    // Both tests are needed: a WM_QUIT posted to a real handle goes to its handler as an ordinary
    // message. Quitting returns at once, so timers and descriptors are not looked at in this
    // round.
    if (m.msg == WM_QUIT && m.hwnd == k_no_window) return static_cast<int>(m.wparam);
    // Checked at delivery: a handle that went away after the post gets nothing.
    if (message_handler* h = handler_of(m.hwnd)) h->handle_message(m.msg, m.wparam, m.lparam);
  }

  // Due timers are collected by key first, because handlers may set or kill timers and so change
  // the map during delivery.
  std::vector<std::pair<HWND, UINT_PTR>> due;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto now = clock::now();
    for (auto& [key, t] : state_->timers) {
      if (t.due <= now) {
        due.push_back(key);
        // Missed periods are not made up for: one WM_TIMER, next one a period on.
        t.due = now + t.period;
      }
    }
  }
  for (const auto& [hwnd, id] : due) {
    {
      // A handler earlier in this round may have killed the timer.
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->timers.count({hwnd, id}) == 0) continue;
    }
    if (message_handler* h = handler_of(hwnd)) h->handle_message(WM_TIMER, id, 0);
  }

  // Without an outside loop to watch them, the descriptors are looked at here.
  std::vector<pollfd> fds;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // With a driver set, the outside loop reports readiness through dispatch_readable().
    if (state_->watch_driver) return std::nullopt;
    for (const auto& [fd, w] : state_->watches) fds.push_back({fd, POLLIN, 0});
  }
  // A zero timeout only takes a look; the waiting is done in run().
  if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) return std::nullopt;
  for (const auto& p : fds) {
    // A handler earlier in this round may have ended the watch.
    if (p.revents != 0) dispatch_readable(p.fd);
  }
  return std::nullopt;
}

int message_queue::run() {
  for (;;) {
    if (auto code = dispatch_pending()) return *code;
    std::unique_lock<std::mutex> lock(state_->mutex);
    // A post between dispatch_pending() and this lock has already sent its notification, with
    // nobody waiting. Checking under the lock that the wait releases keeps that message from being
    // slept through.
    if (!state_->messages.empty()) continue;
    std::optional<clock::time_point> next;
    for (const auto& [key, t] : state_->timers) {
      if (!next || t.due < *next) next = t.due;
    }
    // Nothing to poll here, so the condition variable is enough. Early or spurious wake-ups do no
    // harm: the loop just dispatches and works out its wait again.
    if (state_->watches.empty() || state_->watch_driver) {
      if (next) {
        state_->cv.wait_until(lock, *next);
      } else {
        state_->cv.wait(lock);
      }
      continue;
    }
    // Made once, on the first wait with watches, and kept for the life of the state. Non-blocking,
    // so the read below returns at once when another descriptor ended the poll.
    if (state_->poll_wake_fd < 0) state_->poll_wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::vector<pollfd> fds;
    for (const auto& [fd, w] : state_->watches) fds.push_back({fd, POLLIN, 0});
    if (state_->poll_wake_fd >= 0) fds.push_back({state_->poll_wake_fd, POLLIN, 0});
    int timeout = -1;
    if (next) {
      // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and spin until the
      // timer is due. An overdue timer gives a negative value, clamped to 0; the upper bound of
      // 86,400,000 ms fits an int.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(ms, 0, 24 * 3600 * 1000));
    }
    // Without a wake descriptor, a post is seen within a short while instead.
    if (state_->poll_wake_fd < 0 && (timeout < 0 || timeout > 10)) timeout = 10;
    // Set before the lock is released, so a later post sees it and writes to the eventfd. The
    // count stays there until read, so even a write made before poll() begins ends the wait.
    state_->polling = true;
    lock.unlock();
    int r = ::poll(fds.data(), fds.size(), timeout);
    lock.lock();
    state_->polling = false;
    if (r > 0 && state_->poll_wake_fd >= 0) {
      std::uint64_t count;
      // Resets the count to zero; left unread, it would make each following poll() return
      // immediately.
      [[maybe_unused]] auto n = ::read(state_->poll_wake_fd, &count, sizeof count);
    }
  }
}
