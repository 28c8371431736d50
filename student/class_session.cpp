// The class session: entering, pings, rejoining and the kept answer.
#include "student/class_session.h"

#include <glog/logging.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "student/classroom_session.h"
#include "student/question_store.h"

namespace {

constexpr UINT_PTR k_timer_login_deadline = 0;
constexpr UINT_PTR k_timer_ping = 1;
constexpr UINT_PTR k_timer_rejoin = 3;
constexpr UINT_PTR k_timer_lost = 4;
// How long the goodbye gets to go out when the pupil leaves a lesson or closes.
constexpr std::chrono::milliseconds k_goodbye_wait{1000};

// Connect threads are not joined when the pupil leaves a lesson (the window
// goes on at once); the session's end() cancels and joins them, and so does
// the process's end, before the classroom connection they use goes away (this
// registry is made after it, on the first entry, so it goes first).
class connect_threads {
 public:
  static connect_threads& instance() {
    static connect_threads threads;
    return threads;
  }
  ~connect_threads() { wait_all(); }

  bool start(std::function<void()> routine) {
    std::lock_guard<std::mutex> lock(mutex_);
    reap();
    auto entry = std::make_unique<worker>();
    worker* self = entry.get();
    try {
      self->thread = std::thread([self, routine = std::move(routine)] {
        routine();
        self->done.store(true);
      });
    } catch (const std::system_error&) {
      return false;
    }
    threads_.push_back(std::move(entry));
    return true;
  }

  void wait_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& t : threads_) {
      if (t->thread.joinable()) t->thread.join();
    }
    threads_.clear();
  }

 private:
  struct worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void reap() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if ((*it)->done.load()) {
        (*it)->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex mutex_;
  std::list<std::unique_ptr<worker>> threads_;
};

// One connect at a time in the process: an abandoned attempt closing the link
// it made late can then never close a newer lesson's.
std::mutex& connect_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

struct class_session::lesson_connects {
  connect_abort abort;
  // The abort came from the window closing, not from leaving the lesson.
  std::atomic<bool> closing{false};
  std::mutex mutex;  // guards running
  std::condition_variable ended;
  int running = 0;
};

void class_session_wait_for_connect_threads() { connect_threads::instance().wait_all(); }

class_session::class_session(classroom_session& link, HWND owner, address_source addresses, int port,
                             class_session_timing timing)
    : link_(link), owner_(owner), addresses_(std::move(addresses)), port_(port), timing_(timing) {
  handle_ = register_window_handle(this);
  connects_ = std::make_shared<lesson_connects>();
  connect_threads::instance();
}

class_session::~class_session() {
  end();
  unregister_window_handle(handle_);
}

class_state class_session::state() const {
  if (joined_) {
    if (phase_ == phase::in_class) return class_state::in_class;
    return lost_posted_ ? class_state::lost : class_state::rejoining;
  }
  if (phase_ == phase::connecting || phase_ == phase::logging_in) return class_state::entering;
  if (phase_ == phase::ended) return class_state::ended;
  return class_state::idle;
}

bool class_session::enter(const lesson_info& lesson, const std::string& uid, const std::string& phone,
                          const std::string& password_digest) {
  // The lesson before (one whose class ended keeps its link) says goodbye first.
  if (joined_ || phase_ != phase::idle) close_lesson(true);
  stop_timers();
  drop_kept();
  lesson_ = lesson;
  uid_text_ = uid;
  phone_ = phone;
  password_digest_ = password_digest;
  uid_ = leading_int32(uid);
  class_id_ = leading_int32(lesson.classId);
  room_id_ = leading_int32(lesson.roomId);
  joined_ = false;
  lost_posted_ = false;
  wait_ms_ = 0;
  // Attempts of an earlier entry keep the abort they were given.
  connects_ = std::make_shared<lesson_connects>();
  return start_attempt();
}

