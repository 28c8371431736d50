// The main window's schedule, class session and dispatch.
#include "student/ui/ui_main.h"

#include <glog/logging.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <json/json.h>
#pragma GCC diagnostic pop

#include <QWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/UtilsEx.h"
#include "common/iHttpRequest.h"
#include "common/json_reader.h"
#include "platform/program_launch.h"
#include "platform/settings.h"
#include "student/classroom_session.h"
#include "student/pen/PenWnd.h"
#include "student/question_store.h"
#include "student/startup_values.h"
#include "student/ui/text_measure.h"
#include "student/ui/ui_close_confirm.h"
#include "student/ui/ui_popup.h"

namespace {

// The widest the pupil's name may be in the header.
constexpr int k_nick_name_max_width = 220;

}  // namespace

ui_main::ui_main(class_session_timing timing) : user_(global_data::instance()->user), session_timing_(timing) {}

ui_main::~ui_main() = default;

void ui_main::OnFinalMessage(HWND hwnd) {
  // Nothing runs for a window that is gone.
  work_.stop();
  // The receive thread must not call into a window that is gone.
  question_.close();
  if (session_ && startup_values::notification_window() == session_->handle()) {
    startup_values::set_notification_window(nullptr);
  }
  session_.reset();
  if (ie_active_) ie_active_->SetWebBrowserEventHandler(nullptr);
  banner_.close();
  if (startup_values::notification_window() == hwnd) startup_values::set_notification_window(nullptr);
  if (pen_) pen_->SetPathListener(nullptr);
  LOG(ERROR) << "exit";
  delete this;
}

void ui_main::InitWindow() {
  SetWindowText(u"Lumo答题本");
  auto& pm = m_PaintManager;

  pen_ = new PenWnd();
  pen_->SetPathListener(this);
  pen_->Create(host_widget(), GetHWND());
  pen_->show();
  pen_->raise();
  pen_->hide();
  ie_active_ = pm.FindControlAs<CWebBrowserUI>(u"ieActive");
  if (ie_active_) {
    ie_active_->SetWebBrowserEventHandler(this);
    ie_active_->Navigate(u"about:blank");
    ie_active_->Navigate(u"about:blank");
  }

  lst_schedule_ = pm.FindControlAs<CListUI>(u"lstSchedule");
  tl_switch_ = pm.FindControlAs<CTabLayoutUI>(u"tlSwitch");
  hlayout_time_ = pm.FindControl(u"hlayoutTime");
  hlayout_back_ = pm.FindControl(u"hlayoutBack");
  main_ui_top1_ = pm.FindControl(u"MainUITop1");
  btn_min_ = pm.FindControlAs<CButtonUI>(u"btnMin");
  btn_detail_ = pm.FindControlAs<COptionUI>(u"btnDetail");
  lb_cur_lession_name_ = pm.FindControlAs<CLabelUI>(u"lbCurLessionName");
  lbl_avatar_ = pm.FindControlAs<CLabelUI>(u"lblAvatar");
  lbl_nick_name_ = pm.FindControlAs<CLabelUI>(u"lblNickName");
  ctrl_title_ = pm.FindControl(u"ctrlTitle");
  ctrl_place_holder_ = pm.FindControl(u"ctrlPlaceHolder");
  cards_.attach(pm, lst_schedule_, ctrl_place_holder_);
  if (!lst_schedule_ || !tl_switch_ || !ctrl_place_holder_ || !lbl_nick_name_) {
    LOG(ERROR) << "ui_main.xml lacks a control of the main window";
  }

  // The avatar goes to the private temporary folder under its own file name;
  // an address without a usable file name is not fetched.
  std::string avatar_name = file_name_of(user_.avatar.c_str());
  std::string temp = temp_folder();
  if (!avatar_name.empty() && avatar_name != "." && avatar_name != ".." && !temp.empty()) {
    avatar_path_ = join_path(temp, avatar_name);
    download_task task;
    task.url = user_.avatar;
    task.path = avatar_path_;
    task.id = leading_int32(user_.uid);
    downloader_.start({task}, GetHWND());
  }

  std::string name = user_.nickName.empty() ? global_data::instance()->account_phone : user_.nickName;
  std::string measured = name;
  // Spaces count with a digit's width.
  std::replace(measured.begin(), measured.end(), ' ', '0');
  // A long name is cut short with "…" (its tooltip whole) so the header keeps
  // its buttons and clock.
  int width = std::min(static_cast<int>(measure_text_width(make_text_font(16), measured) + 16), k_nick_name_max_width);
  if (lbl_nick_name_) {
    lbl_nick_name_->SetText(ansi_to_wide(name));
    lbl_nick_name_->SetFixedWidth(width);
  }
  if (CControlUI* top = pm.FindControl(u"lblNickNameToplayout")) top->SetFixedWidth(width);

  if (hlayout_time_) hlayout_time_->SetVisible(false);
  if (hlayout_back_) hlayout_back_->SetVisible(false);

  work_.set_window(GetHWND());
  remember_busy_texts();
  // The class session takes the classroom's messages and passes the
  // question page's on to this window.
  session_ = std::make_unique<class_session>(
      classroom_session::instance(), GetHWND(),
      [](const std::string& room, const std::atomic<bool>& cancelled) { return fetch_classroom_server(room, &cancelled); },
      settings::classroom_port(), session_timing_);
  startup_values::set_notification_window(session_->handle());
  answer_folder_ = wide_to_utf8(make_appdata_folder(u"lumo\\Student\\answers\\"));
  if (!answer_folder_.empty()) session_->set_answer_folder(answer_folder_);
  find_left_answer();
  question_.open(GetHWND(), pm, pen_, session_.get(), classroom_session::instance(),
                 {[this] { return current_page(); }, [this](int page) { select_page(page); },
                  [this] { return in_class(); }, this});

  // The window got its size before the pen window existed.
  place_pen_window();
  select_page(k_page_no_pen);
  check_version();
}

