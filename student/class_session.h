// The pupil's time in a lesson over the classroom link: entering it (the
// classroom address, the connection, the classroom login and its deadline),
// the pings, rejoining the same lesson by itself when the link is lost, the
// pen points kept meanwhile, and the goodbye. No window and no Qt: the main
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
#include "student/global_data.h"

class classroom_session;

// Posted to the owner with wParam = a class_event, lParam 0.
constexpr UINT WM_CLASS_SESSION = WM_USER + 5101;

enum class class_event : WPARAM {
  entered = 1,       // the classroom login was accepted: the pupil is in class
  entry_failed = 2,  // no address, no connection or no login answer in time
  rejoining = 3,     // the link was lost in class; the session rejoins by itself
  rejoined = 4,      // back in the same lesson; the kept points have gone out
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
};

// User-interface thread (the thread that makes it) for every call. Its own
// handle receives the classroom messages (make it the notification window):
// it handles the link, the login and the class's end itself and passes the
// question messages, the answer gathering, the end of class and the restore
// request on to the owner, in the order they came.
class class_session : private message_handler {
 public:
  // The classroom address of a room, empty on any failure; called on a
  // connect thread of the session's, so it must not touch a window. It ends
  // soon once `cancelled` is set (the session ends).
  using address_source = std::function<std::string(const std::string& room_id, const std::atomic<bool>& cancelled)>;

  // Points kept while the link is down: two hours of writing at 200 a second.
  static constexpr std::size_t k_kept_limit = 2 * 3600 * 200;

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
  // queued went out (1 s at most), rejoining stopped, kept points dropped. A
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

  // The answer's messages, in writing order. While the link is down in class
  // they are kept (up to k_kept_limit; later ones are dropped and logged once)
  // and go out on rejoining before anything newer; a message whose send
  // fails is kept too, so none goes out twice and none is lost. True when the
  // message was queued on the link or kept; false when it was dropped (out of
  // class with no link, or past the limit).
  bool send_pen(std::int32_t line, std::int32_t x, std::int32_t y, const std::string& page);
  bool send_clear();
  bool send_question_end();
  std::size_t kept_count() const { return kept_.size(); }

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
  struct kept_message {
    enum kind : std::uint8_t { pen, clear, question_end } what;
    std::int32_t line;
    std::uint32_t x, y;
    std::uint32_t page;  // index into pages_
  };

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
  bool keep(const kept_message& m);
  // True while the answer's messages must wait for a rejoin.
  bool keeping();
  bool send_or_keep(kept_message m, const std::string& page);
  void close_lesson(bool say_goodbye);
  // Aborts the connect threads of this lesson and waits for them (at most
  // `limit`); closes a link that came up meanwhile.
  void abort_connects(std::chrono::milliseconds limit);
  bool send_now(const kept_message& m, const std::string& page);
  // Sends what was kept, in order; false when the link failed on the way.
  bool send_kept();
  void drop_kept();
  std::uint32_t page_index(const std::string& page);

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

  std::deque<kept_message> kept_;
  std::vector<std::string> pages_;
  bool kept_overflow_logged_ = false;
};

// Waits for every connect thread of the process to end (they are joined at
// exit otherwise). For a caller about to destroy the link they use.
void class_session_wait_for_connect_threads();
