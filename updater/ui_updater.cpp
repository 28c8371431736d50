// The update window and its picture downloads and install steps.
#include "updater/ui_updater.h"

#include <glog/logging.h>

#include <bit>
#include <cinttypes>
#include <cstdio>

#include "common/UtilsEx.h"
#include "common/file_md5.h"
#include "common/update_paths.h"
#include "platform/settings.h"
#include "platform/process.h"
#include "platform/program_launch.h"
#include "updater/ui_dialog.h"
#include "updater/update_record.h"

namespace {

// Worker threads hand their results to the UI thread with these.
constexpr UINT k_wm_unpack_progress = WM_USER + 8890;  // wParam: the fraction's bits
constexpr UINT k_wm_picture_arrived = WM_USER + 8891;  // wParam: index in the picture list
// An option toggles itself after its click is handled; this puts the picture
// buttons back in line with the strip once it has.
constexpr UINT k_wm_sync_picture_buttons = WM_USER + 8892;

constexpr UINT_PTR k_rotation_timer = 0;
constexpr UINT k_rotation_ms = 5000;
constexpr UINT_PTR k_close_timer = 1;
constexpr UINT k_close_ms = 3000;

// The values are positions passed to tl_switch_->SelectItem, so they must follow the order of the
// pages in ui_updater.xml.
enum page { k_start_page = 0, k_progress_page = 1, k_success_page = 2, k_failure_page = 3 };

// The picture pages are square.
constexpr int k_picture_size = 328;
// Room either side of a picture button.
constexpr int k_button_gap = 7;
// The ended client is given this long to be gone before files are moved.
constexpr std::chrono::seconds k_client_exit_limit{5};

const char16_t* k_picture_button_attributes =
    u"name=\"btnOption%d\" width=\"8\" height=\"8\" foreimage=\"updater/pic_2.png\" "
    u"normalimage=\"updater/pic_2.png\" selectedimage=\"updater/pic_1.png\" hotimage=\"updater/pic_2.png\" "
    u"selectedhotimage=\"updater/pic_2.png\"";

// Puts the index in place of every %d; 12 turns btnOption%d into btnOption12. Each search resumes
// behind the digits just written.
std::u16string with_index(const char16_t* pattern, int index) {
  std::u16string text = pattern;
  std::u16string number = utf8_to_wide(std::to_string(index));
  for (std::size_t at = text.find(u"%d"); at != std::u16string::npos; at = text.find(u"%d", at + number.size())) {
    text.replace(at, 2, number);
  }
  return text;
}

// The update folder below the data folder, as a file-system path.
std::string update_folder() { return wide_to_utf8(make_appdata_folder(u"lumo\\Student\\update\\")); }

}  // namespace

// Members are initialised in the order the header declares them, and picture_folder_ is built from
// update_folder_, so update_folder_ has to stay declared ahead of it.
ui_updater::ui_updater(std::string install_folder)
    : install_folder_(std::move(install_folder)),
      update_folder_(update_folder()),
      picture_folder_(join_path(update_folder_, "Ad")),
      disk_space_query_(installer::query_disk_space) {}

// Cancelling comes first so that the joins need not wait for whole downloads. A std::thread
// destroyed while still joinable ends the program, so all are joined here. The unpack has no
// cancel: its join lasts until install_package has returned or thrown.
ui_updater::~ui_updater() {
  cancel_downloads_.cancel();
  for (std::thread& t : download_threads_) {
    if (t.joinable()) t.join();
  }
  if (unpack_thread_.joinable()) unpack_thread_.join();
}

// The base class goes first, since no member may be touched after the delete. run_update_window
// also calls this, with a null handle, to free a window whose Create failed.
void ui_updater::OnFinalMessage(HWND hwnd) {
  WindowImplBase::OnFinalMessage(hwnd);
  delete this;
}

