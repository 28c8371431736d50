// The main window's question page (page 3): the pushed question, its page
// written and loaded off the window's thread (only the newest of a burst),
// the question clock, the pupil's answer (pen points, clean, submit, the
// strokes again on a re-push), the teacher's gathering, and the floating
// buttons' requests. Every message of the answer and the finished question's
// ids go through the class session, which keeps them while the link is down.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/toolkit/CWebBrowserUI.h"
#include "platform/toolkit/UIlib.h"
#include "student/background_work.h"
#include "student/question_store.h"
#include "student/ui/floating_buttons.h"

class IPenPathInterface;
class PenWnd;
class class_session;
class classroom_session;

// User-interface thread only; owned by the main window, which hands it the
// page's messages and lives longer than it.
class question_room {
 public:
  // What the page needs of the main window.
  struct host {
    std::function<int()> current_page;
    std::function<void(int)> select_page;
    // Logged into a lesson (also while the link is rejoined).
    std::function<bool()> in_class;
    // Where the pen window hands its points (the main window).
    IPenPathInterface* pen_listener = nullptr;
  };
  // The pages this room moves between.
  static constexpr int k_page_waiting = 2;
  static constexpr int k_page_question = 3;
  static constexpr int k_page_connection_problem = 4;
  // The question clock's timer on the window.
  static constexpr UINT_PTR k_timer_clock = 2;

  question_room() = default;
  ~question_room();
  question_room(const question_room&) = delete;
  question_room& operator=(const question_room&) = delete;

  // Takes the page's controls from `pm`, becomes the link's question handler
  // (the link then tells the window once per burst) and sends the answer
  // through `session`. `pen`, `session` and `link` outlive this room or are
  // detached by close().
  void open(HWND window, CPaintManagerUI& pm, PenWnd* pen, class_session* session, classroom_session& link,
            host h);
  // The window closes: no handler, no page load any more. Waits for the
  // page writer (a file write, no network).
  void close();

  // WM_QUESTION_PUSHED or WM_QUESTION_REPUSHED: acts on what the link says
  // waits (the newest), or on `message` when nothing does. `resent` (the
  // message's lParam): the class session has just sent the open answer again
  // for it, so the page comes back with its strokes and sends nothing.
  void on_question_message(UINT message, LPARAM resent = 0);
  // WM_WORK_DONE: a page written off the window's thread.
  void deliver() { page_work_.deliver(); }
  // Every page change (before the new page's own part), and page 3's set-up.
  void leave_page();
  void set_up();
  void on_clock_timer();
  void on_clock_tick();
  // The question's buttons and the floating buttons' requests.
  void submit();
  void clean();
  // WM_GATHER_ANSWER.
  void gather();
  // A pen coordinate: streamed while the question is up (and kept while the
  // lost page covers a question being answered).
  void pen_point(std::int32_t line, std::int32_t x, std::int32_t y, const std::string& page);
  // The lesson is left or over: no answer held, none waiting, no page load.
  void forget();
  // Back in the lesson after a lost link: the page to show (the question
  // with its answer as it was, or the waiting page).
  void back_in_class();
  // WM_MOVE and the focus of the window's own buttons under the question.
  void window_moved(CPaintManagerUI& pm);
  void mark_focus(const std::u16string& control, bool in) { floating_.mark_focus(control, in); }

  std::int64_t clock() const { return clock_; }
  const floating_buttons& floating() const { return floating_; }
  // A page being written or waiting to be.
  bool loading() const { return loading_; }

 private:
  void show();
  void reshow(bool resent);
  void load_newest();
  // The open answer's strokes back on the pen window (after a restart),
  // drawn from the journal without sending anything.
  void restore_strokes();

  HWND window_ = nullptr;
  host host_;
  PenWnd* pen_ = nullptr;
  class_session* session_ = nullptr;
  classroom_session* link_ = nullptr;
  CWebBrowserUI* browser_ = nullptr;
  CControlUI* time_row_ = nullptr;
  CLabelUI* clock_label_ = nullptr;
  CControlUI* title_ = nullptr;
  CControlUI* first_control_ = nullptr;  // the name: where the keyboard starts on a new question
  floating_buttons floating_;
  // Written by the receive thread; read when its message arrives.
  question_store store_;
  std::int64_t clock_ = 0;
  // The question whose answer the pen window holds, from its showing until
  // it is submitted, gathered or the class is left: its re-push shows the
  // page again with the strokes kept.
  std::optional<std::int32_t> answer_question_id_;
  // The next showing of page 3 keeps the strokes and sends no clear.
  bool keep_answer_ = false;
  // The page being loaded is the open answer's question: its strokes come
  // back from the journal instead of a clean page.
  bool restore_answer_ = false;
  // While the box after submitting is up, a pushed question waits for it.
  bool msgbox_up_ = false;
  bool question_waiting_ = false;
  // A page is being written; another question came meanwhile; each load
  // counts, so one overtaken (or forgotten) is not shown.
  bool loading_ = false;
  bool load_again_ = false;
  unsigned load_number_ = 0;
  // Last, so it goes first: its thread's results use the members above.
  background_work page_work_;
};
