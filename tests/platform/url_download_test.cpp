// URL-to-file downloads against a real HTTP server on loopback.
#include "platform/url_download.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <vector>

#include "platform/code_page.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

using test_support::gate;
using test_server = test_support::http_test_server;

// Downloads from an HTTP server that each test starts for itself and judges every call by its
// return code together with what is left on disk. The target lies in a temporary folder that
// belongs to one test, so a listing of that folder shows stray files as well as the wanted one. A
// callback object notes the statuses in order and reads the target while the end is being
// reported, which tells a finished file from one completed only after the report. The failure
// tests put an old file at the target first where they want to prove that it survives.
struct progress_log : IBindStatusCallback {
  std::vector<ULONG> statuses;
  std::u16string end_text;
  std::string file_at_end;
  // Must be set before the download starts, because OnProgress reads this file while the call is
  // still running.
  std::string path;
  HRESULT OnProgress(ULONG, ULONG, ULONG status, const char16_t* text) override {
    statuses.push_back(status);
    if (status == BINDSTATUS_ENDDOWNLOADDATA) {
      end_text = text;
      file_at_end = test_support::read_file(path);
    }
    return 0;
  }
};

// Directory order is unspecified, so callers compare only with lists of one name or none.
std::vector<std::string> folder_entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  return names;
}

// The values run 0, 31, 62 and so on and repeat after 251 bytes, zero bytes included. A lost
// 4096-byte block would shift the pattern by 80 places, so the comparison would notice it.
std::string big_content() {
  std::string s;
  for (int i = 0; i < 200000; ++i) s += static_cast<char>(i * 31 % 251);
  return s;
}

class url_download_test : public ::testing::Test {
 protected:
  // The setting outlives the fixture object, which is why TearDown sets it again. With UTF-8 here,
  // the expected end text can be built with k_utf8.
  void SetUp() override { code_page::set_ansi(code_page::k_utf8); }
  void TearDown() override { code_page::set_ansi(0); }
  test_support::temp_dir dir_;
};

TEST_F(url_download_test, file_arrives_whole_and_end_is_reported_with_the_address) {
  const std::string content = big_content();
  // The handler holds content by reference, so content is declared before the server and destroyed
  // after it.
  test_server server([&](httplib::Server& s) {
    s.Get("/pic.png", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(content, "image/png");
    });
  });
  const std::string url = server.url("/pic.png");
  progress_log log;
  log.path = dir_.path() + "/pic.png";
  EXPECT_EQ(URLDownloadToFileA(nullptr, url.c_str(), log.path.c_str(), 0, &log), 0);
  EXPECT_EQ(test_support::read_file(log.path), content);
  // Begin, end and at least one status between them.
  ASSERT_GE(log.statuses.size(), 3u);
  EXPECT_EQ(log.statuses.front(), BINDSTATUS_BEGINDOWNLOADDATA);
  EXPECT_EQ(log.statuses.back(), BINDSTATUS_ENDDOWNLOADDATA);
  // The last entry is already known to be the end, so a count of one rules out an earlier one.
  EXPECT_EQ(std::count(log.statuses.begin(), log.statuses.end(), BINDSTATUS_ENDDOWNLOADDATA), 1);
  EXPECT_EQ(log.end_text, code_page::to_utf16(url, code_page::k_utf8));
  // The file is complete at its path when the end is reported.
  EXPECT_EQ(log.file_at_end, content);
  EXPECT_EQ(folder_entries(dir_.path()), std::vector<std::string>{"pic.png"});
}