void ui_main::place_pen_window() {
  RECT client{};
  if (!pen_ || !GetClientRect(GetHWND(), &client)) return;
  int half = client.width() / 2;
  pen_->setGeometry(half, 0, half, client.height());
  pen_->update();
}

int ui_main::current_page() const { return tl_switch_ ? tl_switch_->GetCurSel() : -1; }

void ui_main::select_page(int index) {
  if (tl_switch_) tl_switch_->SelectItem(index);
}

// ---- dispatch -----------------------------------------------------------------

void ui_main::Notify(TNotifyUI& msg) {
  if (!msg.pSender) return;
  const std::u16string& name = msg.pSender->GetName();
  if (msg.sType == "click") {
    if (name == u"btnClose") {
      close_window();
    } else if (name == u"btnMin") {
      SendMessage(WM_SYSCOMMAND, SC_MINIMIZE, 0);
    } else if (name == u"btnMax") {
      SendMessage(WM_SYSCOMMAND, SC_MAXIMIZE, 0);
    } else if (name == u"btnRestore") {
      SendMessage(WM_SYSCOMMAND, SC_RESTORE, 0);
    } else if (name == u"btnRefresh") {
      load_lesson_list([this] { select_page(k_page_connection_problem); });
    } else if (name == u"btnSubmit") {
      question_.submit();
    } else if (name == u"btnAgain") {
      question_.clean();
    } else if (name.find(u"btnEntry") != std::u16string::npos) {
      int index = static_cast<int>(msg.pSender->GetTag());
      if (lst_schedule_) lst_schedule_->SelectItem(index, false);
      enter_lesson(index);
    } else if (name == u"btnBack" || name == u"btnBack1") {
      leave_class();
    } else if (name == u"btnDetail" || name == u"lblNickName") {
      open_popup(name == u"lblNickName");
    } else if (name == u"btnReconnect") {
      LOG(INFO) << "重连";
      // In class the lesson is rejoined, not the schedule.
      if (in_class()) session_->rejoin_now();
      else refresh_or_reopen();
    } else if (name == u"btnReinstallDrive") {
      reinstall_pen_driver();
    }
  } else if (msg.sType == "tabselect") {
    if (msg.pSender == tl_switch_) on_page_changed(static_cast<int>(msg.wParam));
  } else if (msg.sType == "list_item_hover_enter" || msg.sType == "list_item_hover_leave") {
    if (cards_.is_card(msg.pSender)) cards_.hover(msg.pSender, msg.sType == "list_item_hover_enter");
  } else if (msg.sType == "itemclick") {
    if (cards_.is_card(msg.pSender)) enter_lesson(lst_schedule_->GetCurSel());
  } else if (msg.sType == "setfocus" || msg.sType == "killfocus") {
    on_focus(msg.pSender, msg.sType == "setfocus");
  }
}

void ui_main::on_focus(CControlUI* control, bool in) {
  // A lesson reached by Tab looks as it does under the mouse.
  if (cards_.is_card(control)) {
    cards_.hover(control, in);
    return;
  }
  // Under the question the window's own buttons are covered: the floating
  // button standing in for the focused one shows the focus.
  if (current_page() == k_page_question) question_.mark_focus(control->GetName(), in);
}

