// The class session: entering, pings, rejoining and the kept answer.
#include "student/class_session.h"

#include <glog/logging.h>

#include <algorithm>
#include <atomic>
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

}  // namespace

void class_session_wait_for_connect_threads() { connect_threads::instance().wait_all(); }

class_session::class_session(classroom_session& link, HWND owner, address_source addresses, int port,
                             class_session_timing timing)
    : link_(link), owner_(owner), addresses_(std::move(addresses)), port_(port), timing_(timing) {
  handle_ = register_window_handle(this);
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
  return class_state::idle;
}

bool class_session::enter(const lesson_info& lesson, const std::string& uid, const std::string& phone,
                          const std::string& password_digest) {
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
  // Attempts of an earlier entry keep the flag they were given.
  cancelled_ = std::make_shared<std::atomic<bool>>(false);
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
  std::shared_ptr<std::atomic<bool>> cancelled = cancelled_;
  bool started = connect_threads::instance().start([=] {
    std::string address = addresses(room, *cancelled);
    // A session ended meanwhile has closed the link: one opened now would outlive it.
    if (cancelled->load() || !IsWindow(self)) {
      LOG(INFO) << "主窗口已关闭，不连接 " << address;
      return;
    }
    LOG(INFO) << "连接" << address;
    if (link->connect(address, port)) {
      LOG(INFO) << "连接成功, ip：" << address;
      PostMessage(self, WM_CLASSROOM_LINK, 0, attempt);
    } else {
      LOG(ERROR) << "连接失败，ip：" << address;
      PostMessage(self, WM_CLASSROOM_CONNECT_FAILED, 0, attempt);
    }
  });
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
  // The lesson's link closes (what is queued still goes out); its loss is
  // not rejoined.
  close_lesson(false);
}

void class_session::leave() { close_lesson(true); }

void class_session::close_lesson(bool say_goodbye) {
  if (say_goodbye && joined_) link_.send_bye(uid_, class_id_, room_id_);
  bool open = joined_ || phase_ != phase::idle;
  stop_timers();
  joined_ = false;
  lost_posted_ = false;
  phase_ = phase::idle;
  ++attempt_;
  drop_kept();
  cancelled_->store(true);
  // The goodbye goes out on the link's own thread; the socket and the receive
  // thread end after it (or after the wait), not with the next lesson.
  if (open) link_.close_after_sending(k_goodbye_wait);
}

void class_session::end() {
  if (joined_) link_.send_bye(uid_, class_id_, room_id_);
  stop_timers();
  joined_ = false;
  lost_posted_ = false;
  phase_ = phase::idle;
  ++attempt_;
  drop_kept();
  cancelled_->store(true);
  // A server that takes nothing holds the closing for this long at most.
  link_.disconnect(k_goodbye_wait);
  // The address request ends on the flag, a connect under way on the
  // disconnect; one that began just before it has ended now: its link goes too.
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

void class_session::send_or_keep(kept_message m, const std::string& page) {
  if (!keeping()) {
    // Out of class a failed send is only logged, as before.
    if (send_now(m, page) || !joined_) return;
  }
  if (m.what == kept_message::pen) m.page = page_index(page);
  keep(m);
}

void class_session::send_pen(std::int32_t line, std::int32_t x, std::int32_t y, const std::string& page) {
  send_or_keep({kept_message::pen, line, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 0}, page);
}

void class_session::send_clear() { send_or_keep({kept_message::clear, 0, 0, 0, 0}, {}); }

void class_session::send_question_end() { send_or_keep({kept_message::question_end, 0, 0, 0, 0}, {}); }
