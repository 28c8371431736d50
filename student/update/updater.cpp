// Version check, update program replacement, package download and hand-over.
#include "student/update/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <utility>

#include <glog/logging.h>

#include "common/Configure.h"
#include "common/UtilsEx.h"
#include "common/file_md5.h"
#include "common/iHttpRequest.h"
#include "common/json_reader.h"
#include "common/update_paths.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "student/global_data.h"
#include "student/update/installation.h"

namespace {

// The update program records its version and ends at once; the check does not
// wait longer than this for it.
constexpr std::chrono::milliseconds k_version_report_wait{1000};
// How long closing waits for running downloads before cancelling them.
constexpr std::chrono::milliseconds k_close_wait{1000};

const Json::Value& member(const Json::Value& v, const char* name) {
  static const Json::Value none;
  return v.isObject() && v.isMember(name) ? v[name] : none;
}

// A member as text: numbers and booleans in their usual spelling; anything
// else (missing, null, array, object) reads as empty.
std::string text_of(const Json::Value& v) {
  if (v.isString() || v.isNumeric() || v.isBool()) return v.asString();
  return {};
}

std::string program_path(const std::string& folder) { return join_path(folder, "updater"); }

// Copies `source` beside `dest` and renames the copy over it: a running
// update program keeps its old file, and no half-copied program is ever left
// at `dest`.
bool install_executable(const std::string& source, const std::string& dest) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  std::string temp = dest + ".new-XXXXXX";
  const int out = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = true;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < got;) {
      const ssize_t n = ::write(out, buffer + done, static_cast<size_t>(got - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else done += n;
    }
    if (!ok) break;
  }
  ::close(in);
  ok = ok && ::fchmod(out, 0755) == 0 && ::fsync(out) == 0;
  ok = (::close(out) == 0) && ok;
  ok = ok && std::rename(temp.c_str(), dest.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace

long long version_number(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    if (value > (LLONG_MAX - digit) / 10) return negative ? LLONG_MIN : LLONG_MAX;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

bool version_answer_accepted(const Json::Value& answer) { return text_of(member(answer, "statusCode")) == "0"; }

namespace {

update_download download_of(update_download::kind what, std::string address, const std::string& folder) {
  update_download d;
  d.address = std::move(address);
  // The record is ANSI text here; the update program reads it as UTF-8 and
  // must find the file under the same name.
  const std::string utf8 = ansi_to_utf8(d.address);
  const std::string name = file_name_of(utf8.c_str());
  if (name.empty() || name == "." || name == "..") {
    d.what = update_download::kind::unnamed;
    return d;
  }
  d.what = what;
  d.path = update_package_path(folder, utf8);
  return d;
}

}  // namespace

update_download package_download(const Json::Value& data, long long own_client, const std::string& update_folder) {
  if (version_number(text_of(member(data, "lastversion"))) <= own_client) return {};
  return download_of(update_download::kind::package, text_of(member(data, "downloadurl")), update_folder);
}

update_download next_download(const Json::Value& data, long long recorded_updater, long long own_client,
                              const std::string& update_folder) {
  if (version_number(text_of(member(data, "updaterversion"))) <= recorded_updater) {
    return package_download(data, own_client, update_folder);
  }
  return download_of(update_download::kind::update_program, text_of(member(data, "updaterdownloadurl")),
                     update_folder);
}

updater::updater() : updater(module_folder()) {}

updater::updater(std::string program_folder) : updater(std::move(program_folder), *Configure::instance()) {}

updater::updater(std::string program_folder, Configure& config)
    : config_(config),
      program_folder_(std::move(program_folder)),
      updatable_(installation_updatable(program_folder_, &not_updatable_why_)),
      update_folder_(wide_to_utf8(make_appdata_folder(u"lumo\\Student\\update\\"))) {}

updater::~updater() {
  std::unique_lock<std::mutex> lock(mutex_);
  closing_ = true;
  const bool ended = worker_ended_.wait_for(lock, k_close_wait, [this] {
    for (const auto& w : workers_) {
      if (!w->finished) return false;
    }
    return true;
  });
  if (!ended) {
    LOG(INFO) << "程序关闭下载中断";
    cancel_.cancel();
  }
  // A download ending now may still add its completion step: join until none is left.
  while (!workers_.empty()) {
    auto all = std::move(workers_);
    workers_.clear();
    lock.unlock();
    for (auto& w : all) w->thread.join();
    lock.lock();
  }
  lock.unlock();
  if (version_report_) process::wait_for_exit(*version_report_, std::chrono::milliseconds(0));
}

bool updater::skip_managed_installation(const char* step) {
  if (updatable_) return false;
  LOG(INFO) << "updates come from the package manager (" << not_updatable_why_ << "): " << step;
  return true;
}

bool updater::check_version(std::string& record, const std::atomic<bool>* cancelled) {
  if (skip_managed_installation("no version check, no download")) return false;
  global_data* session = global_data::instance();
  LOG(INFO) << "获取版本信息 " << session->account_phone;
  std::string answer;
  std::string why;
  bool ok = false;
  {
    std::lock_guard<std::mutex> lock(web_service_lock());
    iHttpRequest::request_scope scope(web_service_client(), iHttpRequest::k_default_total_limit, cancelled);
    ok = web_service_client().request_version(answer, session->account_phone, session->account_password);
    if (!ok) why = web_service_client().last_error();
  }
  if (!ok) {
    LOG(ERROR) << "版本信息失败 " << why;
    return false;
  }
  record = answer;
  start_version_report();
  SetURL(answer, cancelled);
  return true;
}

bool updater::start_version_report() {
  if (version_report_) process::wait_for_exit(*version_report_, std::chrono::milliseconds(0));
  version_report_.reset();
  const std::string program = program_path(program_folder_);
  std::string error;
  version_report_ = process::spawn_detached(program, {"-v"}, &error);
  if (!version_report_) {
    LOG(WARNING) << "无法启动 " << program << ": " << error;
    return false;
  }
  return true;
}

void updater::SetURL(const std::string& record, const std::atomic<bool>* cancelled) {
  if (skip_managed_installation("no download")) return;
  LOG(INFO) << "updater::SetURL";
  LOG(INFO) << answer_excerpt(record);
  std::optional<Json::Value> parsed = parse_json(record);
  if (!parsed) {
    LOG(INFO) << "updater::SetURL 解析失败";
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    record_ = *parsed;
  }
  const Json::Value& doc = *parsed;
  if (!version_answer_accepted(doc)) {
    LOG(INFO) << "statusCode error" << text_of(member(doc, "msg"));
    return;
  }
  const Json::Value& data = member(doc, "data");

  // The update program started just before writes its version into cfg.xml.
  if (version_report_) {
    // In short slices, so that a closing window need not wait for it.
    const auto until = std::chrono::steady_clock::now() + k_version_report_wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      const auto slice = std::min(left, std::chrono::milliseconds(50));
      if (process::wait_for_exit(*version_report_, std::max(slice, std::chrono::milliseconds(0))) !=
          process::wait_result::timed_out) {
        version_report_.reset();
        break;
      }
      if (left.count() <= 0 || (cancelled != nullptr && cancelled->load())) break;
    }
  }
  const long long recorded = version_number(wide_to_ansi(config_.get_version()));
  const long long offered = version_number(text_of(member(data, "updaterversion")));
  LOG(INFO) << "updater版本对比" << offered << "  " << recorded;
  if (offered > recorded) {
    LOG(INFO) << "下载updater";
    const update_download next = next_download(data, recorded, settings::client_version(), update_folder_);
    if (next.what == update_download::kind::update_program) {
      std::lock_guard<std::mutex> lock(mutex_);
      // As the download layer reports it back: through UTF-16 and back to ANSI.
      updater_address_ = wide_to_ansi(ansi_to_wide(next.address));
      updater_path_ = next.path;
    }
    start(next);
    return;
  }
  download_package_if_newer(data);
}

void updater::download_package_if_newer(const Json::Value& data) {
  const long long offered = version_number(text_of(member(data, "lastversion")));
  const int own = settings::client_version();
  LOG(INFO) << "客户端版本对比" << offered << "  " << own;
  if (offered <= own) return;
  LOG(INFO) << "准备下载更新包";
  start(package_download(data, own, update_folder_));
}

void updater::start(const update_download& download) {
  if (download.what == update_download::kind::unnamed) {
    // It would land on the update folder itself or its parent.
    LOG(WARNING) << "下载地址没有文件名: " << download.address;
    return;
  }
  if (download.what != update_download::kind::none) start_download(download.address, download.path);
}

void updater::start_download(const std::string& address, const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_) return;
    last_address_ = address;
  }
  start_worker([this, address, path] {
    DeleteUrlCacheEntryA(address.c_str());
    // A failed download never reports its end, so nothing follows it but the log line.
    HRESULT result = URLDownloadToFileA(nullptr, address.c_str(), path.c_str(), 0, this, &cancel_);
    if (result < 0 && result != INET_E_TERMINATED_BIND) {
      LOG(WARNING) << "下载失败: " << address << " " << last_download_failure();
    }
  });
}

