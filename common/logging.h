// Log set-up shared by both programs, over glog.
#pragma once

#include <string>

// Creates `log_folder` if needed, points glog at it, writes every line at once
// and starts logging under `program_name` (kept alive here: glog holds a
// pointer to it). UI thread, once, before the first log line. False when the
// folder cannot be made (logging then goes to standard error).
bool start_logging(const std::string& program_name, const std::string& log_folder);

// Flushes and shuts logging down; safe when it was never started.
void stop_logging();
