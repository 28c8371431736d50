// glog set-up: folder flag, immediate flush, program name.
#include "common/logging.h"

#include <glog/logging.h>
#include <sys/stat.h>

#include <cerrno>

namespace {
std::string g_program_name;
bool g_started = false;
}  // namespace

bool start_logging(const std::string& program_name, const std::string& log_folder) {
  if (g_started) return true;
  // glog does not create its folder.
  bool folder_ok = !log_folder.empty() && (::mkdir(log_folder.c_str(), 0755) == 0 || errno == EEXIST);
  if (folder_ok) {
    FLAGS_log_dir = log_folder;
  } else {
    FLAGS_logtostderr = true;
  }
  FLAGS_logbufsecs = 0;
  FLAGS_minloglevel = 0;
  g_program_name = program_name;
  google::InitGoogleLogging(g_program_name.c_str());
  g_started = true;
  return folder_ok;
}

void stop_logging() {
  if (!g_started) return;
  google::FlushLogFiles(google::GLOG_INFO);
  google::ShutdownGoogleLogging();
  g_started = false;
}
