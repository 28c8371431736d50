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
#include "student/question_clock.h"
#include "student/question_page.h"
#include "student/startup_values.h"
#include "student/ui/text_measure.h"
#include "student/ui/ui_msgbox.h"
#include "student/ui/ui_popup.h"

namespace {

// The spacers of a schedule card are reckoned in a 736-pixel row; the skin's
// row is wider by the card's two 84-pixel side columns, so the card's middle
// gets the measured width.
constexpr int k_schedule_row = 736;
constexpr int k_min_name_width = 125;
constexpr int k_card_extra = 50;
// The spacer above a schedule of exactly one lesson, so the card sits mid-page.
constexpr int k_single_lesson_spacer = 89;
// The widest the pupil's name may be in the header.
constexpr int k_nick_name_max_width = 220;

const char16_t* k_enter_image = u"main/enter.png";
const char16_t* k_enter_hover_image = u"main/enter_hover.png";

// A decimal text read as the 32-bit id the classroom expects (its leading digits; none reads as 0).
std::int32_t to_int32(const std::string& text) {
  return static_cast<std::int32_t>(std::strtoll(text.c_str(), nullptr, 10));
}

}  // namespace

ui_main::ui_main(class_session_timing timing) : user_(global_data::instance()->user), session_timing_(timing) {}

ui_main::~ui_main() = default;

void ui_main::OnFinalMessage(HWND hwnd) {
  // Nothing runs for a window that is gone.
  work_.stop();
  // The receive thread must not call into a window that is gone.
  classroom_session::instance().set_question_handler(nullptr, nullptr);
  if (session_ && startup_values::notification_window() == session_->handle()) {
    startup_values::set_notification_window(nullptr);
  }
  session_.reset();
  if (ie_active_) ie_active_->SetWebBrowserEventHandler(nullptr);
  floating_.close();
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
  lb_clock_ = pm.FindControlAs<CLabelUI>(u"lbClock");
  hlayout_back_ = pm.FindControl(u"hlayoutBack");
  main_ui_top1_ = pm.FindControl(u"MainUITop1");
  btn_min_ = pm.FindControlAs<CButtonUI>(u"btnMin");
  btn_detail_ = pm.FindControlAs<COptionUI>(u"btnDetail");
  lb_cur_lession_name_ = pm.FindControlAs<CLabelUI>(u"lbCurLessionName");
  lbl_avatar_ = pm.FindControlAs<CLabelUI>(u"lblAvatar");
  lbl_nick_name_ = pm.FindControlAs<CLabelUI>(u"lblNickName");
  ctrl_title_ = pm.FindControl(u"ctrlTitle");
  ctrl_tail_ = pm.FindControl(u"ctrlTail");
  btn_again_ = pm.FindControlAs<CButtonUI>(u"btnAgain");
  btn_submit_ = pm.FindControlAs<CButtonUI>(u"btnSubmit");
  btn_close_ = pm.FindControlAs<CButtonUI>(u"btnClose");
  ctrl_place_holder_ = pm.FindControl(u"ctrlPlaceHolder");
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
    task.id = to_int32(user_.uid);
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

  classroom_session::instance().set_question_handler(&question_store::on_question, &question_store_);
  work_.set_window(GetHWND());
  remember_busy_texts();
  // The class session takes the classroom's messages and passes the
  // question page's on to this window.
  session_ = std::make_unique<class_session>(
      classroom_session::instance(), GetHWND(),
      [](const std::string& room, const std::atomic<bool>& cancelled) { return fetch_classroom_server(room, &cancelled); },
      settings::classroom_port(), session_timing_);
  startup_values::set_notification_window(session_->handle());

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

classroom_ids ui_main::ids() const { return classroom_ids_of(user_.uid, lesson_.classId, lesson_.roomId); }
std::int32_t ui_main::uid() const { return to_int32(user_.uid); }
std::int32_t ui_main::class_id() const { return to_int32(lesson_.classId); }
std::int32_t ui_main::room_id() const { return to_int32(lesson_.roomId); }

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
      submit_answer();
    } else if (name == u"btnAgain") {
      clean_answer();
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
    if (msg.pSender->GetParent() == lst_schedule_) on_hover(msg.pSender, msg.sType == "list_item_hover_enter");
  } else if (msg.sType == "itemclick") {
    if (lst_schedule_ && msg.pSender->GetParent() == lst_schedule_) enter_lesson(lst_schedule_->GetCurSel());
  } else if (msg.sType == "setfocus" || msg.sType == "killfocus") {
    on_focus(msg.pSender, msg.sType == "setfocus");
  }
}

