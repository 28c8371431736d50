// The client's update check: compares the versions the web service offers,
// keeps the update program up to date, downloads the client's update package
// in the background and hands it to the update program when the pupil closes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <json/value.h>

#include "platform/url_download.h"

class Configure;

// A download a version record asks the client for.
struct update_download {
  // unnamed: a newer version whose address gives no usable file name.
  enum class kind { none, update_program, package, unnamed };
  kind what = kind::none;
  std::string address;  // as the record gives it (ANSI)
  std::string path;     // the update folder joined with the address's file name
};

// Whether a version answer is one to act on: its "statusCode" is 0 (as a
// number or as the text "0").
bool version_answer_accepted(const Json::Value& answer);

// The download a version answer's "data" asks for: the update program when
// its "updaterversion" is above `recorded_updater`, else the client package
// when "lastversion" is above `own_client`; the file goes to `update_folder`
// (ending in "/") under the address's file name. An address without a usable
// file name (empty, "." or "..") is `unnamed`, with no path: it would name the
// folder itself or its parent. Never throws. Any thread.
update_download next_download(const Json::Value& data, long long recorded_updater, long long own_client,
                              const std::string& update_folder);

// As next_download, the client package only.
update_download package_download(const Json::Value& data, long long own_client, const std::string& update_folder);

// Not the update program itself: the main window holds one of these for its
// lifetime. Texts (records, addresses) are in the ANSI code page; paths are
// the file system's bytes.
//
// Threads: check_version (with start_version_report and SetURL) runs on the
// main window's worker thread, never on the user-interface thread, which
// calls hand_over; each download runs on a thread of its own and each
// finished download on a completion thread, all owned by the object. No
// thread outlives it, and none touches a window.
class updater : public IBindStatusCallback {
 public:
  // The update program is "updater" in `program_folder` (default: the folder
  // of the running executable); its version is read from and recorded in
  // `config` (default: the process-wide Configure), which must outlive this.
  updater();
  explicit updater(std::string program_folder);
  updater(std::string program_folder, Configure& config);

  // Waits up to 1000 ms for downloads and completion steps still running;
  // then logs "程序关闭下载中断", cancels the downloads and joins every thread
  // (a completion step already copying or hashing is let finish).
  ~updater() override;

  updater(const updater&) = delete;
  updater& operator=(const updater&) = delete;

  // The main window's version check when it opens: asks the web service for
  // the version record with the signed-in account (under the web service
  // lock), starts the update program's version report, then SetURL. On
  // success `record` gets the answer's body, which the main window keeps for
  // hand_over; on failure logs "版本信息失败" (ERROR), leaves `record` alone
  // and returns false. Blocks for the request and up to 1000 ms more; a set
  // `cancelled` ends the request and the wait at once (the check then counts
  // as failed, or SetURL goes on without the report's version).
  bool check_version(std::string& record, const std::atomic<bool>* cancelled = nullptr);

  // Starts "<program folder>/updater -v", which records its version in
  // cfg.xml and ends; the next SetURL waits for it. False (with a warning
  // line) when it cannot be started.
  bool start_version_report();

  // Decides from the version record (text of the whole answer): downloads the
  // update program when it offers a newer one than recorded, else the client
  // package when it offers a newer client. Waits for the version report
  // started by start_version_report to end, at most 1000 ms (not at all when
  // none was started, less when `cancelled` is set), before reading the
  // recorded version.
  void SetURL(const std::string& record, const std::atomic<bool>* cancelled = nullptr);

  // Downloads `address` to `path` on a new thread; the end of the download
  // starts the completion step. Nothing is started once the object is being
  // destroyed. A failed download reports nothing. Any thread.
  void start_download(const std::string& address, const std::string& path);

  // The hand-over when the pupil closes the main window: when ready(), starts
  // "<program folder>/updater" with the one argument "-i" + `record` in UTF-8
  // (no quotes, no shell) and returns whether it started (a failure is logged).
  // Not ready: starts nothing and returns false.
  bool hand_over(const std::string& record);

  // False when the installation is not this user's to update (see
  // installation_updatable): then nothing is asked, downloaded or handed
  // over, and the log says updates come from the package manager.
  bool updates_itself() const { return updatable_; }

  // Set once the package download has finished. Any thread.
  bool ready() const { return ready_.load(); }

  // Called by the download layer on a download thread; the end of a download
  // (BINDSTATUS_ENDDOWNLOADDATA) starts the completion step on a new thread.
  // Always 0.
  HRESULT OnProgress(ULONG progress, ULONG progress_max, ULONG status_code, const char16_t* status_text) override;

  // The last download started (empty when none) and the folder downloads go
  // to ("lumo/Student/update/" in the data folder, with the trailing "/").
  std::string last_download_address() const;
  const std::string& update_folder() const { return update_folder_; }
  const std::string& program_folder() const { return program_folder_; }

 private:
  struct worker {
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  // Runs `work` on a new owned thread; false once closing, unless `while_closing`.
  bool start_worker(std::function<void()> work, bool while_closing = false);
  void reap_finished_locked();
  void complete(const std::string& address);
  void install_update_program(const Json::Value& data, const std::string& download_path);
  void download_package_if_newer(const Json::Value& data);
  void start(const update_download& download);

  bool skip_managed_installation(const char* step);

  Configure& config_;
  const std::string program_folder_;
  std::string not_updatable_why_;  // set before updatable_, never changed after
  const bool updatable_;
  const std::string update_folder_;
  std::atomic<bool> ready_{false};
  std::optional<pid_t> version_report_;  // the checking thread only

  mutable std::mutex mutex_;  // guards the members below
  Json::Value record_;        // the last record SetURL parsed
  std::string updater_address_;  // the update program's download this object started
  std::string updater_path_;
  std::string last_address_;

  // The destructor joins every worker before any member goes.
  download_cancel cancel_;
  std::condition_variable worker_ended_;
  bool closing_ = false;
  std::list<std::unique_ptr<worker>> workers_;
};

// A version text read as a decimal integer by its leading digits after
// optional blanks and sign; no digits reads as 0, and values beyond the range
// of long long are clamped.
long long version_number(const std::string& text);
