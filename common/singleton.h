// One process-wide instance of T, created on first use under a double-checked lock.
#pragma once

#include <atomic>
#include <mutex>

template <typename T>
class singleton {
 public:
  // Any thread. The instance lives until the process ends.
  static T* instance() {
    T* p = instance_.load(std::memory_order_acquire);
    if (p == nullptr) {
      std::lock_guard<std::mutex> lock(mutex_);
      p = instance_.load(std::memory_order_relaxed);
      if (p == nullptr) {
        p = new T();
        instance_.store(p, std::memory_order_release);
      }
    }
    return p;
  }

 private:
  static inline std::atomic<T*> instance_{nullptr};
  static inline std::mutex mutex_;
};
