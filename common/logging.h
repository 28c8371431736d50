// Log set-up shared by both programs, over glog.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// How many log files, and how many bytes of them, start-up keeps.
inline constexpr std::size_t k_kept_log_files = 20;
inline constexpr std::uintmax_t k_kept_log_bytes = 20u << 20;

struct log_prune_result {
  std::size_t removed_files = 0;
  std::uintmax_t removed_bytes = 0;
};

// Keeps the newest log files of `folder` (by modification time) while there
// are at most `max_files` of them and they add up to at most `max_bytes`, and
// removes the older ones. Only regular files named as the logging library
// names them ("<program>.<host>.<user>.log.<severity>.<date>-<time>.<pid>")
// count; links and other files are left alone.
log_prune_result prune_logs(const std::string& folder, std::size_t max_files = k_kept_log_files,
                            std::uintmax_t max_bytes = k_kept_log_bytes);

// Creates `log_folder` if needed, prunes old logs there (prune_logs),
// points glog at it, writes every line at once
// and starts logging under `program_name` (kept alive here: glog holds a
// pointer to it). UI thread, once, before the first log line. False when the
// folder cannot be made (logging then goes to standard error).
bool start_logging(const std::string& program_name, const std::string& log_folder);

// Flushes and shuts logging down; safe when it was never started.
void stop_logging();
