// Qt side of the posted-message queue: a UI-thread object woken by posted events.
#include "platform/toolkit/qt_message_bridge.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "platform/message_queue.h"

namespace qt_message_bridge {
namespace {

const QEvent::Type k_wake_event = static_cast<QEvent::Type>(QEvent::User + 0x4C4D);

class pump : public QObject {
 public:
  explicit pump(std::function<void(int)> on_quit) : on_quit_(std::move(on_quit)) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, [this] { drain(); });
  }

  // Any thread: at most one wake event is in flight at a time.
  void wake() {
    if (!wake_pending_.exchange(true)) QCoreApplication::postEvent(this, new QEvent(k_wake_event));
  }

  // UI thread: a watched descriptor is read where it becomes ready, in the
  // loop's own poll, with no thread between it and its reader.
  void set_watched(int fd, bool watched) {
    auto it = notifiers_.find(fd);
    if (it != notifiers_.end()) {
      // It may be the notifier whose signal is running now.
      it->second->setEnabled(false);
      it->second->deleteLater();
      notifiers_.erase(it);
    }
    if (!watched) return;
    auto* n = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(n, &QSocketNotifier::activated, this, [fd] { message_queue::current().dispatch_readable(fd); });
    notifiers_[fd] = n;
  }

  bool event(QEvent* e) override {
    if (e->type() != k_wake_event) return QObject::event(e);
    wake_pending_.store(false);
    drain();
    return true;
  }

 private:
  void drain() {
    if (auto code = message_queue::current().dispatch_pending()) {
      if (on_quit_) {
        on_quit_(*code);
      } else {
        QCoreApplication::exit(*code);
      }
    }
    arm_timer();
  }

  void arm_timer() {
    auto due = message_queue::current().next_timer_due();
    if (!due) {
      timer_.stop();
      return;
    }
    // Every posted message drains the queue (each pen point does): the timer
    // is restarted only when the first timer's due time has changed.
    if (timer_.isActive() && armed_for_ == *due) return;
    armed_for_ = *due;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*due - message_queue::clock::now());
    timer_.start(static_cast<int>(std::max<long long>(0, wait.count())));
  }

  std::function<void(int)> on_quit_;
  std::atomic<bool> wake_pending_{false};
  QTimer timer_;
  message_queue::clock::time_point armed_for_{};
  std::map<int, QSocketNotifier*> notifiers_;
};

// A poster may still hold a copy of the waker after detach: it reaches the
// pump only through this cell, which detach empties before deleting the pump.
struct wake_cell {
  std::mutex mutex;
  pump* target = nullptr;
};

std::shared_ptr<wake_cell> g_cell;

}  // namespace

void attach(std::function<void(int)> on_quit) {
  detach();
  g_cell = std::make_shared<wake_cell>();
  g_cell->target = new pump(std::move(on_quit));
  std::shared_ptr<wake_cell> cell = g_cell;
  message_queue::current().set_waker([cell] {
    std::lock_guard<std::mutex> lock(cell->mutex);
    if (cell->target) cell->target->wake();
  });
  pump* p = cell->target;
  message_queue::current().set_watch_driver([p](int fd, bool watched) { p->set_watched(fd, watched); });
  p->wake();  // deliver anything posted before attaching
}

void detach() {
  if (!g_cell) return;
  message_queue::current().set_waker({});
  message_queue::current().set_watch_driver({});
  pump* p;
  {
    std::lock_guard<std::mutex> lock(g_cell->mutex);
    p = g_cell->target;
    g_cell->target = nullptr;
  }
  delete p;
  g_cell.reset();
}

}  // namespace qt_message_bridge
