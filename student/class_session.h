// The pupil's time in a lesson over the classroom link: entering it (the
// classroom address, the connection, the classroom login and its deadline),
// the pings and their deadline, rejoining the same lesson by itself when the
// link is lost, the pupil's answer (kept in the answer journal and sent again
// whole after any break), and the goodbye. No window and no Qt: the main
// window hands it requests and pen points and shows the events it posts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/message_queue.h"
#include "student/answer_journal.h"
#include "student/global_data.h"

class classroom_session;

// Posted to the owner with wParam = a class_event, lParam 0.
constexpr UINT WM_CLASS_SESSION = WM_USER + 5101;

enum class class_event : WPARAM {
  entered = 1,       // the classroom login was accepted: the pupil is in class
  entry_failed = 2,  // no address, no connection or no login answer in time
  rejoining = 3,     // the link was lost in class; the session rejoins by itself
  rejoined = 4,      // back in the same lesson; the open answer goes out again (see below)
  lost = 5,          // still no link after lost_after_ms; rejoining goes on
};

// ended: the teacher ended the lesson; its link stays open with its pings
// until the pupil leaves, enters another lesson or closes the window.
enum class class_state { idle, entering, in_class, rejoining, lost, ended };

struct class_session_timing {
  unsigned login_deadline_ms = 5000;
  unsigned ping_ms = 5000;
  // Waits between rejoin attempts: the first, doubled after each failure up to the longest.
  unsigned first_wait_ms = 1000;
  unsigned longest_wait_ms = 15000;
  unsigned lost_after_ms = 60000;
  // Once the classroom has answered a ping on a link, this many pings in a
  // row without an answer lose it (a hung server).
  unsigned unanswered_pings_lost = 3;
  // After a login with an answer open, how long a push of the question may
  // take to come before the answer goes out again anyway.
  unsigned resend_wait_ms = 1500;
};

// User-interface thread (the thread that makes it) for every call. Its own
// handle receives the classroom messages (make it the notification window):
// it handles the link, the login and the class's end itself and passes the
// question messages, the answer gathering, the end of class and the restore
// request on to the owner, in the order they came. A question message it
// passes on carries lParam 1 when the session has just sent the open
// answer again for it (the window then restores the page, sending nothing).
//
// The open answer: every message of the answer to the question on the page
// is appended to the answer journal as it happens, and goes out at once
// while the link is up. Whenever a login (a rejoin, or entering the lesson
// again after a restart) finds an answer of this lesson open, nothing of it
// goes out live until the classroom pushes a question or resend_wait_ms pass:
// a push of the same qId, or none, sends a clear and then the whole answer
// from the journal in writing order (the question end too if submitted); a
// push of another question finishes the old answer unsent (it stays on disk).
class class_session : private message_handler {
 public:
  // The classroom address of a room, empty on any failure; called on a
  // connect thread of the session's, so it must not touch a window. It ends
  // soon once `cancelled` is set (the session ends).
  using address_source = std::function<std::string(const std::string& room_id, const std::atomic<bool>& cancelled)>;

  class_session(classroom_session& link, HWND owner, address_source addresses, int port,
                class_session_timing timing = {});
  // Ends the session (as end()) and waits for its connect threads.
  ~class_session() override;
  class_session(const class_session&) = delete;
  class_session& operator=(const class_session&) = delete;

  HWND handle() const { return handle_; }

  // Enters `lesson` as `uid` with the account's phone and password digest:
  // the address and the connection on a connect thread, then the login.
  // False (and entry_failed not posted) when no thread could be started.
  bool enter(const lesson_info& lesson, const std::string& uid, const std::string& phone,
             const std::string& password_digest);
  // The pupil leaves: a goodbye when in class or after its end (also while
  // rejoining, which then fails and is logged), the link closed once what is
  // queued went out (1 s at most), rejoining stopped; an answer open with the
  // link up is finished as left, one not yet delivered stays open. A
  // connect under way is aborted and waited for (k_connect_wait at most); a
  // link it brought up anyway is closed, here or by its thread. Entering
  // another lesson leaves this one first.
  void leave();
  static constexpr std::chrono::milliseconds k_connect_wait{500};
  // The window closes: a goodbye when in class, then the link closed and its
  // threads ended (1 s at most for what is queued), a connect under way
  // cancelled and waited for. Nothing is posted afterwards.
  void end();
  // "重新连接" while rejoining: the next attempt starts now. False otherwise.
  bool rejoin_now();

  class_state state() const;
  bool in_class() const { return joined_; }
  const lesson_info& lesson() const { return lesson_; }