TEST_F(url_download_test, empty_file_and_redirect_are_downloads_too) {
  test_server server([&](httplib::Server& s) {
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
    s.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/real"); });
    s.Get("/real", [](const httplib::Request&, httplib::Response& res) { res.set_content("real", "text/plain"); });
  });
  progress_log log;
  log.path = dir_.path() + "/empty";
  EXPECT_EQ(URLDownloadToFileA(nullptr, server.url("/empty").c_str(), log.path.c_str(), 0, &log), 0);
  // With no content to compare, only the existence of the file shows that an empty body was
  // stored.
  EXPECT_TRUE(fs::exists(log.path));
  EXPECT_EQ(log.statuses.back(), BINDSTATUS_ENDDOWNLOADDATA);

  const std::string moved = dir_.path() + "/moved";
  // A fresh log, so that the end text can only come from this download.
  progress_log log2;
  log2.path = moved;
  EXPECT_EQ(URLDownloadToFileA(nullptr, server.url("/moved").c_str(), moved.c_str(), 0, &log2), 0);
  EXPECT_EQ(test_support::read_file(moved), "real");
  // The end names the address that was asked for.
  EXPECT_EQ(log2.end_text, code_page::to_utf16(server.url("/moved"), code_page::k_utf8));
}

TEST_F(url_download_test, failures_leave_the_old_file_and_nothing_else) {
  test_server server([&](httplib::Server& s) {
    s.Get("/error", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("oops", "text/plain");
    });
    s.Get("/forbidden", [](const httplib::Request&, httplib::Response& res) {
      res.status = 403;
      res.set_content("no", "text/plain");
    });
  });
  struct row {
    std::string url;
    HRESULT expected;
  };
  // No handler is set for /missing, so the server answers 404, which has a code of its own, while
  // 500 and 403 share the general one. The last three rows are not http addresses.
  const row rows[] = {
      {server.url("/missing"), INET_E_RESOURCE_NOT_FOUND},
      {server.url("/error"), INET_E_DOWNLOAD_FAILURE},
      {server.url("/forbidden"), INET_E_DOWNLOAD_FAILURE},
      {"file:///etc/hostname", INET_E_INVALID_URL},
      {"ftp://127.0.0.1/x", INET_E_INVALID_URL},
      {"", INET_E_INVALID_URL},
  };
  const std::string path = dir_.path() + "/keep.txt";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    // Written anew for each row, so that a row that spoils the file does not make the later ones
    // fail too.
    test_support::write_file(path, "old");
    progress_log log;
    log.path = path;
    EXPECT_EQ(URLDownloadToFileA(nullptr, r.url.c_str(), path.c_str(), 0, &log), r.expected);
    EXPECT_EQ(test_support::read_file(path), "old");
    // An empty log passes as well: a call may fail before it reports anything.
    EXPECT_TRUE(log.statuses.empty() ||
                std::find(log.statuses.begin(), log.statuses.end(), BINDSTATUS_ENDDOWNLOADDATA) == log.statuses.end());
    EXPECT_EQ(folder_entries(dir_.path()), std::vector<std::string>{"keep.txt"});
  }
}

TEST_F(url_download_test, downloads_over_the_limit_fail_and_leave_nothing) {
  // 1 << 20 is 1048576 bytes, the size that the value "1" in the environment stands for.
  const std::size_t limit = 1 << 20;
  ::setenv("LUMO_DOWNLOAD_LIMIT_MB", "1", 1);
  test_server server([&](httplib::Server& s) {
    s.Get("/sized/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1].str()), 'x'), "application/octet-stream");
    });
    // No length and no end: only the limit stops it.
    s.Get("/endless", [](const httplib::Request&, httplib::Response& res) { test_support::answer_forever(res); });
  });
  const std::string path = dir_.path() + "/package.zip";
  // Exactly 1048576 bytes still pass; the rows below start at 1048577. The checks are EXPECT
  // throughout, since a failed ASSERT would return before unsetenv and leave the limit set for
  // later tests.
  EXPECT_EQ(URLDownloadToFileA(nullptr, server.url("/sized/" + std::to_string(limit)).c_str(), path.c_str(), 0,
                               nullptr),
            0);
  EXPECT_EQ(fs::file_size(path), limit);
  EXPECT_TRUE(last_download_failure().empty());

  const std::string rows[] = {"/sized/" + std::to_string(limit + 1), "/endless"};
  for (const auto& r : rows) {
    SCOPED_TRACE(r);
    test_support::write_file(path, "old");
    EXPECT_EQ(URLDownloadToFileA(nullptr, server.url(r).c_str(), path.c_str(), 0, nullptr), INET_E_DOWNLOAD_FAILURE);
    EXPECT_EQ(last_download_failure(), "larger than " + std::to_string(limit) + " bytes");
    EXPECT_EQ(test_support::read_file(path), "old");
    EXPECT_EQ(folder_entries(dir_.path()), std::vector<std::string>{"package.zip"});
  }
  ::unsetenv("LUMO_DOWNLOAD_LIMIT_MB");
}