void ui_main::on_focus(CControlUI* control, bool in) {
  // A lesson reached by Tab looks as it does under the mouse.
  if (lst_schedule_ && control->GetParent() == lst_schedule_) {
    on_hover(control, in);
    return;
  }
  // Under the question the window's own buttons are covered: the floating
  // button standing in for the focused one shows the focus.
  if (current_page() == k_page_question) floating_.mark_focus(control->GetName(), in);
}

LRESULT ui_main::HandleCustomMessage(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled) {
  handled = true;
  switch (msg) {
    case WM_MOVE:
      if (floating_.button(floating_buttons::clean)) floating_.place(GetHWND(), m_PaintManager);
      banner_.place(GetHWND());
      handled = false;
      break;
    case WM_SIZE:
      place_pen_window();
      handled = false;
      break;
    case WM_CLOSE:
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
      on_clock_tick();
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
      gather_answer();
      break;
    case WM_QUESTION_PUSHED:
      show_question();
      break;
    case WM_QUESTION_REPUSHED:
      reshow_question();
      break;
    case WM_CLASS_ENDED:
      on_class_ended();
      break;
    case WM_FLOAT_SUBMIT:
      submit_answer();
      break;
    case WM_FLOAT_CLEAN:
      clean_answer();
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
      break;
    default:
      handled = false;
      break;
  }
  return 0;
}

// ---- schedule -----------------------------------------------------------------

int ui_main::card_width_for(int widest_name) { return std::max(widest_name, k_min_name_width) + k_card_extra; }

int ui_main::card_spacer_for(int card_width) {
  int w = card_width > k_schedule_row ? k_schedule_row - 2 : card_width;
  return (k_schedule_row - w) / 2;
}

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
      if (!show_lesson_list(sent, response) && failed) failed();
    });
  });
  if (!started) {
    set_loading(false);
    if (failed) failed();
  }
}

bool ui_main::show_lesson_list(bool sent, const std::string& response) {
  if (!lst_schedule_) return false;
  lst_schedule_->RemoveAll();
  entry_buttons_.clear();
  auto* data = global_data::instance();
  if (!sent) {
    LOG(ERROR) << "获取课程列表失败";
    return false;
  }
  // A list that cannot be read leaves the previous one in global_data, which
  // must not be shown as today's.
  if (!parse_json(response) || !data->parse_lessons(response)) {
    LOG(ERROR) << "解析失败: " << answer_excerpt(response);
    select_page(k_page_no_lessons);
    return true;
  }

  LOG(INFO) << "课程列表 ";
  std::vector<lesson_info> lessons = data->lessons;
  if (ctrl_place_holder_) ctrl_place_holder_->SetFixedHeight(0);
  if (lessons.empty()) {
    LOG(WARNING) << "课程列表 空";
    select_page(k_page_no_lessons);
    return true;
  }
  if (lessons.size() == 1 && ctrl_place_holder_) ctrl_place_holder_->SetFixedHeight(k_single_lesson_spacer);

  QFont font = make_text_font(26);
  int widest = 0;
  for (const auto& lesson : lessons) {
    widest = std::max(widest, static_cast<int>(measure_text_width(font, lesson.lessonName)));
  }
  int card_width = card_width_for(widest);
  for (size_t i = 0; i < lessons.size(); ++i) {
    const auto& lesson = lessons[i];
    LOG(INFO) << lesson.lessonName << " " << lesson.classId << " " << lesson.roomId;
    add_lesson_item(lesson, static_cast<int>(i), card_width);
  }
  select_page(k_page_schedule);
  return true;
}