bool updater::start_worker(std::function<void()> work, bool while_closing) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closing_ && !while_closing) return false;
  reap_finished_locked();
  auto w = std::make_unique<worker>();
  worker* self = w.get();
  self->thread = std::thread([this, self, work = std::move(work)] {
    work();
    std::lock_guard<std::mutex> lock(mutex_);
    self->finished = true;
    worker_ended_.notify_all();
  });
  workers_.push_back(std::move(w));
  return true;
}

void updater::reap_finished_locked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if ((*it)->finished) {
      (*it)->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

HRESULT updater::OnProgress(ULONG, ULONG, ULONG status_code, const char16_t* status_text) {
  if (status_code != BINDSTATUS_ENDDOWNLOADDATA) return 0;
  std::string address = wide_to_ansi(status_text != nullptr ? std::u16string(status_text) : std::u16string());
  // A finished download is completed even while closing: the destructor waits for it.
  start_worker([this, address = std::move(address)] { complete(address); }, true);
  return 0;
}

void updater::complete(const std::string& address) {
  LOG(INFO) << "下载完成,源文件地址: " << address;
  bool is_update_program = false;
  std::string download_path;
  Json::Value data;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the update program download this object started counts as one: an
    // address merely naming it must not replace the program.
    is_update_program = !updater_address_.empty() && address == updater_address_;
    download_path = updater_path_;
    data = member(record_, "data");
  }
  if (is_update_program) {
    install_update_program(data, download_path);
  } else if (address.find(".zip") != std::string::npos) {
    LOG(INFO) << "下载更新包成功";
    ready_ = true;
  } else {
    ready_ = false;
  }
}