TEST_F(url_download_test, refused_connection_and_unwritable_target_fail) {
  std::string closed_url;
  {
    // The server lives only in this block. Its address outlasts it, and then names a port on which
    // it no longer listens.
    test_server gone([](httplib::Server&) {});
    closed_url = gone.url("/x");
  }
  const std::string path = dir_.path() + "/x";
  // Failure codes are negative; which one comes back is left open here.
  EXPECT_LT(URLDownloadToFileA(nullptr, closed_url.c_str(), path.c_str(), 0, nullptr), 0);
  EXPECT_FALSE(fs::exists(path));

  test_server server([](httplib::Server& s) {
    s.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  });
  // A target that is a folder (an address ending in "/" gives one) cannot be written.
  EXPECT_LT(URLDownloadToFileA(nullptr, server.url("/x").c_str(), (dir_.path() + "/").c_str(), 0, nullptr), 0);
  EXPECT_LT(URLDownloadToFileA(nullptr, server.url("/x").c_str(), (dir_.path() + "/no/such/dir/x").c_str(), 0,
                               nullptr),
            0);
  // Also shows that the missing folders of the last target were not created.
  EXPECT_TRUE(folder_entries(dir_.path()).empty());
}

TEST_F(url_download_test, cancel_ends_a_stalled_download_promptly) {
  // Declared before the server, whose handler refers to it.
  gate g;
  test_server server([&](httplib::Server& s) {
    s.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
      test_support::answer_then_hold(res, 100000, 1000, g);
    });
  });
  download_cancel cancel;
  const std::string path = dir_.path() + "/slow.bin";
  test_support::write_file(path, "old");
  std::string url = server.url("/slow");
  // The call blocks until the download ends, so it needs a thread of its own to be cancelled from
  // this one.
  auto result = std::async(std::launch::async, [&] {
    return URLDownloadToFileA(nullptr, url.c_str(), path.c_str(), 0, nullptr, &cancel);
  });
  // Kept in a variable and asserted only after cancel and release. Returning here would make the
  // future's destructor wait for a download that nobody had ended.
  const bool held = test_support::wait_until([&] { return g.entered.load(); });
  cancel.cancel();
  // The gate is still closed at this point, so an end within the 20 seconds comes from the cancel
  // and not from the server finishing its answer.
  const bool ended = result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  g.release();
  ASSERT_TRUE(held);
  ASSERT_TRUE(ended);
  EXPECT_EQ(result.get(), INET_E_TERMINATED_BIND);
  EXPECT_EQ(test_support::read_file(path), "old");
  EXPECT_EQ(folder_entries(dir_.path()), std::vector<std::string>{"slow.bin"});
}

TEST_F(url_download_test, cancelled_before_start_does_nothing) {
  download_cancel cancel;
  cancel.cancel();
  const std::string path = dir_.path() + "/x";
  // The cancel has to win over whatever connecting to this address would give.
  EXPECT_EQ(URLDownloadToFileA(nullptr, "http://127.0.0.1:1/x", path.c_str(), 0, nullptr, &cancel),
            INET_E_TERMINATED_BIND);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(DeleteUrlCacheEntryA("http://127.0.0.1:1/x"));
}

}  // namespace
