// The update window: version, rotating description pictures, the update
// button, and the progress, success and failure pages. Lives on the UI
// thread; picture downloads and the unpack run on threads it owns and joins.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/toolkit/UIlib.h"
#include "platform/url_download.h"
#include "updater/installer.h"

class ui_updater : public WindowImplBase, public IBindStatusCallback {
 public:
  // `install_folder` is the folder unpacked over (the program's own folder
  // in the real program).
  explicit ui_updater(std::string install_folder);

  std::u16string GetSkinFolder() override { return u"skin"; }
  std::u16string GetSkinFile() override { return u"ui_updater.xml"; }
  std::u16string GetWindowClassName() const override { return u"ui_updater"; }
  void InitWindow() override;
  void Notify(TNotifyUI& msg) override;
  LRESULT HandleCustomMessage(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled) override;
  // Created with new; deletes itself once its window is gone.
  void OnFinalMessage(HWND hwnd) override;

  // Takes the record apart, starts the picture downloads and the rotation.
  // False (and logged) when the text is not JSON. UI thread, after Create,
  // before any download of an earlier call is still running (once, in the program).
  bool set_update_info(const std::string& record);

  // Download worker side: status 6 reports a finished picture. Worker threads.
  HRESULT OnProgress(ULONG progress, ULONG progress_max, ULONG status_code, const char16_t* status_text) override;

  // Unpack thread: the share of entries begun; shown on the UI thread.
  void set_progress(float fraction);

  // Tests stand in for a thread that cannot be started with this; it is
  // called where the unpack thread would start.
  using thread_start_hook = std::function<void()>;
  void set_thread_start_hook(thread_start_hook hook) { thread_start_hook_ = std::move(hook); }

  // Tests stand in for a nearly full disk with this.
  using disk_space_query = std::function<std::optional<installer::disk_space>(const std::string&)>;
  void set_disk_space_query(disk_space_query query) { disk_space_query_ = std::move(query); }

  const std::string& package_path() const { return package_path_; }
  const std::string& expected_checksum() const { return checksum_; }
  const std::vector<std::string>& picture_urls() const { return picture_urls_; }

 private:
  struct download_item {
    std::string url;
    std::string destination;
  };

  ~ui_updater() override;

  void download_pictures();
  void enqueue_download(const std::string& url, const std::string& destination);
  void download_thread();
  void on_file_downloaded(const std::string& url);
  void add_picture_page(const std::string& file_name);
  void build_picture_buttons();
  void select_picture_button(int index);

  void start_update();
  bool check_disk_space();
  void verify_and_unpack();
  void unpack_thread();
  void on_unpack_result(bool ok);
  void show_failure(installer::failure why);
  void start_client();

  // The window's handle for worker threads: set once before any thread starts
  // and never cleared (the base clears its own on the UI thread while threads
  // may still run); posting to a handle that is gone does nothing.
  HWND post_target_ = nullptr;

  std::string install_folder_;
  std::string update_folder_;
  std::string picture_folder_;
  std::string package_path_;
  std::string checksum_;
  std::vector<std::string> picture_urls_;
  std::vector<COptionUI*> picture_buttons_;
  int rotation_index_ = 0;
  disk_space_query disk_space_query_;
  thread_start_hook thread_start_hook_;

  CProgressUI* progress_download_ = nullptr;
  CTabLayoutUI* tl_switch_ = nullptr;
  CLabelUI* lb_process_ = nullptr;
  CTabLayoutUI* tl_switch_ad_ = nullptr;
  CContainerUI* h_ad_layout_ = nullptr;
  CControlUI* lb_title_ = nullptr;
  CLabelUI* lb_version_ = nullptr;
  CButtonUI* btn_min_ = nullptr;
  CButtonUI* btn_close_ = nullptr;
  CButtonUI* btn_web_ = nullptr;
  CLabelUI* lb_reason_ = nullptr;

  // Set on the UI thread when the unpack starts, cleared when its result
  // arrives; the window refuses to close meanwhile.
  std::atomic<bool> unpacking_{false};
  // Why the unpack failed; written by the unpack thread before it posts its result.
  std::atomic<installer::failure> failure_{installer::failure::cannot_write};

  // Declared last: the destructor stops and joins the threads before the
  // state they use goes away.
  std::mutex queue_lock_;
  std::vector<download_item> download_queue_;
  download_cancel cancel_downloads_;
  std::vector<std::thread> download_threads_;
  std::thread unpack_thread_;
};
