// Collects the glog lines written while it lives, so tests can check named log texts.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <glog/logging.h>

namespace test_support {

// Registers itself with glog while it lives, so send() stores a copy of what is logged in between,
// from whichever thread logs it. One mutex guards the stored lines. The queries search a copy
// taken by lines(), so they hold no lock while they look and a logging thread is not held up.
class log_capture : public google::LogSink {
 public:
  log_capture() { google::AddLogSink(this); }
  ~log_capture() override { google::RemoveLogSink(this); }
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;

  void send(google::LogSeverity severity, const char*, const char*, int,
            const google::LogMessageTime&, const char* message, size_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The length bounds the copy, as glog does not promise a terminating null.
    lines_.push_back({severity, std::string(message, length)});
  }

  struct line {
    google::LogSeverity severity;
    std::string text;
  };

  std::vector<line> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  // Texts only, in order.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& l : lines()) out.push_back(l.text);
    return out;
  }

  // Whether some line starts with `prefix` (at `severity`, when given).
  bool has_line_starting(const std::string& prefix, int severity = -1) const {
    for (const auto& l : lines()) {
      // rfind from position 0 can match at the very start alone, which makes it a prefix test.
      // glog's severities start at 0, so -1 accepts them all.
      if (l.text.rfind(prefix, 0) == 0 && (severity < 0 || l.severity == severity)) return true;
    }
    return false;
  }

  bool has_line(const std::string& text) const {
    const auto all = texts();
    return std::find(all.begin(), all.end(), text) != all.end();
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<line> lines_;
};

}  // namespace test_support
