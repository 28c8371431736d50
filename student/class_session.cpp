// The class session: entering, pings, rejoining and the answer sent again whole.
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
constexpr UINT_PTR k_timer_resend = 5;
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
  journal_ = std::make_unique<answer_journal>();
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
  resend_waiting_ = false;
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
    case WM_QUESTION_PUSHED:
    case WM_QUESTION_REPUSHED:
      PostMessage(owner_, msg, wparam, on_question_message());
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
  ping_answers_seen_ = link_.ping_answers();
  ping_answered_ = false;
  unanswered_pings_ = 0;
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
  // Whatever went out of the answer before may have died with a link: it
  // goes again whole, once the classroom has said which question is open.
  if (answer_is_this_lessons()) {
    LOG(INFO) << "答案未完成, 等待推题后补发 qId " << journal_->current().question.question_id;
    resend_waiting_ = true;
    SetTimer(handle_, k_timer_resend, timing_.resend_wait_ms);
  }
  if (!joined_) {
    joined_ = true;
    post_owner(class_event::entered);
    return;
  }
  KillTimer(handle_, k_timer_rejoin);
  KillTimer(handle_, k_timer_lost);
  lost_posted_ = false;
  wait_ms_ = 0;
  LOG(INFO) << "重新进入课堂";
  post_owner(class_event::rejoined);
}

LPARAM class_session::on_question_message() {
  if (!resend_waiting_ || !journal_->is_open()) return 0;
  resend_waiting_ = false;
  KillTimer(handle_, k_timer_resend);
  const std::int32_t pushed = link_.last_pushed_question_id();
  if (answer_matches(pushed)) {
    resend_answer();
    return 1;
  }
  // The teacher moved on while the pupil was away: the old answer must not
  // land in the new question's card. It stays on disk.
  LOG(WARNING) << "推送了新题目 qId " << pushed << ", 旧答案 qId " << journal_->current().question.question_id
               << " 不再发送, 保留在 " << journal_->path();
  journal_->finish(answer_end::replaced);
  return 0;
}

