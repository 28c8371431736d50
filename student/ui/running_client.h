// A second start of the client hands over to the one that runs: it asks the
// running client to bring its window to the front and then ends.
#pragma once

#include <memory>
#include <string>

class QSocketNotifier;

namespace running_client {

// Where the running client listens: in the private runtime folder, beside
// its single-instance lock. Empty without a runtime folder.
std::string request_path();

// Second start: asks the client listening at `path` to show its window.
// False when nobody listens there. Does not wait for an answer (a local
// connect succeeds or fails at once). Any thread.
bool ask_to_show(const std::string& path);

// Brings the client's shown window to the front: the modal one when there is
// one (the login window), else the main window; a minimised window is
// restored. False when no window of the client is shown. UI thread.
bool bring_window_to_front();

// First start: takes requests at `path` for as long as it lives; each one
// brings the window to the front (logged). UI thread, after the application
// object exists.
class listener {
 public:
  listener();
  ~listener();
  listener(const listener&) = delete;
  listener& operator=(const listener&) = delete;

  // False, with nothing listening, when the path cannot be used. A stale
  // path left by a client that crashed is replaced: only the holder of the
  // single-instance lock calls this.
  bool listen(const std::string& path);

 private:
  void close();
  void take_requests();

  int fd_ = -1;
  std::string path_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace running_client