void ui_main::add_lesson_item(const lesson_info& lesson, int index, int card_width) {
  if (!lst_schedule_) return;
  int spacer = card_spacer_for(card_width);

  auto* element = new CListContainerElementUI;
  element->SetAttributeList(u"height=\"110\" padding=\"2, 2, 2, 2\" bordersize=\"0\" bordercolor=\"#ffffc64e\"");
  // The row is wider than the card the pupil sees: the focus ring goes round the card.
  element->SetFocusRingPart(u"topmostborder");
  auto* row = new CHorizontalLayoutUI;
  element->Add(row);

  auto* left = new CControlUI;
  left->SetAttributeList(u"bordersize=\"0\" bordercolor=\"#ffff0000\" width=\"250\"");
  left->SetFixedWidth(spacer);
  row->Add(left);

  auto* card = new CHorizontalLayoutUI;
  card->SetAttributeList(u"name=\"topmostborder\" bordersize=\"0\" bordercolor=\"#ffffc64e\" borderround=\"15,15\"");
  // The card's face; the attributes above give only its border.
  card->SetBkColor(0xFFFFFFFFu);
  row->Add(card);

  auto* icon = new CControlUI;
  icon->SetFixedWidth(84);
  icon->SetBkImage(u"file='main/lesson.png' dest='20,29,64,77'");
  card->Add(icon);

  auto* middle = new CVerticalLayoutUI;
  card->Add(middle);
  middle->Add(new CControlUI);
  auto* name_row = new CHorizontalLayoutUI;
  name_row->SetFixedHeight(30);
  middle->Add(name_row);
  name_row->Add(new CControlUI);
  auto* name = new CLabelUI;
  name->SetAutoCalcWidth(true);
  name->SetFont(2);
  name->SetText(ansi_to_wide(lesson.lessonName));
  name->SetAttributeList(u"textcolor=\"#ff4e342c\" bordersize=\"0\" bordercolor=\"#ffff0000\" align=\"center\" ");
  name_row->Add(name);
  name_row->Add(new CControlUI);
  auto* gap = new CControlUI;
  gap->SetFixedHeight(10);
  middle->Add(gap);
  auto* time_row = new CHorizontalLayoutUI;
  middle->Add(time_row);
  time_row->Add(new CControlUI);
  auto* time = new CLabelUI;
  time->SetAutoCalcWidth(true);
  time->SetFont(0);
  time->SetText(start_time_text(lesson.startTime));
  time->SetAttributeList(u"textcolor=\"#ffa09992\" bordersize=\"0\" bordercolor=\"#ffff0000\" align=\"center\" ");
  time_row->Add(time);
  time_row->Add(new CControlUI);
  middle->Add(new CControlUI);

  auto* right_column = new CVerticalLayoutUI;
  right_column->SetFixedWidth(84);
  card->Add(right_column);
  right_column->Add(new CControlUI);
  auto* button_row = new CHorizontalLayoutUI;
  right_column->Add(button_row);
  auto* before = new CControlUI;
  before->SetFixedWidth(40);
  button_row->Add(before);
  auto* entry = new CButtonUI;
  entry->SetAttributeList(
      u"name=\"btnEntry" + ansi_to_wide(std::to_string(index)) +
      u"\" width=\"24\" height=\"24\" textcolor=\"#FF9f9992\" disabledtextcolor=\"#FFA7A6AA\" align=\"center\" "
      u"normalimage=\"main/enter.png\" hotimage=\"main/enter_hover.png\"");
  entry->SetTag(static_cast<std::uintptr_t>(index));
  // The card itself takes the keyboard; the arrow is named for screen readers.
  entry->SetTabStop(false);
  entry->SetToolTip(u"进入课堂");
  button_row->Add(entry);
  auto* after = new CControlUI;
  after->SetFixedWidth(20);
  button_row->Add(after);
  right_column->Add(new CControlUI);

  auto* right = new CControlUI;
  right->SetAttributeList(u"bordersize=\"0\" bordercolor=\"#ffff0000\" width=\"250\"");
  right->SetFixedWidth(spacer);
  row->Add(right);

  entry_buttons_.push_back(entry);
  lst_schedule_->Add(element);
}

