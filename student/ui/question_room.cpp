// The question page of the main window.
#include "student/ui/question_room.h"

#include <glog/logging.h>

#include <chrono>

#include "common/UtilsEx.h"
#include "student/answer_journal.h"
#include "student/class_session.h"
#include "student/classroom_session.h"
#include "student/pen/PenWnd.h"
#include "student/question_answers.h"
#include "student/question_clock.h"
#include "student/question_page.h"
#include "student/ui/text_measure.h"
#include "student/ui/ui_msgbox.h"

question_room::~question_room() { close(); }

void question_room::open(HWND window, CPaintManagerUI& pm, PenWnd* pen, class_session* session,
                         classroom_session& link, host h) {
  window_ = window;
  pen_ = pen;
  session_ = session;
  link_ = &link;
  host_ = std::move(h);
  browser_ = pm.FindControlAs<CWebBrowserUI>(u"ieActive");
  time_row_ = pm.FindControl(u"hlayoutTime");
  clock_label_ = pm.FindControlAs<CLabelUI>(u"lbClock");
  title_ = pm.FindControl(u"ctrlTitle");
  first_control_ = pm.FindControl(u"lblNickName");
  page_work_.set_window(window);
  link.set_question_handler(&question_store::on_question, &store_);
  link.set_question_messages_coalesced(true);
}

void question_room::close() {
  page_work_.stop();
  if (link_) {
    // The receive thread must not call into a store that is gone.
    link_->set_question_handler(nullptr, nullptr);
    link_->set_question_messages_coalesced(false);
    link_ = nullptr;
  }
  floating_.close();
  session_ = nullptr;
}

void question_room::on_question_message(UINT message, LPARAM resent) {
  UINT waiting = link_ ? link_->take_question_message() : 0;
  if (waiting == 0) waiting = message;
  if (waiting == WM_QUESTION_REPUSHED) {
    reshow(resent != 0);
  } else {
    show();
  }
}

void question_room::show() {
  // The box after submitting runs its own loop; the question shows once it closes.
  if (msgbox_up_) {
    question_waiting_ = true;
    return;
  }
  pushed_question q = store_.last();
  LOG(INFO) << "收到主观题 : " << q.text;
  // The pen only drops out in class for a while: the question shows, and
  // the pupil writes once it is back.
  if (!host_.in_class() || !browser_) return;
  restore_answer_ = false;
  if (session_ && session_->answer_matches(q.id)) {
    const answer_record* open = session_->open_answer_record();
    LOG(INFO) << "回到未完成的答案 qId " << q.id << ", " << open->messages.size() << " 条";
    if (open->submitted()) {
      // Handed in before the break; the class session has sent it again whole.
      session_->set_last_submitted(q.id);
      return;
    }
    restore_answer_ = true;
  } else if (session_ && session_->open_answer_record()) {
    LOG(INFO) << "新题目 qId " << q.id << ", 未完成的答案 qId " << session_->open_answer_record()->question.question_id
              << " 留在答案日志里, 不发给这道题";
  }
  answer_question_id_ = q.id;
  load_newest();
}

void question_room::restore_strokes() {
  if (!pen_ || !session_ || !session_->open_answer_record()) return;
  const answer_record& r = *session_->open_answer_record();
  pen_->ClearStrokes();
  // Replayed as the pen gave them, with nobody listening: nothing goes out.
  // The line numbers are brought up to the journal's, so new strokes follow them.
  pen_->SetPathListener(nullptr);
  for (std::size_t i = r.since_last_clear(); i < r.messages.size(); ++i) {
    const answer_message& m = r.messages[i];
    if (m.what != answer_message::pen) continue;
    while (pen_->strokes().line() < m.line) pen_->penDown(0, 0, 0, 0, true);
    pen_->penCoord(0, 0, 0, r.pages[m.page], static_cast<std::int32_t>(m.x), static_cast<std::int32_t>(m.y), 0, 0);
  }
  pen_->SetPathListener(host_.pen_listener);
}

void question_room::load_newest() {
  ++load_number_;
  // One page is written at a time; the one after it is the newest then.
  if (loading_) {
    load_again_ = true;
    return;
  }
  loading_ = true;
  const unsigned number = load_number_;
  const std::string text = store_.last().text;
  const bool started = page_work_.start([this, number, text](const std::atomic<bool>&) {
    // A page that cannot be written leaves the earlier one, which is then shown.
    build_question_page(text);
    const std::string page = default_question_page_files().page_path;
    return background_work::result([this, number, page] {
      loading_ = false;
      if (load_again_) {
        load_again_ = false;
        load_newest();
        return;
      }
      // Overtaken, or the class was left meanwhile.
      if (number != load_number_ || !answer_question_id_ || !browser_) return;
      if (!page.empty()) browser_->Navigate(utf8_to_wide(page));
      if (restore_answer_ && session_ && session_->answer_matches(*answer_question_id_)) {
        restore_strokes();
        keep_answer_ = true;
        host_.select_page(k_page_question);
        keep_answer_ = false;
        restore_answer_ = false;
        return;
      }
      restore_answer_ = false;
      // Already on the page: no set-up (and no clear, as ever), but the
      // answer from now on is this question's.
      if (host_.current_page() == k_page_question && session_) {
        const pushed_question q = store_.last();
        session_->open_answer(q.id, q.text);
      }
      host_.select_page(k_page_question);
      if (pen_) pen_->ClearStrokes();
    });
  });
  if (!started) loading_ = false;
}

