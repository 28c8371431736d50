// Helpers shared by the tests: a temporary APPDATA and waiting on a condition.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace test_support {

// A fresh folder under the system temporary folder, removed with its contents
// when the object goes away.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Points APPDATA at a fresh temporary folder for the object's lifetime.
class temp_appdata {
 public:
  temp_appdata();
  ~temp_appdata();
  const std::string& path() const { return dir_.path(); }

 private:
  temp_dir dir_;
  std::string old_;
  bool had_old_;
};

// Calls `poll` (which may pump an event loop) until `done` holds or the
// deadline passes; returns whether it held.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds deadline = std::chrono::seconds(10),
                const std::function<void()>& poll = {});

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

}  // namespace test_support