LRESULT ui_main::HandleCustomMessage(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled) {
  handled = true;
  switch (msg) {
    case WM_MOVE:
      question_.window_moved(m_PaintManager);
      handled = false;
      break;
    case WM_SIZE:
      place_pen_window();
      handled = false;
      break;
    case WM_CLOSE:
      // Cancelled: handled, so the window stays.
      if (!confirm_close()) break;
      on_close();
      // Not handled: the toolkit then destroys the window.
      handled = false;
      break;
    case WM_NCLBUTTONDBLCLK:
      // The window keeps its size: a double click on the caption does nothing.
      break;
    case WM_TIMER:
      on_timer(wparam);
      break;
    case WM_CLASS_SESSION:
      on_class_event(static_cast<class_event>(wparam));
      break;
    case WM_CLOCK_TICK:
      question_.on_clock_tick();
      break;
    case WM_PEN_CONNECTED:
      on_pen_connected();
      break;
    case WM_PEN_DISCONNECTED:
      on_pen_disconnected();
      break;
    case WM_POPUP_CLOSED:
      on_popup_closed();
      break;
    case WM_GATHER_ANSWER:
      question_.gather();
      break;
    case WM_QUESTION_PUSHED:
    case WM_QUESTION_REPUSHED:
      question_.on_question_message(msg, lparam);
      break;
    case WM_CLASS_ENDED:
      on_class_ended();
      break;
    case WM_FLOAT_SUBMIT:
      question_.submit();
      break;
    case WM_FLOAT_CLEAN:
      question_.clean();
      break;
    case WM_FLOAT_CLOSE:
      // The same way out as the window's own close button: hand-over, then goodbye.
      close_window();
      break;
    case WM_DOWNLOAD_DONE:
      show_avatar(lparam == 1);
      break;
    case WM_WORK_DONE:
      work_.deliver();
      question_.deliver();
      break;
    default:
      handled = false;
      break;
  }
  return 0;
}

// ---- schedule -----------------------------------------------------------------

void ui_main::load_lesson_list(std::function<void()> failed) {
  if (!lst_schedule_) {
    if (failed) failed();
    return;
  }
  auto* data = global_data::instance();
  LOG(INFO) << "获取课程列表 " << data->account_phone;
  const std::string phone = data->account_phone;
  const std::string password = data->account_password;
  set_loading(true);
  const bool started = work_.start([this, phone, password, failed](const std::atomic<bool>& cancelled) {
    std::string response;
    bool sent;
    {
      std::lock_guard<std::mutex> lock(web_service_lock());
      iHttpRequest::request_scope scope(web_service_client(), iHttpRequest::k_default_total_limit, &cancelled);
      sent = web_service_client().request_lessons(response, phone, password);
    }
    return background_work::result([this, sent, response, failed] {
      set_loading(false);
      if (!show_lesson_list(sent, response)) {
        if (failed) failed();
        return;
      }
      lessons_listed_ = true;
      reenter_left_answer();
    });
  });
  if (!started) {
    set_loading(false);
    if (failed) failed();
  }
}

bool ui_main::show_lesson_list(bool sent, const std::string& response) {
  return cards_.show(sent, response, [this](int page) { select_page(page); });
}

void ui_main::refresh_or_reopen() {
  load_lesson_list([this] {
    const std::string host = startup_values::web_service_host();
    const auto port = static_cast<std::uint16_t>(settings::web_port());
    // The lock may be held by a request that still runs: taken off this thread.
    work_.start([host, port](const std::atomic<bool>&) {
      std::lock_guard<std::mutex> lock(web_service_lock());
      web_service_client().connect(host, port);
      return background_work::result();
    });
  });
}

void ui_main::remember_busy_texts() {
  if (!tl_switch_) return;
  const std::pair<int, const char16_t*> buttons[] = {
      {k_page_no_lessons, u"btnRefresh"}, {k_page_schedule, u"btnRefresh"}, {k_page_connection_problem, u"btnReconnect"}};
  for (const auto& [index, name] : buttons) {
    CControlUI* page = tl_switch_->GetItemAt(index);
    if (CControlUI* button = page ? m_PaintManager.FindSubControlByName(page, name) : nullptr) {
      busy_buttons_.push_back({button, button->GetText()});
    }
  }
}

void ui_main::set_loading(bool loading) {
  loading_ += loading ? 1 : -1;
  const bool busy = loading_ > 0;
  for (const auto& [button, text] : busy_buttons_) {
    button->SetEnabled(!busy);
    button->SetText(busy ? std::u16string(u"正在加载…") : text);
  }
}