  // The journal's folder (made if missing); until set, answers live in
  // memory only. Call before the first answer opens.
  void set_answer_folder(const std::string& folder);

  // The answer to a question of the entered lesson begins (its page shows
  // with a clean page); an answer open before is finished as replaced.
  void open_answer(std::int32_t question_id, const std::string& document);
  // Goes on with an answer read back from the journal after a restart; it
  // goes out again once its lesson is entered (see above).
  void adopt_answer(const std::string& path, answer_record record);
  void finish_answer(answer_end why);
  // The open answer; null when none is.
  const answer_record* open_answer_record() const { return journal_->is_open() ? &journal_->current() : nullptr; }
  // The open answer is to `question_id` of the entered lesson.
  bool answer_matches(std::int32_t question_id) const;
  // For the tests: everything appended so far is in the journal file.
  void flush_answer() { journal_->flush_and_wait(); }

  // The answer's messages, in writing order: appended to the open answer
  // (when it is this lesson's) and sent while the link is up. True when the
  // message was journaled or queued on the link; false when it was dropped
  // (no open answer and no link, or past the journal's bound).
  bool send_pen(std::int32_t line, std::int32_t x, std::int32_t y, const std::string& page);
  bool send_clear();
  bool send_question_end();
  // The stored strokes again on the teacher's re-push: sent only, never
  // journaled (they are there already); false when the link cannot take it.
  bool send_pen_again(std::int32_t line, std::int32_t x, std::int32_t y, const std::string& page);

  // The question the pupil has finished, for the receive side's re-push
  // check: set with this lesson's class and room ids; reset to (-1, -1, -1)
  // once the teacher gathered the answers.
  void set_last_submitted(std::int32_t question_id);
  void reset_last_submitted();

  // The ids every message carries, read from the entered lesson's texts.
  std::int32_t uid() const { return uid_; }
  std::int32_t class_id() const { return class_id_; }
  std::int32_t room_id() const { return room_id_; }

  // The wait before the rejoin attempt now scheduled; 0 when none is.
  unsigned scheduled_wait_ms() const { return phase_ == phase::waiting ? wait_ms_ : 0; }

 private:
  enum class phase { idle, connecting, logging_in, in_class, waiting, ended };

  void handle_message(UINT msg, WPARAM wparam, LPARAM lparam) override;
  void on_link_up(LPARAM attempt);
  void on_connect_failed(LPARAM attempt);
  void on_logged_in();
  void on_link_lost();
  void on_timer(UINT_PTR id);
  void on_class_ended();
  bool start_attempt();
  void attempt_failed();
  void schedule_attempt();
  void stop_timers();
  void post_owner(class_event e);
  // True while messages can go out live (in class, no resend waiting, the peer there).
  bool live();
  bool answer_is_this_lessons() const;
  // A question message on its way to the owner while a resend waits.
  LPARAM on_question_message();
  // A clear, then the open answer since its last clear.
  void resend_answer();
  void on_ping_timer();
  void close_lesson(bool say_goodbye);
  // Aborts the connect threads of this lesson and waits for them (at most
  // `limit`); closes a link that came up meanwhile.
  void abort_connects(std::chrono::milliseconds limit);

  classroom_session& link_;
  HWND owner_;
  address_source addresses_;
  int port_;
  class_session_timing timing_;
  HWND handle_ = nullptr;
  // The connect threads of the current lesson and their abort, set when the
  // lesson is left or the session ends: their requests stop and a connect
  // under way is woken.
  struct lesson_connects;
  std::shared_ptr<lesson_connects> connects_;

  lesson_info lesson_;
  std::string uid_text_;
  std::string phone_;
  std::string password_digest_;
  std::int32_t uid_ = 0, class_id_ = 0, room_id_ = 0;

  phase phase_ = phase::idle;
  // Logged into this lesson and not left: rejoin when the link goes.
  bool joined_ = false;
  bool lost_posted_ = false;
  // The first login's deadline passed: no pings until a late answer comes.
  bool login_overdue_ = false;
  unsigned wait_ms_ = 0;
  // Numbers each connect attempt, so the answer of an abandoned one is ignored.
  LPARAM attempt_ = 0;

  // The pings of this link: answers seen, whether any came, how many in a row did not.
  std::uint64_t ping_answers_seen_ = 0;
  bool ping_answered_ = false;
  unsigned unanswered_pings_ = 0;

  std::unique_ptr<answer_journal> journal_;
  // A login found this lesson's answer open: it waits for a push or resend_wait_ms.
  bool resend_waiting_ = false;
};

// Waits for every connect thread of the process to end (they are joined at
// exit otherwise). For a caller about to destroy the link they use.
void class_session_wait_for_connect_threads();
