// Handle registry, per-thread queues and timers behind PostMessage and SetTimer.
#include "message_queue.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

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

  mutable std::mutex mutex;
  std::condition_variable cv;
  std::deque<posted> messages;
  std::map<std::pair<HWND, UINT_PTR>, timer> timers;
  std::function<void()> waker;

  void wake() {
    std::function<void()> w;
    {
      std::lock_guard<std::mutex> lock(mutex);
      w = waker;
    }
    cv.notify_all();
    if (w) w();
  }
};

namespace {

struct registration {
  std::weak_ptr<message_queue::state> queue;
  message_handler* handler;
};

std::mutex g_registry_mutex;
std::unordered_map<HWND, registration> g_registry;
std::atomic<std::uintptr_t> g_next_handle{0x1000};

thread_local std::shared_ptr<message_queue::state> t_queue;

std::shared_ptr<message_queue::state> current_state() {
  if (!t_queue) t_queue = std::make_shared<message_queue::state>();
  return t_queue;
}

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
  std::lock_guard<std::mutex> lock(q->mutex);
  for (auto it = q->timers.begin(); it != q->timers.end();) {
    it = it->first.first == hwnd ? q->timers.erase(it) : std::next(it);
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
    auto period = std::chrono::milliseconds(elapse_ms == 0 ? 1 : elapse_ms);
    q->timers[{hwnd, id}] = {period, message_queue::clock::now() + period};
  }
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

message_queue& message_queue::current() {
  thread_local message_queue queue(current_state());
  return queue;
}

void message_queue::set_waker(std::function<void()> waker) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->waker = std::move(waker);
}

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
      if (state_->messages.empty()) break;
      m = state_->messages.front();
      state_->messages.pop_front();
    }
    if (m.msg == WM_QUIT && m.hwnd == k_no_window) return static_cast<int>(m.wparam);
    // Checked at delivery: a handle that went away after the post gets nothing.
    if (message_handler* h = handler_of(m.hwnd)) h->handle_message(m.msg, m.wparam, m.lparam);
  }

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
  return std::nullopt;
}

int message_queue::run() {
  for (;;) {
    if (auto code = dispatch_pending()) return *code;
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (!state_->messages.empty()) continue;
    std::optional<clock::time_point> next;
    for (const auto& [key, t] : state_->timers) {
      if (!next || t.due < *next) next = t.due;
    }
    if (next) {
      state_->cv.wait_until(lock, *next);
    } else {
      state_->cv.wait(lock);
    }
  }
}