void class_session::resend_answer() {
  if (!journal_->is_open() || phase_ != phase::in_class) return;
  const answer_record& r = journal_->current();
  const std::size_t from = r.since_last_clear();
  LOG(INFO) << "补发答案 qId " << r.question.question_id << ", " << r.messages.size() - from << " 条";
  // A link that fails on the way is reported by its receive thread; the next
  // login sends it all again.
  link_.send_clear_pen_path(uid_, class_id_, room_id_);
  for (std::size_t i = from; i < r.messages.size(); ++i) {
    const answer_message& m = r.messages[i];
    if (m.what == answer_message::pen) {
      link_.send_pen(uid_, class_id_, room_id_, m.line, m.x, m.y, r.pages[m.page]);
    } else if (m.what == answer_message::question_end) {
      link_.send_question_end(uid_, class_id_, room_id_);
    }
  }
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
      on_ping_timer();
      break;
    case k_timer_resend:
      KillTimer(handle_, k_timer_resend);
      if (resend_waiting_) {
        resend_waiting_ = false;
        LOG(INFO) << "未收到推题";
        resend_answer();
      }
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

void class_session::on_ping_timer() {
  // No pings into a link being rejoined: the next attempt logs in afresh.
  if (joined_ && phase_ != phase::in_class) return;
  if (phase_ == phase::logging_in && login_overdue_) return;
  if (phase_ == phase::in_class || phase_ == phase::ended) {
    const std::uint64_t answers = link_.ping_answers();
    if (answers != ping_answers_seen_) {
      ping_answers_seen_ = answers;
      ping_answered_ = true;
      unanswered_pings_ = 0;
    } else if (ping_answered_ && ++unanswered_pings_ >= timing_.unanswered_pings_lost) {
      // It answered before and now takes nothing: hung. Closing the link
      // makes its receive thread report the loss, and the rejoin follows.
      LOG(WARNING) << "连续 " << unanswered_pings_ << " 次心跳无应答, 断开重连";
      unanswered_pings_ = 0;
      ping_answered_ = false;
      link_.close();
      return;
    }
  }
  link_.send_ping(uid_, class_id_, room_id_);
}

void class_session::on_class_ended() {
  // The lesson is over, but its link stays with its pings (a server may
  // count presence by them) until the pupil leaves; its loss is not rejoined.
  if (!joined_) return;
  for (UINT_PTR id : {k_timer_login_deadline, k_timer_rejoin, k_timer_lost}) KillTimer(handle_, id);
  joined_ = false;
  lost_posted_ = false;
  resend_waiting_ = false;
  journal_->finish(answer_end::class_ended);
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
  // An answer that went out on a live link is done with; one that did not
  // stays open for the next time the lesson is entered (or the next start).
  if (answer_is_this_lessons() && live()) journal_->finish(answer_end::left);
  stop_timers();
  joined_ = false;
  lost_posted_ = false;
  resend_waiting_ = false;
  phase_ = phase::idle;
  ++attempt_;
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
  resend_waiting_ = false;
  phase_ = phase::idle;
  ++attempt_;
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
  for (UINT_PTR id : {k_timer_login_deadline, k_timer_ping, k_timer_rejoin, k_timer_lost, k_timer_resend}) {
    KillTimer(handle_, id);
  }
}

void class_session::post_owner(class_event e) { PostMessage(owner_, WM_CLASS_SESSION, static_cast<WPARAM>(e), 0); }

// ---- the answer's messages --------------------------------------------------------

void class_session::set_answer_folder(const std::string& folder) {
  if (journal_->is_open()) return;
  journal_ = std::make_unique<answer_journal>(folder);
}

void class_session::open_answer(std::int32_t question_id, const std::string& document) {
  answer_question q;
  q.uid = uid_text_;
  q.class_id = lesson_.classId;
  q.room_id = lesson_.roomId;
  q.lesson_name = lesson_.lessonName;
  q.start_time = lesson_.startTime;
  q.question_id = question_id;
  q.document = document;
  if (journal_->is_open()) {
    LOG(INFO) << "新题目 qId " << question_id << ", 结束答案 qId " << journal_->current().question.question_id;
  }
  resend_waiting_ = false;
  KillTimer(handle_, k_timer_resend);
  journal_->open(q);
}

void class_session::adopt_answer(const std::string& path, answer_record record) {
  LOG(INFO) << "上次未完成的答案 qId " << record.question.question_id << " " << record.messages.size() << " 条: " << path;
  journal_->adopt(path, std::move(record));
}

void class_session::finish_answer(answer_end why) {
  if (journal_->is_open() && why == answer_end::gathered) resend_waiting_ = false;
  journal_->finish(why);
}

bool class_session::answer_is_this_lessons() const {
  if (!journal_->is_open()) return false;
  const answer_question& q = journal_->current().question;
  return q.class_id == lesson_.classId && q.room_id == lesson_.roomId && q.uid == uid_text_;
}

bool class_session::answer_matches(std::int32_t question_id) const {
  return answer_is_this_lessons() && journal_->current().question.question_id == question_id;
}

bool class_session::live() {
  if (resend_waiting_) return false;
  if (joined_ && phase_ != phase::in_class) return false;
  // The peer closed and the receive thread has not said so yet: what goes
  // out now would be lost on the way; the journal has it for the rejoin.
  return !(joined_ && link_.peer_closed());
}

bool class_session::send_pen(std::int32_t line, std::int32_t x, std::int32_t y, const std::string& page) {
  const bool journaled = answer_is_this_lessons() &&
                         journal_->append_pen(line, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), page);
  if (!live()) return journaled;
  return link_.send_pen(uid_, class_id_, room_id_, line, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                        page) ||
         journaled;
}

bool class_session::send_clear() {
  const bool journaled = answer_is_this_lessons() && journal_->append_clear();
  if (!live()) return journaled;
  return link_.send_clear_pen_path(uid_, class_id_, room_id_) || journaled;
}

bool class_session::send_question_end() {
  const bool journaled = answer_is_this_lessons() && journal_->append_question_end();
  if (!live()) return journaled;
  return link_.send_question_end(uid_, class_id_, room_id_) || journaled;
}

bool class_session::send_pen_again(std::int32_t line, std::int32_t x, std::int32_t y, const std::string& page) {
  if (!live()) return false;
  return link_.send_pen(uid_, class_id_, room_id_, line, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                        page);
}

void class_session::set_last_submitted(std::int32_t question_id) {
  link_.set_last_submitted(class_id_, room_id_, question_id);
}

void class_session::reset_last_submitted() { link_.reset_last_submitted(); }
