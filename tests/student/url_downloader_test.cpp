// Background downloads reported by posted WM_DOWNLOAD_DONE, against the
// simulator's file service and a server that can hold a download midway.
#include "student/url_downloader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "platform/code_page.h"
#include "platform/message_queue.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"
#include "tools/classroom_sim/web_service.h"

namespace {

// Runs url_downloader against a local file service and checks what its caller sees: posted
// messages and the files left on disk. A test starts the downloader with tasks of URL, output path
// and id plus a window handle, then pumps this thread's queue until enough messages are recorded.
// A message carries the task's id in WPARAM and 1 or 0 for success in LPARAM. The record fills
// only while the queue is pumped, so a test must wait or pump before reading it. Source and
// destination folders are separate, so a file in the destination comes from a download.
struct done_message {
  UINT msg;
  WPARAM id;
  LPARAM ok;
};

struct recorder : message_handler {
  std::vector<done_message> got;
  void handle_message(UINT msg, WPARAM w, LPARAM l) override { got.push_back({msg, w, l}); }
};

// A window handle on this thread whose messages are pumped while waiting.
class test_window {
 public:
  test_window() : hwnd_(register_window_handle(&rec_)) {}
  ~test_window() { unregister_window_handle(hwnd_); }
  HWND hwnd() const { return hwnd_; }
  const std::vector<done_message>& got() const { return rec_.got; }
  // True once at least `count` messages have arrived since the window was made, false after 30
  // seconds. Extra messages do not fail it, so a test that needs an exact number checks the size
  // itself.
  bool wait_for(size_t count) {
    // Pumps with a short pause, leaving the cores to the download worker.
    return test_support::wait_until([&] { return rec_.got.size() >= count; }, std::chrono::seconds(30), [] {
      message_queue::current().dispatch_pending();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  void pump() { message_queue::current().dispatch_pending(); }

 private:
  // Must stay ahead of hwnd_: members are built in this order, so the recorder exists before its
  // address is registered, and it is unregistered before it is destroyed.
  recorder rec_;
  HWND hwnd_;
};

class url_downloader_test : public ::testing::Test {
 protected:
  void SetUp() override {
    code_page::set_ansi(code_page::k_utf8);
    test_support::write_file(files_.path() + "/a.png", "picture A");
    test_support::write_file(files_.path() + "/b.png", std::string(50000, 'b'));
    test_support::write_file(files_.path() + "/c.zip", "package C");
    classroom_sim::scenario s;
    s.files_folder = files_.path();
    sim_ = std::make_unique<classroom_sim::web_service>(s);
    // Port 0 lets the system pick a free port, so url() gives a usable address only after this
    // call.
    ASSERT_TRUE(sim_->start("127.0.0.1", 0));
  }
  void TearDown() override { code_page::set_ansi(0); }

  std::string url(const std::string& name) const { return sim_->base_url() + "/files/" + name; }
  std::string out(const std::string& name) const { return dest_.path() + "/" + name; }

  // The folders are declared before sim_ and so outlive it: the service is gone before the folder
  // it serves is removed.
  test_support::temp_dir files_;
  test_support::temp_dir dest_;
  std::unique_ptr<classroom_sim::web_service> sim_;
};

TEST_F(url_downloader_test, three_tasks_give_three_messages_in_order) {
  test_window window;
  // Declared after the window, so it is destroyed first, while the handle it posts to is still
  // registered.
  url_downloader downloader;
  downloader.start({{url("a.png"), out("a.png"), 11}, {url("b.png"), out("b.png"), 22}, {url("c.zip"), out("c.zip"), 33}},
                   window.hwnd());
  ASSERT_TRUE(window.wait_for(3));
  ASSERT_EQ(window.got().size(), 3u);
  const WPARAM ids[] = {11, 22, 33};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(window.got()[i].msg, WM_DOWNLOAD_DONE);
    EXPECT_EQ(window.got()[i].id, ids[i]);
    EXPECT_EQ(window.got()[i].ok, 1);
  }
  EXPECT_EQ(test_support::read_file(out("a.png")), "picture A");
  EXPECT_EQ(test_support::read_file(out("b.png")), std::string(50000, 'b'));
  EXPECT_EQ(test_support::read_file(out("c.zip")), "package C");
  // The files were fetched in task order, one after another.
  auto reqs = sim_->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/files/a.png");
  EXPECT_EQ(reqs[2].path, "/files/c.zip");
}

TEST_F(url_downloader_test, missing_file_reports_zero_and_the_next_task_still_runs) {
  test_window window;
  url_downloader downloader;
  downloader.start({{url("nothing.png"), out("nothing.png"), 1}, {url("a.png"), out("a.png"), 2}}, window.hwnd());
  ASSERT_TRUE(window.wait_for(2));
  EXPECT_EQ(window.got()[0].id, 1u);
  EXPECT_EQ(window.got()[0].ok, 0);
  EXPECT_EQ(window.got()[1].id, 2u);
  EXPECT_EQ(window.got()[1].ok, 1);
  // A failed task must not leave an empty or partial file under the output name.
  EXPECT_FALSE(std::filesystem::exists(out("nothing.png")));
  EXPECT_EQ(test_support::read_file(out("a.png")), "picture A");
}

TEST_F(url_downloader_test, a_file_over_the_limit_fails_and_the_log_says_why) {
  ::setenv("LUMO_DOWNLOAD_LIMIT_MB", "1", 1);
  // The limit of 1 MB is 1048576 bytes and this file has 1048577, the smallest size that must be
  // refused.
  test_support::write_file(files_.path() + "/big.zip", std::string((1 << 20) + 1, 'z'));
  test_support::log_capture log;
  test_window window;
  url_downloader downloader;
  downloader.start({{url("big.zip"), out("big.zip"), 5}}, window.hwnd());
  ASSERT_TRUE(window.wait_for(1));
  ::unsetenv("LUMO_DOWNLOAD_LIMIT_MB");
  EXPECT_EQ(window.got()[0].ok, 0);
  EXPECT_FALSE(std::filesystem::exists(out("big.zip")));
  // Checks the whole folder, so a partial download left under another name would also be caught.
  EXPECT_TRUE(std::filesystem::is_empty(dest_.path()));
  EXPECT_TRUE(log.has_line("下载失败: " + url("big.zip") + " larger than 1048576 bytes"));
}

TEST_F(url_downloader_test, negative_id_comes_back_as_the_same_int) {
  test_window window;
  url_downloader downloader;
  downloader.start({{url("a.png"), out("a.png"), -5}}, window.hwnd());
  ASSERT_TRUE(window.wait_for(1));
  // WPARAM is unsigned, so -5 arrives as a large number whose low 32 bits are 0xFFFFFFFB;
  // narrowing to int gives -5 again.
  EXPECT_EQ(static_cast<int>(window.got()[0].id), -5);
}

TEST_F(url_downloader_test, empty_list_changes_nothing_and_later_starts_work) {
  test_window first;
  test_window second;
  url_downloader downloader;
  downloader.start({}, second.hwnd());
  downloader.start({{url("a.png"), out("a.png"), 1}}, first.hwnd());
  ASSERT_TRUE(first.wait_for(1));
  // A second start after the first worker has finished runs a new one.
  downloader.start({{url("c.zip"), out("c.zip"), 2}}, first.hwnd());
  // The count is cumulative: the first download's message is still recorded, so the new one is the
  // second, at index 1.
  ASSERT_TRUE(first.wait_for(2));
  EXPECT_EQ(first.got()[1].id, 2u);
  // Both windows share this thread's queue, so the waits on `first` would also have delivered a
  // message posted to `second`.
  EXPECT_TRUE(second.got().empty());
}

TEST_F(url_downloader_test, destroying_mid_download_returns_promptly_and_posts_nothing) {
  // Declared before the server because the handler holds a reference to it.
  test_support::gate gate;
  test_support::http_test_server server([&](httplib::Server& s) {
    s.Get("/hold", [&](const httplib::Request&, httplib::Response& res) {
      test_support::answer_then_hold(res, 100000, 1000, gate);
    });
  });
  const std::string hold_url = server.url("/hold");

  test_window window;
  auto downloader = std::make_unique<url_downloader>();
  downloader->start({{hold_url, out("hold.bin"), 1}, {url("a.png"), out("a.png"), 2}}, window.hwnd());
  // Waits until the handler has been entered, so that the destruction below meets a running
  // download and not one still to begin.
  const bool held = test_support::wait_until([&] { return gate.entered.load(); });
  // Destroying on another thread lets the test time the destructor instead of hanging with it.
  auto destroyed = std::async(std::launch::async, [&] { downloader.reset(); });
  const bool prompt = destroyed.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Released before the assertions: a failed ASSERT returns at once, and the future from
  // std::async then blocks until the destructor ends.
  gate.release();
  ASSERT_TRUE(held);
  ASSERT_TRUE(prompt);
  // Delivers whatever was posted before the downloader went away; without it the empty record
  // would prove nothing.
  window.pump();
  EXPECT_TRUE(window.got().empty());
  EXPECT_FALSE(std::filesystem::exists(out("hold.bin")));
  EXPECT_FALSE(std::filesystem::exists(out("a.png")));
}

}  // namespace