void ui_main::on_page_changed(int page) {
  if (hlayout_time_) hlayout_time_->SetVisible(false);
  if (hlayout_back_) hlayout_back_->SetVisible(false);
  if (ctrl_title_) ctrl_title_->SetVisible(false);
  if (lst_schedule_) lst_schedule_->SetEnabled(true);
  set_entry_buttons_enabled(true);
  question_.leave_page();
  switch (page) {
    case k_page_waiting:
      if (hlayout_back_) hlayout_back_->SetVisible(true);
      break;
    case k_page_question:
      question_.set_up();
      break;
    default:
      break;
  }
}

void ui_main::show_avatar(bool downloaded) {
  if (!downloaded) return;
  LOG(INFO) << "头像下载完成";
  if (lbl_avatar_) lbl_avatar_->SetBkImage(ansi_to_wide(avatar_path_));
}

void ui_main::check_version() {
  // The request and the update program's version report run off this thread;
  // the record comes back for the hand-over.
  work_.start([this](const std::atomic<bool>& cancelled) {
    std::string record;
    if (!update_.check_version(record, &cancelled)) return background_work::result();
    return background_work::result([this, record] { version_text_ = record; });
  });
}

void ui_main::close_window() {
  if (!confirm_close()) return;
  // Starts the update program only when a package is ready.
  update_.hand_over(version_text_);
  Close(1);
}

// ---- class session --------------------------------------------------------------

void ui_main::enter_lesson(int index, const std::u16string& note) {
  std::vector<lesson_info> lessons = global_data::instance()->lessons;
  // An index that names no lesson (a click with nothing selected) changes nothing.
  if (index < 0 || static_cast<size_t>(index) >= lessons.size()) return;
  if (lst_schedule_) lst_schedule_->SetEnabled(false);
  set_entry_buttons_enabled(false);
  lesson_ = lessons[static_cast<size_t>(index)];
  LOG(INFO) << "进入课堂 lesson name: " << lesson_.lessonName << " roomid " << lesson_.roomId << " classid "
            << lesson_.classId;
  cards_.show_entering(index, note);
  auto* data = global_data::instance();
  if (!session_->enter(lesson_, user_.uid, data->account_phone, data->account_password)) {
    select_page(k_page_connection_problem);
  }
}

void ui_main::find_left_answer() {
  if (answer_folder_.empty()) return;
  const std::string folder = answer_folder_;
  const std::string uid = user_.uid;
  work_.start([this, folder, uid](const std::atomic<bool>&) {
    auto found = find_open_answer(folder, uid);
    return background_work::result([this, found = std::move(found)] {
      if (!found) return;
      LOG(INFO) << "上次未完成的答案: " << found->first << " qId " << found->second.question.question_id << " 课堂 "
                << found->second.question.lesson_name;
      left_answer_ = found;
      // The list may have come first (the folder was slow to read).
      if (lessons_listed_) reenter_left_answer();
    });
  });
}

void ui_main::reenter_left_answer() {
  // The pupil entering a lesson meanwhile chose for themselves.
  if (!left_answer_ || in_class() || session_->state() == class_state::entering) return;
  auto left = std::move(*left_answer_);
  // Once: a failed entry or a later list leaves the choice to the pupil.
  left_answer_.reset();
  const answer_question& q = left.second.question;
  const std::vector<lesson_info>& lessons = global_data::instance()->lessons;
  for (std::size_t i = 0; i < lessons.size(); ++i) {
    if (lessons[i].classId != q.class_id || lessons[i].roomId != q.room_id) continue;
    LOG(INFO) << "回到课堂 " << lessons[i].lessonName;
    session_->adopt_answer(left.first, std::move(left.second));
    enter_lesson(static_cast<int>(i), u"正在回到课堂…");
    return;
  }
  LOG(INFO) << "未完成的答案的课堂不在今天的课表上, 保留在 " << left.first;
}

bool ui_main::confirm_close() {
  if (close_confirmed_ || !session_) return true;
  const class_state state = session_->state();
  const bool down = state == class_state::rejoining || state == class_state::lost;
  if (!down || !session_->open_answer_record()) return true;
  HWND self = GetHWND();
  const UINT code = ui_close_confirm::ask(self);
  // Gone meanwhile: nothing more to decide.
  if (!IsWindow(self)) return false;
  // A box that could not be made does not hold the pupil: the answer is on disk.
  close_confirmed_ = code != IDCANCEL;
  LOG(INFO) << (close_confirmed_ ? "断线时关闭, 答案保留在答案日志里" : "断线时取消关闭");
  return close_confirmed_;
}