bool class_session::start_attempt() {
  phase_ = phase::connecting;
  LPARAM attempt = ++attempt_;
  HWND self = handle_;
  classroom_session* link = &link_;
  address_source addresses = addresses_;
  std::string room = lesson_.roomId;
  int port = port_;
  std::shared_ptr<lesson_connects> connects = connects_;
  {
    std::lock_guard<std::mutex> lock(connects->mutex);
    ++connects->running;
  }
  auto routine = [=] {
    std::string address = addresses(room, connects->abort.flag());
    {
      std::lock_guard<std::mutex> one_at_a_time(connect_lock());
      // A lesson left meanwhile has closed the link: one opened now would outlive it.
      if (connects->closing.load() || !IsWindow(self)) {
        LOG(INFO) << "主窗口已关闭，不连接 " << address;
      } else if (connects->abort.aborted()) {
        LOG(INFO) << "已离开课堂，不连接 " << address;
      } else {
        LOG(INFO) << "连接" << address;
        bool ok = link->connect(address, port, &connects->abort);
        if (ok && connects->abort.aborted()) {
          // Left just as it came up; the leave may have stopped waiting.
          LOG(INFO) << "已离开课堂，关闭刚建立的连接 " << address;
          link->close();
        } else if (ok) {
          LOG(INFO) << "连接成功, ip：" << address;
          PostMessage(self, WM_CLASSROOM_LINK, 0, attempt);
        } else if (connects->abort.aborted()) {
          LOG(INFO) << "已离开课堂，连接中止 " << address;
        } else {
          LOG(ERROR) << "连接失败，ip：" << address;
          PostMessage(self, WM_CLASSROOM_CONNECT_FAILED, 0, attempt);
        }
      }
    }
    std::lock_guard<std::mutex> lock(connects->mutex);
    --connects->running;
    connects->ended.notify_all();
  };
  bool started = connect_threads::instance().start(routine);
  if (!started) {
    std::lock_guard<std::mutex> lock(connects->mutex);
    --connects->running;
  }
  if (!started) phase_ = phase::idle;
  return started;
}

void class_session::handle_message(UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_CLASSROOM_LINK:
      if (wparam == 0) on_link_up(lparam);
      else on_link_lost();
      break;
    case WM_CLASSROOM_CONNECT_FAILED:
      on_connect_failed(lparam);
      break;
    case WM_CLASSROOM_LOGGED_IN:
      on_logged_in();
      break;
    case WM_TIMER:
      on_timer(wparam);
      break;
    case WM_CLASS_ENDED:
      on_class_ended();
      PostMessage(owner_, msg, wparam, lparam);
      break;
    default:
      // Questions, the gathering and the restore request are the window's.
      PostMessage(owner_, msg, wparam, lparam);
      break;
  }
}

void class_session::on_link_up(LPARAM attempt) {
  // An attempt given up (left, or timed out and retried) may still connect late.
  if (attempt != attempt_ || phase_ != phase::connecting) return;
  LOG(INFO) << "socket 连接成功";
  LOG(INFO) << "发送登录请求 : " << "uid " << uid_ << "clsid " << class_id_ << "roomid " << room_id_;
  phase_ = phase::logging_in;
  login_overdue_ = false;
  link_.send_login(phone_, password_digest_, uid_, class_id_, room_id_);
  // The deadline first: when both fall due together, a failed login sends no ping.
  SetTimer(handle_, k_timer_login_deadline, timing_.login_deadline_ms);
  SetTimer(handle_, k_timer_ping, timing_.ping_ms);
}

void class_session::on_connect_failed(LPARAM attempt) {
  if (attempt != attempt_ || phase_ != phase::connecting) return;
  LOG(ERROR) << "连接socket失败";
  if (joined_) {
    attempt_failed();
    return;
  }
  phase_ = phase::idle;
  post_owner(class_event::entry_failed);
}

void class_session::on_logged_in() {
  // A late answer still enters (after the deadline showed the failure), but
  // not once the pupil has left or while no login is pending.
  if (phase_ != phase::logging_in) return;
  LOG(INFO) << "socket 登录成功" << lesson_.lessonName;
  KillTimer(handle_, k_timer_login_deadline);
  phase_ = phase::in_class;
  // A late answer after the deadline's failure: the pings stopped with it.
  SetTimer(handle_, k_timer_ping, timing_.ping_ms);
  if (!joined_) {
    joined_ = true;
    post_owner(class_event::entered);
    return;
  }
  KillTimer(handle_, k_timer_rejoin);
  KillTimer(handle_, k_timer_lost);
  lost_posted_ = false;
  wait_ms_ = 0;
  LOG(INFO) << "重新进入课堂, 补发 " << kept_.size();
  // A link that fails again while the kept messages go out is reported by
  // its receive thread; what did not go out stays kept.
  send_kept();
  post_owner(class_event::rejoined);
}

