// The main window: the pupil's name and picture, today's lessons, entering a
// lesson and the class session over the classroom link, the question page and
// the hand-over to the update program when it closes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/toolkit/CWebBrowserUI.h"
#include "platform/toolkit/UIlib.h"
#include "student/background_work.h"
#include "student/class_session.h"
#include "student/global_data.h"
#include "student/pen/IPenPathInterface.h"
#include "student/ui/lesson_cards.h"
#include "student/ui/question_room.h"
#include "student/ui/ui_banner.h"
#include "student/update/updater.h"
#include "student/url_downloader.h"

class PenWnd;

// User-interface thread only, like every window. Created with new; deletes
// itself once its window is gone. Other threads (its worker thread, the
// receive thread, download workers) reach it only through posted messages to
// its handle; it never waits on the network, a socket or a process itself.
class ui_main : public WindowImplBase, public IPenPathInterface, public CWebBrowserEventHandler {
 public:
  // The pages of tlSwitch.
  enum page : int {
    k_page_no_lessons = 0,
    k_page_schedule = 1,
    k_page_waiting = 2,
    k_page_question = 3,
    k_page_connection_problem = 4,
    k_page_no_pen = 5,
  };

  // The question clock's timer (the class session keeps its own).
  static constexpr UINT_PTR k_timer_clock = question_room::k_timer_clock;

  // Takes the profile from global_data; `timing` paces its class session.
  explicit ui_main(class_session_timing timing = {});

  std::u16string GetSkinFolder() override { return u"skin"; }
  std::u16string GetSkinFile() override { return u"ui_main.xml"; }
  std::u16string GetWindowClassName() const override { return u"ui_main"; }
  void InitWindow() override;
  void Notify(TNotifyUI& msg) override;
  LRESULT HandleCustomMessage(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled) override;
  void OnFinalMessage(HWND hwnd) override;

  // IPenPathInterface: streams the coordinate to the classroom while the
  // question page is shown.
  int penPath(std::int32_t line, std::int32_t x, std::int32_t y, std::string page) override;
  // CWebBrowserEventHandler: no borders and no scroll bars around the question.
  HRESULT GetHostInfo(DOCHOSTUIINFO* info) override;

  // Fetches today's lessons on the worker thread, the refresh buttons showing
  // that it loads; the answer then shows page 0 or 1, or `failed` runs (on
  // this thread) when there is no schedule control or the request failed.
  void load_lesson_list(std::function<void()> failed);
  // The answer's part of the above: false only when there is no schedule
  // control or the request failed.
  bool show_lesson_list(bool sent, const std::string& response);
  // Appends one card for `lesson` (entry button "btnEntry<index>") at the
  // card width `card_width`.
  void add_lesson_item(const lesson_info& lesson, int index, int card_width) { cards_.add(lesson, index, card_width); }
  void set_entry_buttons_enabled(bool enabled) { cards_.set_entry_buttons_enabled(enabled); }
  // Reloads the schedule; when that fails, connects the web service client again.
  void refresh_or_reopen();
  // The update check when the window opens, on the worker thread: the
  // version record comes back and is kept for the hand-over.
  void check_version();

  // The current page of tlSwitch, -1 without one.
  int current_page() const;
  // Logged into a lesson and not left: also while the link is rejoined.
  bool in_class() const { return session_ && session_->in_class(); }
  const class_session* session() const { return session_.get(); }
  bool pen_connected() const { return pen_connected_; }
  PenWnd* pen_window() const { return pen_; }
  const lesson_info& current_lesson() const { return lesson_; }
  // The question page's clock in seconds, and its floating buttons.
  std::int64_t question_clock() const { return question_.clock(); }
  const floating_buttons& floating() const { return question_.floating(); }
  // The notice over the window while in class without the pen (or the
  // link); empty when none is shown.
  std::u16string banner_text() const { return banner_.text(); }
  // The last version record, empty until the version request succeeded.
  const std::string& version_text() const { return version_text_; }