// A missing control is only logged and start-up goes on, which is why the later uses test their
// pointers. post_target_ is filled here, ahead of set_update_info, because the download threads
// post to it.
void ui_updater::InitWindow() {
  post_target_ = GetHWND();
  SetWindowText(u"应用升级");
  auto& pm = m_PaintManager;
  progress_download_ = pm.FindControlAs<CProgressUI>(u"progressDownload");
  tl_switch_ = pm.FindControlAs<CTabLayoutUI>(u"tlSwitch");
  lb_process_ = pm.FindControlAs<CLabelUI>(u"lbProcess");
  tl_switch_ad_ = pm.FindControlAs<CTabLayoutUI>(u"tlSwitchAd");
  h_ad_layout_ = pm.FindControlAs<CContainerUI>(u"hAdLayout");
  lb_title_ = pm.FindControl(u"lbTitle");
  lb_version_ = pm.FindControlAs<CLabelUI>(u"lbVersion");
  btn_min_ = pm.FindControlAs<CButtonUI>(u"btnMin");
  btn_close_ = pm.FindControlAs<CButtonUI>(u"btnClose");
  btn_web_ = pm.FindControlAs<CButtonUI>(u"btnWeb");
  lb_reason_ = pm.FindControlAs<CLabelUI>(u"lbReason");
  if (!progress_download_ || !tl_switch_ || !lb_process_ || !tl_switch_ad_ || !h_ad_layout_ || !lb_title_ ||
      !lb_version_ || !btn_min_ || !btn_close_ || !btn_web_ || !lb_reason_) {
    LOG(INFO) << "ui_updater.xml lacks a control the window needs";
  }
  if (tl_switch_) tl_switch_->SelectItem(k_start_page);
  if (tl_switch_ad_) tl_switch_ad_->RemoveAll();
}

// The order matters: picture_urls_ must be complete before download_pictures, as the workers read
// it without a lock, and build_picture_buttons makes one button per entry. When the text cannot be
// parsed, nothing in the window is changed.
bool ui_updater::set_update_info(const std::string& record_text) {
  LOG(INFO) << record_text;
  std::optional<update_record> record = read_update_record(record_text);
  if (!record) {
    LOG(INFO) << "json 解析失败";
    return false;
  }
  picture_urls_ = record->pictures;
  download_pictures();
  build_picture_buttons();
  package_path_ = update_package_path(update_folder_, record->download_url);
  checksum_ = record->checksum;
  if (lb_version_) lb_version_->SetText(u"(" + utf8_to_wide(record->version_name) + u")");
  return true;
}

// ---- pictures ----

void ui_updater::download_pictures() {
  LOG(INFO) << "下载描述文件";
  for (const std::string& url : picture_urls_) {
    enqueue_download(url, join_path(picture_folder_, file_name_of(url.c_str())));
  }
}

// Starts one thread for each queued item, but a thread takes whatever is at the front. If the
// second of three threads cannot start, the other two take the first two pictures and the third
// stays in the queue.
void ui_updater::enqueue_download(const std::string& url, const std::string& destination) {
  {
    std::lock_guard<std::mutex> lock(queue_lock_);
    download_queue_.push_back({url, destination});
  }
  try {
    download_threads_.emplace_back([this] { download_thread(); });
  } catch (const std::system_error& e) {
    // A picture less is no reason to stop the update.
    LOG(INFO) << "下载线程无法启动: " << e.what();
  }
}

void ui_updater::download_thread() {
  download_item item;
  {
    std::lock_guard<std::mutex> lock(queue_lock_);
    if (download_queue_.empty()) return;
    item = download_queue_.front();
    download_queue_.erase(download_queue_.begin());
  }
  // The download layer takes addresses in the ANSI code page.
  const std::string address = utf8_to_ansi(item.url);
  // Drops a cached copy first, so that the picture is fetched anew under an unchanged address.
  DeleteUrlCacheEntryA(address.c_str());
  URLDownloadToFileA(nullptr, address.c_str(), item.destination.c_str(), 0, this, &cancel_downloads_);
}

// Reached through the this pointer handed to URLDownloadToFileA. The text that comes with the end
// status is taken as the address and looked up in picture_urls_. S_OK lets the download go on;
// stopping is left to cancel_downloads_.
HRESULT ui_updater::OnProgress(ULONG, ULONG, ULONG status_code, const char16_t* status_text) {
  if (status_code == BINDSTATUS_ENDDOWNLOADDATA && status_text != nullptr) {
    on_file_downloaded(wide_to_utf8(status_text));
  }
  return S_OK;
}