void updater::install_update_program(const Json::Value& data, const std::string& download_path) {
  LOG(INFO) << "updater 下载成功";
  const std::string destination = program_path(program_folder_);
  const std::string expected = text_of(member(data, "updaterchecksum"));
  const std::string actual = file_md5(utf8_to_wide(download_path));
  // An empty digest on either side means nothing was checked.
  if (expected.empty() || actual.empty() || expected != actual) {
    LOG(INFO) << "updater 校验和失败，更新中断 " << expected << "---" << actual;
    return;
  }
  LOG(INFO) << "源路径" << download_path;
  LOG(INFO) << "目标路径" << destination;
  if (!install_executable(download_path, destination)) {
    LOG(INFO) << "updater 复制失败";
    return;
  }
  LOG(INFO) << "updater 复制成功 准备对比应用版本号";
  config_.set_version(ansi_to_wide(text_of(member(data, "updaterversion"))));
  download_package_if_newer(data);
}

bool updater::hand_over(const std::string& record) {
  if (!ready_ || skip_managed_installation("no hand-over")) return false;
  const std::string program = program_path(program_folder_);
  std::string error;
  // One argument word: the record follows "-i" in UTF-8 (the update program's
  // reading, whatever the code page here), and no shell sees it.
  if (!process::spawn_detached(program, {"-i" + ansi_to_utf8(std::string(record.c_str()))}, &error)) {
    LOG(WARNING) << "无法启动 " << program << ": " << error;
    return false;
  }
  return true;
}

std::string updater::last_download_address() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_address_;
}
