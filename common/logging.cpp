// glog set-up: folder flag, immediate flush, program name.
#include "common/logging.h"

#include <glog/logging.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

namespace {
// Trims a folder of old log files, then starts and stops glog. start_logging makes the folder,
// prunes it and sets glog's flags before initialising glog, so the files glog opens for this run
// are not among those pruned. g_started is shared by start and stop: a repeated call of either
// returns without touching glog.
std::string g_program_name;
bool g_started = false;
}  // namespace

log_prune_result prune_logs(const std::string& folder, std::size_t max_files, std::uintmax_t max_bytes) {
  namespace fs = std::filesystem;
  struct entry {
    fs::path path;
    fs::file_time_type time;
    std::uintmax_t size;
  };
  std::vector<entry> logs;
  std::error_code ec;
  // A folder that cannot be opened sets ec, so the loop body does not run and the result stays at
  // zero.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    const std::string name = it->path().filename().string();
    if (name.find(".log.") == std::string::npos) continue;
    entry e{it->path(), it->last_write_time(entry_ec), it->file_size(entry_ec)};
    if (entry_ec) continue;
    logs.push_back(std::move(e));
  }
  // Newest first; the names carry the start time, so they settle ties.
  std::sort(logs.begin(), logs.end(), [](const entry& a, const entry& b) {
    if (a.time != b.time) return a.time > b.time;
    return a.path.filename() > b.path.filename();
  });
  log_prune_result result;
  std::size_t kept = 0;
  std::uintmax_t kept_bytes = 0;
  bool keeping = true;
  for (const entry& e : logs) {
    // Once false, keeping stays false, so every file after the first misfit goes: with max_bytes
    // 100 and sizes 60, 50, 10, only the 60 is kept, though 10 would fit.
    keeping = keeping && kept < max_files && kept_bytes + e.size <= max_bytes;
    if (keeping) {
      ++kept;
      kept_bytes += e.size;
      continue;
    }
    std::error_code remove_ec;
    // Only a file really removed is counted; a failed removal is passed over.
    if (fs::remove(e.path, remove_ec)) {
      ++result.removed_files;
      result.removed_bytes += e.size;
    }
  }
  return result;
}

bool start_logging(const std::string& program_name, const std::string& log_folder) {
  if (g_started) return true;
  // glog does not create its folder.
  bool folder_ok = !log_folder.empty() && (::mkdir(log_folder.c_str(), 0755) == 0 || errno == EEXIST);
  log_prune_result pruned;
  if (folder_ok) {
    pruned = prune_logs(log_folder);
    FLAGS_log_dir = log_folder;
  } else {
    FLAGS_logtostderr = true;
  }
  FLAGS_logbufsecs = 0;
  FLAGS_minloglevel = 0;
  g_program_name = program_name;
  google::InitGoogleLogging(g_program_name.c_str());
  g_started = true;
  // Pruning ran before glog was up, so its result is logged here.
  if (pruned.removed_files > 0) {
    LOG(INFO) << "removed " << pruned.removed_files << " old log files (" << pruned.removed_bytes << " bytes) from "
              << log_folder;
  }
  return folder_ok;
}

void stop_logging() {
  if (!g_started) return;
  google::FlushLogFiles(google::GLOG_INFO);
  google::ShutdownGoogleLogging();
  g_started = false;
}