std::string ui_main::fetch_classroom_server(const std::string& room_id, const std::atomic<bool>* cancelled) {
  LOG(INFO) << "roomId" << room_id;
  std::string response;
  {
    std::lock_guard<std::mutex> lock(web_service_lock());
    iHttpRequest::request_scope scope(web_service_client(), iHttpRequest::k_default_total_limit, cancelled);
    web_service_client().request_server(response, room_id, settings::server_key(), settings::server_secret());
  }
  LOG(INFO) << "result " << answer_excerpt(response);
  return classroom_server_of(response);
}

void ui_main::on_class_event(class_event e) {
  switch (e) {
    case class_event::entered:
      select_page(k_page_waiting);
      if (lb_cur_lession_name_) lb_cur_lession_name_->SetText(ansi_to_wide(lesson_.lessonName));
      break;
    case class_event::entry_failed:
    case class_event::lost:
      // Rejoining goes on behind the lost page; its banner stays.
      select_page(k_page_connection_problem);
      break;
    case class_event::rejoining:
      break;
    case class_event::rejoined:
      question_.back_in_class();
      break;
  }
  update_banner();
}

void ui_main::on_timer(UINT_PTR id) {
  if (id == k_timer_clock) question_.on_clock_timer();
}

void ui_main::leave_class() {
  LOG(INFO) << "返回";
  session_->leave();
  question_.forget();
  update_banner();
  load_lesson_list([this] {
    LOG(INFO) << "获取课程列表失败";
    select_page(k_page_connection_problem);
  });
}

void ui_main::on_class_ended() {
  LOG(INFO) << "下课";
  question_.forget();
  update_banner();
  load_lesson_list([this] { select_page(k_page_connection_problem); });
}

void ui_main::on_pen_connected() {
  LOG(INFO) << "数码笔接入";
  pen_connected_ = true;
  // A pen back in class goes on writing where it stopped: the pupil stays
  // in the lesson and the page stays as it is.
  if (in_class()) {
    update_banner();
    return;
  }
  load_lesson_list([this] { select_page(k_page_connection_problem); });
}

void ui_main::on_pen_disconnected() {
  LOG(ERROR) << "数码笔断开";
  pen_connected_ = false;
  // In class the page and its strokes stay; only a notice shows.
  if (in_class()) {
    update_banner();
    return;
  }
  select_page(k_page_no_pen);
}

void ui_main::update_banner() {
  std::u16string text;
  class_state state = session_ ? session_->state() : class_state::idle;
  if (state == class_state::rejoining || state == class_state::lost) text = u"网络断开，正在重新连接…";
  if (in_class() && !pen_connected_) text += (text.empty() ? u"" : u"　") + std::u16string(u"数码笔已断开");
  banner_.show(GetHWND(), text);
  // The question's view makes room for the banner above it.
  const int room = banner_.window() ? ui_banner::k_room_below_title : 0;
  if (ie_active_ && ie_active_->GetPadding().top != room) ie_active_->SetPadding(RECT{0, room, 0, 0});
}

void ui_main::on_close() {
  LOG(INFO) << "程序退出";
  // Requests under way end now; the class session cancels its own connect.
  work_.cancel();
  session_->end();
  work_.stop();
  PostQuitMessage(1);
}

void ui_main::reinstall_pen_driver() {
  std::string package = join_path(module_folder(), settings::pen_driver_package());
  if (!program_launch::open_with_desktop(package)) {
    LOG(ERROR) << "数码笔驱动安装包无法打开: " << package;
  }
}

// ---- question page and popup -------------------------------------------------------

int ui_main::penPath(std::int32_t line, std::int32_t x, std::int32_t y, std::string page) {
  question_.pen_point(line, x, y, page);
  return 0;
}

HRESULT ui_main::GetHostInfo(DOCHOSTUIINFO* info) {
  if (info) info->dwFlags |= DOCHOSTUIFLAG_NO3DBORDER | DOCHOSTUIFLAG_SCROLL_NO | DOCHOSTUIFLAG_NO3DOUTERBORDER;
  return S_OK;
}

void ui_main::open_popup(bool from_name) {
  // A click on the name or the option while the popup is open first takes
  // the focus from it, which closes it; that same click must not open it again.
  if (std::chrono::steady_clock::now() - popup_closed_at_ < k_popup_reopen_guard) return;
  ui_popup::open(GetHWND(), m_PaintManager, from_name);
}

void ui_main::on_popup_closed() {
  if (btn_detail_) btn_detail_->Selected(false);
  popup_closed_at_ = std::chrono::steady_clock::now();
}