void class_session::on_link_lost() {
  // The end of an earlier connection's receive thread, reported after a new
  // one opened: not this link.
  if (link_.connected()) return;
  LOG(INFO) << "socket 断开";
  if (phase_ == phase::ended) {
    // After the end of class nothing is rejoined: the pings stop with the link.
    KillTimer(handle_, k_timer_ping);
    phase_ = phase::idle;
    return;
  }
  if (!joined_) return;
  if (phase_ == phase::in_class) {
    LOG(INFO) << "登陆成功socket断开";
    KillTimer(handle_, k_timer_ping);
    lost_posted_ = false;
    wait_ms_ = 0;
    SetTimer(handle_, k_timer_lost, timing_.lost_after_ms);
    post_owner(class_event::rejoining);
    schedule_attempt();
  } else if (phase_ == phase::logging_in) {
    attempt_failed();
  }
}

void class_session::attempt_failed() {
  KillTimer(handle_, k_timer_login_deadline);
  KillTimer(handle_, k_timer_ping);
  // An attempt that connected but got no answer is closed before the next.
  link_.close();
  schedule_attempt();
}

void class_session::schedule_attempt() {
  phase_ = phase::waiting;
  ++attempt_;
  wait_ms_ = wait_ms_ == 0 ? timing_.first_wait_ms : std::min(wait_ms_ * 2, timing_.longest_wait_ms);
  LOG(INFO) << "重新连接等待 " << wait_ms_ << " ms";
  SetTimer(handle_, k_timer_rejoin, wait_ms_);
}

bool class_session::rejoin_now() {
  if (!joined_ || phase_ != phase::waiting) return false;
  KillTimer(handle_, k_timer_rejoin);
  if (!start_attempt()) {
    schedule_attempt();
    return false;
  }
  return true;
}

void class_session::on_timer(UINT_PTR id) {
  switch (id) {
    case k_timer_login_deadline:
      KillTimer(handle_, k_timer_login_deadline);
      if (joined_) {
        attempt_failed();
      } else {
        // The failure page; the login may still be accepted late, but
        // there is no class to keep alive meanwhile.
        KillTimer(handle_, k_timer_ping);
        login_overdue_ = true;
        post_owner(class_event::entry_failed);
      }
      break;
    case k_timer_ping:
      // No pings into a link being rejoined: the next attempt logs in afresh.
      if (joined_ && phase_ != phase::in_class) break;
      if (phase_ == phase::logging_in && login_overdue_) break;
      link_.send_ping(uid_, class_id_, room_id_);
      break;
    case k_timer_rejoin:
      KillTimer(handle_, k_timer_rejoin);
      if (joined_ && phase_ == phase::waiting && !start_attempt()) schedule_attempt();
      break;
    case k_timer_lost:
      KillTimer(handle_, k_timer_lost);
      if (joined_ && phase_ != phase::in_class) {
        lost_posted_ = true;
        post_owner(class_event::lost);
      }
      break;
    default:
      break;
  }
}

void class_session::on_class_ended() {
  // The lesson is over, but its link stays with its pings (a server may
  // count presence by them) until the pupil leaves; its loss is not rejoined.
  if (!joined_) return;
  for (UINT_PTR id : {k_timer_login_deadline, k_timer_rejoin, k_timer_lost}) KillTimer(handle_, id);
  joined_ = false;
  lost_posted_ = false;
  drop_kept();
  if (phase_ != phase::in_class) {
    // Ended while a rejoin logged in: that link has no lesson to keep alive.
    close_lesson(false);
    return;
  }
  phase_ = phase::ended;
}

void class_session::leave() { close_lesson(true); }

void class_session::abort_connects(std::chrono::milliseconds limit) {
  std::shared_ptr<lesson_connects> connects = connects_;
  connects->abort.abort();
  // The connect wakes on the abort at once; an address request ends on the
  // flag within a moment. Past the limit the thread closes what it opened.
  std::unique_lock<std::mutex> lock(connects->mutex);
  if (!connects->ended.wait_for(lock, limit, [&] { return connects->running == 0; })) {
    LOG(WARNING) << "连接线程未在 " << limit.count() << " ms 内结束";
  }
}