// Runs on a worker thread, so it touches no control and posts just the index. With equal addresses
// in the list the first index is sent for each of them.
void ui_updater::on_file_downloaded(const std::string& url) {
  LOG(INFO) << "文件下载成功" << url;
  // The list is only read here; it was filled before the first download started.
  for (std::size_t i = 0; i < picture_urls_.size(); ++i) {
    if (picture_urls_[i] == url) {
      PostMessage(post_target_, k_wm_picture_arrived, i, 0);
      return;
    }
  }
}

// Pages are appended as their downloads finish, so a page's position is its order of arrival and
// can differ from its index in picture_urls_.
void ui_updater::add_picture_page(const std::string& file_name) {
  if (!tl_switch_ad_) return;
  auto* page = new CVerticalLayoutUI;
  auto* picture = new CLabelUI;
  picture->SetFixedWidth(k_picture_size);
  picture->SetFixedHeight(k_picture_size);
  picture->SetBkImage(utf8_to_wide(join_path(picture_folder_, file_name)));
  page->Add(picture);
  tl_switch_ad_->Add(page);
  // The first page is shown as it arrives, without a page change to report.
  select_picture_button(tl_switch_ad_->GetCurSel());
}

// Each picture takes a width of 22: a gap of 7, a button of 8 and another gap of 7, so
// neighbouring buttons stand 14 apart. The pointer list is emptied along with the row, since
// select_picture_button must not meet buttons of an earlier row.
void ui_updater::build_picture_buttons() {
  picture_buttons_.clear();
  if (h_ad_layout_) {
    h_ad_layout_->RemoveAll();
    h_ad_layout_->Add(new CControlUI);
    for (std::size_t i = 0; i < picture_urls_.size(); ++i) {
      auto* gap = new CControlUI;
      gap->SetFixedWidth(k_button_gap);
      h_ad_layout_->Add(gap);
      auto* button = new COptionUI;
      button->SetAttributeList(with_index(k_picture_button_attributes, static_cast<int>(i)));
      button->SetTag(i);
      button->SetVisible(true);
      h_ad_layout_->Add(button);
      picture_buttons_.push_back(button);
      gap = new CControlUI;
      gap->SetFixedWidth(k_button_gap);
      h_ad_layout_->Add(gap);
    }
    h_ad_layout_->Add(new CControlUI);
  }
  SetTimer(GetHWND(), k_rotation_timer, k_rotation_ms);
  if (tl_switch_ad_) tl_switch_ad_->SelectItem(0);
}

void ui_updater::select_picture_button(int index) {
  for (std::size_t i = 0; i < picture_buttons_.size(); ++i) {
    picture_buttons_[i]->Selected(static_cast<int>(i) == index);
  }
}

// ---- install ----

void ui_updater::start_update() {
  LOG(INFO) << "btnUpdate";
  // Retry comes through here too, so the room and the checksum are tested again on each attempt.
  // Too little room ends the update: once the message is dismissed the window closes.
  if (!check_disk_space()) {
    show_updater_dialog(new ui_msgbox1, GetHWND());
    Close(IDOK);
    return;
  }
  if (tl_switch_) tl_switch_->SelectItem(k_progress_page);
  verify_and_unpack();
}

bool ui_updater::check_disk_space() {
  std::optional<installer::disk_space> space = disk_space_query_(install_folder_);
  if (!space) {
    // No sound value to compare: too little is the safe answer.
    LOG(INFO) << "磁盘空间查询失败 " << install_folder_;
    return false;
  }
  // At most 81 bytes are needed: three numbers of up to 20 characters, 20 characters of fixed text
  // and the ending null.
  char line[128];
  std::snprintf(line, sizeof line, "Av=%" PRId64 ",Total=%" PRId64 ",Free=%" PRId64 "/r/n", space->available,
                space->total, space->free);
  LOG(INFO) << line;
  // A package that cannot be read asks for the margin only; its check fails next.
  const std::uint64_t unpacked = installer::unpacked_size(package_path_);
  LOG(INFO) << "更新包解压后大小 " << unpacked;
  return installer::has_room(*space, unpacked);
}