  // The card width for the widest lesson name, and the spacer on each side of
  // a card of that width in the 736-pixel row.
  static int card_width_for(int widest_name) { return lesson_cards::card_width_for(widest_name); }
  static int card_spacer_for(int card_width) { return lesson_cards::card_spacer_for(card_width); }

  // The classroom server's dotted address for a room, or empty on any failure
  // (logged); a set `cancelled` ends the request. Worker thread; takes the web
  // service lock.
  static std::string fetch_classroom_server(const std::string& room_id,
                                            const std::atomic<bool>* cancelled = nullptr);

 private:
  ~ui_main() override;

  void select_page(int index);
  void on_page_changed(int page);
  void on_focus(CControlUI* control, bool in);
  // `note` goes on the entered lesson's card meanwhile.
  void enter_lesson(int index, const std::u16string& note = u"正在进入课堂…");
  // An answer an earlier run left open: looked for when the window opens
  // (off this thread); once today's lessons are shown, its lesson is entered
  // again by itself.
  void find_left_answer();
  void reenter_left_answer();
  // Closing while the link is down with an answer open asks first; true to close.
  bool confirm_close();
  void leave_class();
  // The way out of the window's own close buttons: the hand-over to the
  // update program when a package is ready, then the close (and goodbye).
  void close_window();
  // The refresh and reconnect buttons, disabled with "正在加载…" while a list loads.
  void remember_busy_texts();
  void set_loading(bool loading);
  void reinstall_pen_driver();
  void show_avatar(bool downloaded);
  // The pen window covers the right half of the client area.
  void place_pen_window();

  void on_class_ended();
  void on_class_event(class_event e);
  void on_pen_connected();
  void on_pen_disconnected();
  void on_close();
  void on_timer(UINT_PTR id);

  void open_popup(bool from_name);
  void update_banner();
  void on_popup_closed();

  CWebBrowserUI* ie_active_ = nullptr;
  CListUI* lst_schedule_ = nullptr;
  CTabLayoutUI* tl_switch_ = nullptr;
  CControlUI* hlayout_time_ = nullptr;
  CControlUI* hlayout_back_ = nullptr;
  CControlUI* main_ui_top1_ = nullptr;
  CButtonUI* btn_min_ = nullptr;
  COptionUI* btn_detail_ = nullptr;
  // When the popup last closed; a click this soon after is the one that closed it.
  std::chrono::steady_clock::time_point popup_closed_at_{};
  static constexpr std::chrono::milliseconds k_popup_reopen_guard{300};
  CLabelUI* lb_cur_lession_name_ = nullptr;
  CLabelUI* lbl_avatar_ = nullptr;
  CLabelUI* lbl_nick_name_ = nullptr;
  CControlUI* ctrl_title_ = nullptr;
  CControlUI* ctrl_place_holder_ = nullptr;

  PenWnd* pen_ = nullptr;
  url_downloader downloader_;
  std::string avatar_path_;
  user_info user_;
  lesson_info lesson_;
  bool pen_connected_ = false;
  // Today's lessons in lstSchedule.
  lesson_cards cards_;
  status_banner banner_;
  // Entering, the pings, rejoining and the kept answer; made in InitWindow.
  class_session_timing session_timing_;
  std::unique_ptr<class_session> session_;
  // Page 3; after the session, so it goes first.
  question_room question_;
  // Version data, package download and the hand-over on closing.
  updater update_;
  std::string version_text_;
  std::vector<std::pair<CControlUI*, std::u16string>> busy_buttons_;
  // The answer journals' folder; empty when none could be had (memory only).
  std::string answer_folder_;
  std::optional<std::pair<std::string, answer_record>> left_answer_;
  // Today's lessons have been listed: a left answer found later re-enters at once.
  bool lessons_listed_ = false;
  bool close_confirmed_ = false;
  int loading_ = 0;
  // Last, so it goes first: its thread uses the members above.
  background_work work_;
};