void question_room::reshow(bool resent) {
  LOG(INFO) << "重发笔迹";
  if (msgbox_up_) {
    question_waiting_ = true;
    return;
  }
  bool on_page = host_.current_page() == k_page_question;
  if (!on_page && host_.in_class() && answer_question_id_ == store_.last().id && !loading_) {
    // The page left for a while (a lost link) still holds this question's
    // answer: it comes back as it was, with no clear for the teacher.
    keep_answer_ = true;
    host_.select_page(k_page_question);
    on_page = host_.current_page() == k_page_question;
  }
  if (on_page) {
    // The class session sent the whole answer from its journal just now.
    if (resent) return;
    if (pen_ && session_) resend_strokes(*session_, pen_->strokes(), pen_->strokes().page());
    return;
  }
  show();
}

void question_room::leave_page() {
  floating_.close();
  KillTimer(window_, k_timer_clock);
  if (browser_) browser_->SetVisible(false);
  if (pen_) pen_->hide();
}

void question_room::set_up() {
  if (title_) title_->SetVisible(true);
  if (!keep_answer_) {
    if (pen_) pen_->ClearStrokes();
    // A clean page: the answer to this question begins (in the journal too).
    const pushed_question q = store_.last();
    if (session_) session_->open_answer(q.id, q.text);
    if (session_) session_->send_clear();
  }
  keep_answer_ = false;
  clock_ = store_.last().seconds_since_push_at(std::chrono::steady_clock::now());
  SetTimer(window_, k_timer_clock, 1000);
  if (time_row_) time_row_->SetVisible(true);
  floating_.show(window_);
  if (browser_) browser_->SetVisible(true);
  if (pen_) pen_->show();
  // The keyboard starts over at the window's first control, wherever the page
  // it was on left it: Tab then goes the same way to "重写" and "提交".
  if (first_control_) first_control_->SetFocus();
}

void question_room::on_clock_timer() {
  clock_ = next_question_clock(clock_);
  PostMessage(window_, WM_CLOCK_TICK, 0, 0);
}

void question_room::on_clock_tick() {
  clock_ = capped_question_clock(clock_);
  std::string text = question_clock_text(clock_);
  if (!clock_label_) return;
  clock_label_->SetFixedWidth(static_cast<int>(measure_text_width(make_text_font(18), text) + 16));
  // Read out as "已用时间 00:09"; a bare time says nothing.
  clock_label_->SetAccessibleName(u"已用时间 " + ansi_to_wide(text));
  clock_label_->SetText(ansi_to_wide(text));
}

void question_room::submit() {
  if (!session_) return;
  // Finished before the end goes out (or is kept for the rejoin).
  submit_question(*session_, store_.last().id);
  answer_question_id_.reset();
  HWND self = window_;
  msgbox_up_ = true;
  // Over the pen paper: the question's view has a window of its own that
  // would cover the box.
  RECT paper{};
  if (pen_) paper = RECT{pen_->x(), pen_->y(), pen_->x() + pen_->width(), pen_->y() + pen_->height()};
  ui_msgbox::show_modal(self, pen_ ? &paper : nullptr);
  // The window may have been closed during the message box; this is then gone.
  if (!IsWindow(self)) return;
  LOG(INFO) << "提示框关闭";
  msgbox_up_ = false;
  if (pen_) pen_->hide();
  host_.select_page(k_page_waiting);
  // The box gave the keyboard back to "提交", which the waiting page hides:
  // it starts over at the window's first control.
  if (first_control_) first_control_->SetFocus();
  // The newest question wins over the waiting page.
  if (question_waiting_) {
    question_waiting_ = false;
    show();
  }
}

void question_room::clean() {
  if (!pen_) return;
  pen_->ClearStrokes();
  if (session_) session_->send_clear();
}

void question_room::gather() {
  LOG(INFO) << "收答案";
  if (session_) gather_question(*session_, store_.last().id);
  answer_question_id_.reset();
  question_waiting_ = false;
  host_.select_page(k_page_waiting);
}

void question_room::pen_point(std::int32_t line, std::int32_t x, std::int32_t y, const std::string& page) {
  // While the lost page covers the question, its answer is still written
  // and kept for the rejoin.
  const int current = host_.current_page();
  bool answering = current == k_page_question ||
                   (current == k_page_connection_problem && answer_question_id_ && host_.in_class());
  if (answering && session_) session_->send_pen(line, x, y, page);
}

void question_room::forget() {
  answer_question_id_.reset();
  question_waiting_ = false;
  // A page still being written is not shown.
  ++load_number_;
  load_again_ = false;
}

void question_room::back_in_class() {
  // Back where the pupil was: the question with its answer, or the waiting page.
  if (host_.current_page() != k_page_connection_problem) return;
  keep_answer_ = answer_question_id_.has_value();
  host_.select_page(keep_answer_ ? k_page_question : k_page_waiting);
  keep_answer_ = false;
}

void question_room::window_moved(CPaintManagerUI& pm) {
  if (floating_.button(floating_buttons::clean)) floating_.place(window_, pm);
}