void ui_updater::verify_and_unpack() {
  LOG(INFO) << "Unzip";
  LOG(INFO) << "更新包目录 :" << package_path_;
  // A record without a checksum fails as well: a non-empty digest differs from the empty text, and
  // an empty digest is turned down by its own test, without which two empty texts would match.
  std::string digest = file_md5(utf8_to_wide(package_path_));
  LOG(INFO) << "md5对比" << checksum_ << "---" << digest;
  // An empty digest is a missing or unreadable package: it never matches.
  if (digest.empty() || checksum_ != digest) {
    LOG(INFO) << "校验失败，解压中断";
    show_failure(installer::failure::digest);
    return;
  }
  if (unpack_thread_.joinable()) unpack_thread_.join();  // the run before a retry
  try {
    // The hook sits inside the try so that a std::system_error it throws takes the path of a real
    // failed start. That path must clear unpacking_, or the window would refuse both closing and a
    // retry.
    if (thread_start_hook_) thread_start_hook_();
    unpacking_ = true;
    unpack_thread_ = std::thread([this] { unpack_thread(); });
  } catch (const std::system_error& e) {
    unpacking_ = false;
    LOG(INFO) << "解压线程无法启动: " << e.what();
    show_failure(installer::failure::cannot_start);
    return;
  }
  // Called only after the thread has started, so a failed start leaves the client alone. The
  // unpack thread waits for the client to be gone in the callback it gives install_package.
  installer::end_client(install_folder_);
  if (tl_switch_) tl_switch_->SelectItem(k_progress_page);
}

// Success and every std::exception end in a posted result, because on_unpack_result has to clear
// unpacking_ and without it the window could not be closed. The second callback refuses by
// throwing. An install_error keeps its own reason, while other exceptions count as cannot_write.
void ui_updater::unpack_thread() {
  LOG(INFO) << "解压进程 :源文件" << package_path_ << "目标文件 " << install_folder_;
  try {
    installer::install_package(
        package_path_, install_folder_, [this](float fraction) { set_progress(fraction); },
        [this] {
          if (!installer::wait_client_gone(install_folder_, k_client_exit_limit)) {
            throw installer::install_error(installer::failure::client_running, "student is still running");
          }
        });
    LOG(INFO) << "解压成功";
    PostMessage(post_target_, WM_UNPACK_RESULT, 0, 1);
  } catch (const installer::install_error& e) {
    LOG(INFO) << "解压失败 " << e.what();
    failure_ = e.why;
    PostMessage(post_target_, WM_UNPACK_RESULT, 0, 0);
  } catch (const std::exception& e) {
    LOG(INFO) << "解压失败 " << e.what();
    failure_ = installer::failure::cannot_write;
    PostMessage(post_target_, WM_UNPACK_RESULT, 0, 0);
  }
}

// A message carries integers, so the float's 32 bits travel unchanged and HandleCustomMessage
// turns them back: 0.5 goes as 0x3F000000, where a plain conversion to an integer would send 0.
void ui_updater::set_progress(float fraction) {
  PostMessage(post_target_, k_wm_unpack_progress, std::bit_cast<std::uint32_t>(fraction), 0);
}

// Clears unpacking_ before anything else, so closing and retrying work again. The join is short,
// since posting the result is the thread's last step.
void ui_updater::on_unpack_result(bool ok) {
  unpacking_ = false;
  if (unpack_thread_.joinable()) unpack_thread_.join();
  if (!ok) {
    show_failure(failure_.load());
    return;
  }
  if (tl_switch_) tl_switch_->SelectItem(k_success_page);
  for (CControlUI* control : {lb_title_, static_cast<CControlUI*>(lb_version_), static_cast<CControlUI*>(btn_min_),
                              static_cast<CControlUI*>(btn_close_)}) {
    if (control) control->SetVisible(false);
  }
  SetTimer(GetHWND(), k_close_timer, k_close_ms);
}