void ui_main::set_entry_buttons_enabled(bool enabled) {
  for (CButtonUI* b : entry_buttons_) b->SetEnabled(enabled);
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

void ui_main::on_hover(CControlUI* element, bool enter) {
  auto* item = dynamic_cast<CListContainerElementUI*>(element);
  if (!item) return;
  if (enter) item->Select(true);
  if (CControlUI* card = m_PaintManager.FindSubControlByName(item, u"topmostborder")) card->SetBorderSize(enter ? 2 : 0);
  if (auto* button = dynamic_cast<CButtonUI*>(m_PaintManager.FindSubControlByClass(item, u"ButtonUI", 0))) {
    button->SetNormalImage(enter ? k_enter_hover_image : k_enter_image);
  }
}

void ui_main::on_page_changed(int page) {
  if (hlayout_time_) hlayout_time_->SetVisible(false);
  if (hlayout_back_) hlayout_back_->SetVisible(false);
  if (ctrl_title_) ctrl_title_->SetVisible(false);
  if (lst_schedule_) lst_schedule_->SetEnabled(true);
  set_entry_buttons_enabled(true);
  floating_.close();
  KillTimer(GetHWND(), k_timer_clock);
  if (ie_active_) ie_active_->SetVisible(false);
  if (pen_) pen_->hide();
  switch (page) {
    case k_page_waiting:
      if (hlayout_back_) hlayout_back_->SetVisible(true);
      break;
    case k_page_question:
      setup_question_page();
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
  // Starts the update program only when a package is ready.
  update_.hand_over(version_text_);
  Close(1);
}

// ---- class session --------------------------------------------------------------

void ui_main::enter_lesson(int index) {
  std::vector<lesson_info> lessons = global_data::instance()->lessons;
  // An index that names no lesson (a click with nothing selected) changes nothing.
  if (index < 0 || static_cast<size_t>(index) >= lessons.size()) return;
  if (lst_schedule_) lst_schedule_->SetEnabled(false);
  set_entry_buttons_enabled(false);
  lesson_ = lessons[static_cast<size_t>(index)];
  LOG(INFO) << "进入课堂 lesson name: " << lesson_.lessonName << " roomid " << lesson_.roomId << " classid "
            << lesson_.classId;
  show_entering(index);
  auto* data = global_data::instance();
  if (!session_->enter(lesson_, user_.uid, data->account_phone, data->account_password)) {
    select_page(k_page_connection_problem);
  }
}

void ui_main::show_entering(int index) {
  // The card's time line says that the lesson is being entered; the next
  // page change (the list is rebuilt before it is shown again) ends it.
  if (!lst_schedule_ || index < 0 || index >= lst_schedule_->GetCount()) return;
  if (CControlUI* time = m_PaintManager.FindSubControlByClass(lst_schedule_->GetItemAt(index), u"LabelUI", 1)) {
    time->SetText(u"正在进入课堂…");
  }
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
      // Back where the pupil was: the question with its answer, or the waiting page.
      if (current_page() == k_page_connection_problem) {
        keep_answer_ = answer_question_id_.has_value();
        select_page(keep_answer_ ? k_page_question : k_page_waiting);
        keep_answer_ = false;
      }
      break;
  }
  update_banner();
}

void ui_main::on_timer(UINT_PTR id) {
  if (id == k_timer_clock) {
    question_clock_ = next_question_clock(question_clock_);
    PostMessage(GetHWND(), WM_CLOCK_TICK, 0, 0);
  }
}

void ui_main::leave_class() {
  LOG(INFO) << "返回";
  session_->leave();
  forget_question();
  load_lesson_list([this] {
    LOG(INFO) << "获取课程列表失败";
    select_page(k_page_connection_problem);
  });
}

void ui_main::on_class_ended() {
  LOG(INFO) << "下课";
  forget_question();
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
}

void ui_main::forget_question() {
  answer_question_id_.reset();
  question_waiting_ = false;
  update_banner();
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

// ---- question page and floating windows ------------------------------------------

int ui_main::penPath(std::int32_t line, std::int32_t x, std::int32_t y, std::string page) {
  // While the lost page covers the question, its answer is still written
  // and kept for the rejoin.
  bool answering = current_page() == k_page_question ||
                   (current_page() == k_page_connection_problem && answer_question_id_ && in_class());
  if (answering) session_->send_pen(line, x, y, page);
  return 0;
}

HRESULT ui_main::GetHostInfo(DOCHOSTUIINFO* info) {
  if (info) info->dwFlags |= DOCHOSTUIFLAG_NO3DBORDER | DOCHOSTUIFLAG_SCROLL_NO | DOCHOSTUIFLAG_NO3DOUTERBORDER;
  return S_OK;
}

void ui_main::show_question() {
  // The box after submitting runs its own loop; the question shows once it closes.
  if (msgbox_up_) {
    question_waiting_ = true;
    return;
  }
  pushed_question q = question_store_.last();
  LOG(INFO) << "收到主观题 : " << q.text;
  // The pen only drops out in class for a while: the question shows, and
  // the pupil writes once it is back.
  if (!in_class() || !ie_active_) return;
  answer_question_id_ = q.id;
  // A page that cannot be written leaves the earlier one, which is then shown.
  build_question_page(q.text);
  std::string page = default_question_page_files().page_path;
  if (!page.empty()) ie_active_->Navigate(utf8_to_wide(page));
  select_page(k_page_question);
  if (pen_) pen_->ClearStrokes();
}

void ui_main::reshow_question() {
  LOG(INFO) << "重发笔迹";
  if (msgbox_up_) {
    question_waiting_ = true;
    return;
  }
  bool on_page = current_page() == k_page_question;
  if (!on_page && in_class() && answer_question_id_ == question_store_.last().id) {
    // The page left for a while (a lost link) still holds this question's
    // answer: it comes back as it was, with no clear for the teacher.
    keep_answer_ = true;
    select_page(k_page_question);
    on_page = current_page() == k_page_question;
  }
  if (on_page) {
    if (pen_) resend_strokes(classroom_session::instance(), ids(), pen_->strokes(), pen_->strokes().page());
    return;
  }
  show_question();
}

void ui_main::setup_question_page() {
  if (ctrl_title_) ctrl_title_->SetVisible(true);
  if (!keep_answer_) {
    if (pen_) pen_->ClearStrokes();
    session_->send_clear();
  }
  keep_answer_ = false;
  question_clock_ = question_store_.last().seconds_since_push_at(std::chrono::steady_clock::now());
  SetTimer(GetHWND(), k_timer_clock, 1000);
  if (hlayout_time_) hlayout_time_->SetVisible(true);
  floating_.show(GetHWND());
  if (ie_active_) ie_active_->SetVisible(true);
  if (pen_) pen_->show();
  // The keyboard starts over at the window's first control, wherever the page
  // it was on left it: Tab then goes the same way to "重写" and "提交".
  if (CControlUI* first = m_PaintManager.FindControl(u"lblNickName")) first->SetFocus();
}

void ui_main::on_clock_tick() {
  question_clock_ = capped_question_clock(question_clock_);
  std::string text = question_clock_text(question_clock_);
  if (!lb_clock_) return;
  lb_clock_->SetFixedWidth(static_cast<int>(measure_text_width(make_text_font(18), text) + 16));
  lb_clock_->SetText(ansi_to_wide(text));
}

void ui_main::submit_answer() {
  // Finished before the end goes out (or is kept for the rejoin).
  classroom_session::instance().set_last_submitted(class_id(), room_id(), question_store_.last().id);
  session_->send_question_end();
  answer_question_id_.reset();
  HWND self = GetHWND();
  msgbox_up_ = true;
  ui_msgbox::show_modal(self);
  // The window may have been closed during the message box; this is then gone.
  if (!IsWindow(self)) return;
  msgbox_up_ = false;
  if (pen_) pen_->hide();
  select_page(k_page_waiting);
  // The newest question wins over the waiting page.
  if (question_waiting_) {
    question_waiting_ = false;
    show_question();
  }
}

void ui_main::clean_answer() {
  if (!pen_) return;
  pen_->ClearStrokes();
  session_->send_clear();
}

void ui_main::gather_answer() {
  LOG(INFO) << "收答案";
  classroom_session::instance().set_last_submitted(class_id(), room_id(), question_store_.last().id);
  session_->send_question_end();
  // A later push of this question then shows it again.
  classroom_session::instance().reset_last_submitted();
  answer_question_id_.reset();
  question_waiting_ = false;
  select_page(k_page_waiting);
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
