// Temporary folders, file access and condition waits for the tests.
#include "tests/support/test_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace test_support {

// Creates folders and sets APPDATA in constructors and undoes both in destructors, so a test
// cleans up even when it returns early. wait_until() is the polling loop that other helpers pass
// their event pumps to.
temp_dir::temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "lumo-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

temp_dir::~temp_dir() {
  std::error_code ec;
  // The error_code form does not throw on a file system error, which a destructor must not do.
  std::filesystem::remove_all(path_, ec);
}

temp_appdata::temp_appdata() {
  const char* old = std::getenv("APPDATA");
  // Kept apart from old_, so that an unset variable is told from an empty one.
  had_old_ = old != nullptr;
  if (had_old_) old_ = old;
  ::setenv("APPDATA", dir_.path().c_str(), 1);
}

temp_appdata::~temp_appdata() {
  if (had_old_) {
    ::setenv("APPDATA", old_.c_str(), 1);
  } else {
    ::unsetenv("APPDATA");
  }
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds deadline,
                const std::function<void()>& poll) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Tested before the deadline, so the condition gets a last look after the final poll.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    if (poll) {
      poll();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace test_support
