// The single-instance lock across real processes.
#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/test_support.h"

namespace {

// Points XDG_RUNTIME_DIR at a fresh folder for the test.
class runtime_dir {
 public:
  runtime_dir() {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
  }
  ~runtime_dir() {
    if (had_) ::setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
  }
  const std::string& path() const { return dir_.path(); }

 private:
  test_support::temp_dir dir_;
  std::string old_;
  bool had_ = false;
};

// Runs `fn` in a forked child once `go` is written, returning its exit code.
struct child {
  pid_t pid = -1;
  int go[2] = {-1, -1};
  template <class F>
  explicit child(F fn) {
    if (::pipe(go) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      char c;
      ::close(go[1]);
      if (::read(go[0], &c, 1) != 1) ::_exit(100);
      ::_exit(fn());
    }
    ::close(go[0]);
  }
  int run() {
    (void)!::write(go[1], "x", 1);
    ::close(go[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

}  // namespace

TEST(single_instance, a_second_process_finds_the_lock_held_until_the_first_ends) {
  runtime_dir rt;
  // Forked before this process takes anything, so the child starts clean.
  child second([] { return static_cast<int>(single_instance::acquire("Fenmorik")); });
  child third([] { return static_cast<int>(single_instance::acquire("Other")); });
  ASSERT_EQ(single_instance::acquire("Fenmorik"), single_instance::result::acquired);
  EXPECT_EQ(single_instance::acquire("Fenmorik"), single_instance::result::acquired);
  EXPECT_TRUE(std::filesystem::exists(rt.path() + "/lumo/Fenmorik.lock"));
  EXPECT_EQ(second.run(), static_cast<int>(single_instance::result::held_elsewhere));
  EXPECT_EQ(third.run(), static_cast<int>(single_instance::result::acquired));

  // A lock held by a process that ended is free again.
  child holder([] { return static_cast<int>(single_instance::acquire("Gone")); });
  EXPECT_EQ(holder.run(), static_cast<int>(single_instance::result::acquired));
  EXPECT_EQ(single_instance::acquire("Gone"), single_instance::result::acquired);
}

TEST(single_instance, unusable_names_and_folders_are_reported) {
  runtime_dir rt;
  struct row {
    const char* name;
  } rows[] = {{""}, {"a/b"}, {".."}};
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(single_instance::acquire(r.name), single_instance::result::unavailable);
  }
  // A runtime folder planted as a link is refused.
  test_support::temp_dir elsewhere;
  std::filesystem::create_directory_symlink(elsewhere.path(), rt.path() + "/lumo");
  EXPECT_EQ(single_instance::acquire("Linked"), single_instance::result::unavailable);
  EXPECT_FALSE(std::filesystem::exists(elsewhere.path() + "/Linked.lock"));
}