void ui_updater::show_failure(installer::failure why) {
  if (lb_reason_) lb_reason_->SetText(installer::failure_text(why));
  if (tl_switch_) tl_switch_->SelectItem(k_failure_page);
}

void ui_updater::start_client() {
  const std::string client = installer::client_program(install_folder_);
  std::string error;
  if (!process::spawn_detached(client, {}, &error)) LOG(INFO) << "无法启动 " << client << ": " << error;
  Close(IDOK);
}

// ---- notifications and messages ----

void ui_updater::Notify(TNotifyUI& msg) {
  if (msg.pSender == nullptr) return;
  const std::u16string name = msg.pSender->GetName();
  if (msg.sType == "click") {
    if (name == u"btnClose") {
      if (unpacking_) return;
      // Only 1 from the dialog closes the window; 2, or -1 when its skin cannot be loaded, leaves
      // it open.
      if (show_updater_dialog(new ui_quit, GetHWND()) == IDOK) Close(IDOK);
    } else if (name == u"btnMin") {
      SendMessage(WM_SYSCOMMAND, SC_MINIMIZE, 0);
    } else if (name == u"btnUpdate" || name == u"btnRetry") {
      if (!unpacking_) start_update();
    } else if (name == u"btnStart") {
      start_client();
    } else if (name == u"btnWeb") {
      if (!program_launch::open_address_with_desktop(settings::maker_site())) LOG(INFO) << "xdg-open cannot be started";
      Close(IDOK);
    } else if (name.find(u"btnOption") != std::u16string::npos) {
      select_picture_button(-1);
      if (tl_switch_ad_) tl_switch_ad_->SelectItem(static_cast<int>(msg.pSender->GetTag()));
      PostMessage(GetHWND(), k_wm_sync_picture_buttons, 0, 0);
    }
  } else if (msg.sType == "tabselect") {
    if (msg.pSender == tl_switch_ad_) {
      select_picture_button(tl_switch_ad_->GetCurSel());
    } else if (msg.pSender == tl_switch_) {
      int current = tl_switch_->GetCurSel();
      if (h_ad_layout_) h_ad_layout_->SetVisible(current == k_start_page);
      if (current == k_failure_page) {
        if (lb_title_) lb_title_->SetVisible(false);
        if (lb_version_) lb_version_->SetVisible(false);
      }
    }
  }
}

LRESULT ui_updater::HandleCustomMessage(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled) {
  switch (msg) {
    case WM_CLOSE:
      if (unpacking_) {
        // Cutting the unpack off would leave a half-installed client.
        handled = true;
        return 0;
      }
      // Ends the message loop in run_update_window. The 1 is not the program's exit code, as that
      // function returns 0.
      PostQuitMessage(1);
      break;
    case WM_TIMER:
      if (wparam == k_rotation_timer && tl_switch_ad_) {
        // The index runs over the listed pictures, not the pages that have arrived: with three
        // listed and two here, the ticks select 0, then 1, then nothing, then 0 again. A click on
        // a picture button does not move it.
        if (rotation_index_ < tl_switch_ad_->GetCount()) tl_switch_ad_->SelectItem(rotation_index_);
        ++rotation_index_;
        if (rotation_index_ >= static_cast<int>(picture_urls_.size())) rotation_index_ = 0;
      } else if (wparam == k_close_timer) {
        Close(IDOK);
      }
      break;
    case WM_UNPACK_RESULT:
      on_unpack_result(lparam == 1);
      break;
    case k_wm_unpack_progress: {
      float fraction = std::bit_cast<float>(static_cast<std::uint32_t>(wparam));
      if (progress_download_) progress_download_->SetValue(installer::progress_value(fraction));
      if (lb_process_) lb_process_->SetText(installer::progress_text(fraction));
      break;
    }
    case k_wm_sync_picture_buttons:
      if (tl_switch_ad_) select_picture_button(tl_switch_ad_->GetCurSel());
      break;
    case k_wm_picture_arrived:
      if (wparam < picture_urls_.size()) add_picture_page(file_name_of(picture_urls_[wparam].c_str()));
      break;
    default:
      break;
  }
  return 0;
}