void class_session::close_lesson(bool say_goodbye) {
  if (say_goodbye && (joined_ || phase_ == phase::ended)) link_.send_bye(uid_, class_id_, room_id_);
  bool open = joined_ || phase_ != phase::idle;
  stop_timers();
  joined_ = false;
  lost_posted_ = false;
  phase_ = phase::idle;
  ++attempt_;
  drop_kept();
  abort_connects(k_connect_wait);
  // The goodbye goes out on the link's own thread; the socket and the receive
  // thread end after it (or after the wait), not with the next lesson. A link
  // that an aborted connect brought up goes the same way.
  if (open) link_.close_after_sending(k_goodbye_wait);
}

void class_session::end() {
  if (joined_ || phase_ == phase::ended) link_.send_bye(uid_, class_id_, room_id_);
  stop_timers();
  joined_ = false;
  lost_posted_ = false;
  phase_ = phase::idle;
  ++attempt_;
  drop_kept();
  connects_->closing.store(true);
  connects_->abort.abort();
  // A server that takes nothing holds the closing for this long at most.
  link_.disconnect(k_goodbye_wait);
  // The address request ends on the flag, a connect under way on the abort;
  // one that came up just before it closed its link itself.
  connect_threads::instance().wait_all();
  link_.disconnect();
}

void class_session::stop_timers() {
  for (UINT_PTR id : {k_timer_login_deadline, k_timer_ping, k_timer_rejoin, k_timer_lost}) KillTimer(handle_, id);
}

void class_session::post_owner(class_event e) { PostMessage(owner_, WM_CLASS_SESSION, static_cast<WPARAM>(e), 0); }

// ---- the answer's messages --------------------------------------------------------

std::uint32_t class_session::page_index(const std::string& page) {
  // A page address changes rarely: the kept messages share their texts.
  if (!pages_.empty() && pages_.back() == page) return static_cast<std::uint32_t>(pages_.size() - 1);
  auto it = std::find(pages_.begin(), pages_.end(), page);
  if (it != pages_.end()) return static_cast<std::uint32_t>(it - pages_.begin());
  pages_.push_back(page);
  return static_cast<std::uint32_t>(pages_.size() - 1);
}

bool class_session::keep(const kept_message& m) {
  if (kept_.size() >= k_kept_limit) {
    if (!kept_overflow_logged_) LOG(ERROR) << "断线期间的笔迹超过 " << k_kept_limit << " 点, 之后的不再保留";
    kept_overflow_logged_ = true;
    return false;
  }
  kept_.push_back(m);
  return true;
}

bool class_session::send_now(const kept_message& m, const std::string& page) {
  switch (m.what) {
    case kept_message::pen:
      return link_.send_pen(uid_, class_id_, room_id_, m.line, m.x, m.y, page);
    case kept_message::clear:
      return link_.send_clear_pen_path(uid_, class_id_, room_id_);
    case kept_message::question_end:
      return link_.send_question_end(uid_, class_id_, room_id_);
  }
  return false;
}

bool class_session::send_kept() {
  while (!kept_.empty()) {
    const kept_message& m = kept_.front();
    std::string page = m.what == kept_message::pen ? pages_[m.page] : std::string();
    if (!send_now(m, page)) return false;
    kept_.pop_front();
  }
  drop_kept();
  return true;
}

void class_session::drop_kept() {
  kept_.clear();
  kept_.shrink_to_fit();
  pages_.clear();
  kept_overflow_logged_ = false;
}

bool class_session::keeping() {
  if (!joined_) return false;
  if (phase_ != phase::in_class || !kept_.empty()) return true;
  // The peer closed and the receive thread has not said so yet: what goes
  // out now would be lost on the way, so it waits for the rejoin.
  return link_.peer_closed();
}

bool class_session::send_or_keep(kept_message m, const std::string& page) {
  if (!keeping()) {
    // Out of class a failed send is only logged, as before.
    if (send_now(m, page)) return true;
    if (!joined_) return false;
  }
  if (m.what == kept_message::pen) m.page = page_index(page);
  return keep(m);
}

bool class_session::send_pen(std::int32_t line, std::int32_t x, std::int32_t y, const std::string& page) {
  return send_or_keep({kept_message::pen, line, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 0}, page);
}

bool class_session::send_clear() { return send_or_keep({kept_message::clear, 0, 0, 0, 0}, {}); }

bool class_session::send_question_end() { return send_or_keep({kept_message::question_end, 0, 0, 0, 0}, {}); }

void class_session::set_last_submitted(std::int32_t question_id) {
  link_.set_last_submitted(class_id_, room_id_, question_id);
}

void class_session::reset_last_submitted() { link_.reset_last_submitted(); }
