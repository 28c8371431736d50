// The update window under the offscreen platform: pages, pictures served on
// loopback, real packages installed into a temporary installation, dialogs.
#include "updater/ui_updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QTimer>

#include <filesystem>
#include <map>
#include <system_error>

#include "common/UtilsEx.h"
#include "common/file_md5.h"
#include "platform/toolkit/UIlib.h"
#include "platform/toolkit/control_widget.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/qt_test_main.h"
#include "tests/support/test_support.h"
#include "tests/updater/program_copy.h"
#include "tests/updater/zip_builder.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::temp_dir;
using test_support::write_file;

// Handles the Qt events now pending, for about 20 ms at most. No event loop runs between the steps
// of a test, so timers, queued calls and repaints move on only while something calls this.
void pump() { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); }
// Waits on this thread with pump as the idle step, so the window under test keeps working while
// `done` is polled. A plain sleep here would hold up the very events that the condition depends
// on.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  return test_support::wait_until(done, limit, pump);
}

// Encodes a 16 by 16 picture in memory. The bytes are both served and later compared with the file
// on disk, so they are made once per colour and kept.
std::string png_bytes(QColor colour) {
  QImage image(16, 16, QImage::Format_ARGB32);
  image.fill(colour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}

// A temporary APPDATA and installation, and the update window over them.
class updater_fixture : public ::testing::Test {
 protected:
  // Lays out an installation older than any package in these tests. No package names
  // user-notes.txt, so its text shows that files outside a package survive an update.
  void SetUp() override {
    install_ = install_dir_.path() + "/install";
    fs::create_directories(install_ + "/skin");
    write_file(install_ + "/skin/ui_login.xml", "old skin");
    write_file(install_ + "/user-notes.txt", "kept");
    write_file(install_ + "/updater", "old updater");
    ::chmod((install_ + "/updater").c_str(), 0755);
    // The window works this folder out by itself from APPDATA; package_path() in the first test is
    // checked against it.
    update_folder_ = appdata_.path() + "/lumo/Student/update";
    fs::create_directories(update_folder_ + "/Ad");
  }
  // Sends WM_CLOSE again at each poll, because a close is refused while an unpack runs and a
  // single message could be lost. A test that never called open() has a null handle, and the wait
  // ends at once.
  void TearDown() override {
    // A test that left the window open closes it; an unpack still running is awaited first.
    wait_for([&] {
      // window_ is touched only while its handle is still a window; after the close the pointer
      // must not be used.
      if (IsWindow(hwnd_)) window_->SendMessage(WM_CLOSE, 0, 0);
      return !IsWindow(hwnd_);
    });
  }

  // Creates, shows and fills the window. Set window_hook_ before calling this, as it is handed
  // over here. An ASSERT that fails in here leaves only this function, and the calling test runs
  // on.
  void open(const std::string& record) {
    window_ = new ui_updater(install_);
    // Reads space_ at the moment of the query, not now, so a test may change it until it clicks
    // the update button.
    window_->set_disk_space_query([this](const std::string&) { return space_; });
    if (window_hook_) window_->set_thread_start_hook(window_hook_);
    hwnd_ = window_->Create(nullptr, u"ui_update", UI_WNDSTYLE_DIALOG, WS_EX_WINDOWEDGE);
    ASSERT_NE(hwnd_, nullptr) << window_->last_error();
    window_->CenterWindow();
    window_->ShowWindow(true);
    ASSERT_TRUE(window_->set_update_info(record));
  }

  template <typename T = CControlUI>
  T* control(const std::u16string& name) {
    // Looks the control up anew at each call, so nothing is kept from a window that an earlier
    // table row has closed.
    return window_->GetPaintManager().FindControlAs<T>(name);
  }
  // Activates the control directly, without mouse events or coordinates. If activation opens a
  // modal dialog, this returns only after the dialog has ended, so the dialog's answer must be
  // arranged beforehand.
  void click(const std::u16string& name) {
    CControlUI* c = control(name);
    ASSERT_NE(c, nullptr);
    c->Activate();
  }
  // The tests meet page 0 on opening, page 2 after a successful update and page 3 after a failed
  // one.
  int page() { return control<CTabLayoutUI>(u"tlSwitch")->GetCurSel(); }
  bool closed() { return !IsWindow(hwnd_); }

  // A package in the update folder and the record that names it.
  enum class checksum { as_is, upper_case, empty };
  // Writes the package first and then takes its digest, so by default the record fits the file.
  // The digest stays in the record when a test later removes or renames the package. The address
  // ends in the same file name as the local package, which is how the two belong together.
  std::string package_record(const std::vector<test_support::zip_item>& items, checksum form = checksum::as_is) {
    std::string package = update_folder_ + "/student-6.zip";
    EXPECT_TRUE(test_support::write_zip(package, items));
    std::string digest = form == checksum::empty ? "" : file_md5(utf8_to_wide(package));
    if (form == checksum::upper_case) {
      // The cast to unsigned char is needed because toupper is undefined for negative char values.
      for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return R"({"statusCode":200,"data":{"versionname":"2.6.0","checksum":")" + digest +
           R"(","downloadurl":"http://127.0.0.1:9/pkg/student-6.zip"}})";
  }

  // A snapshot of the whole tree: relative path to content, with "<folder>" for a folder.
  // Comparing two of them finds added, lost and changed files at once, but not changed
  // permissions.
  std::map<std::string, std::string> installation() {
    std::map<std::string, std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(install_)) {
      files[fs::relative(item.path(), install_).string()] = item.is_directory() ? "<folder>" : read_file(item.path());
    }
    return files;
  }

  test_support::temp_appdata appdata_;
  temp_dir install_dir_;
  std::string install_;
  std::string update_folder_;
  // Ample space by default, in the order available, total, free: 4294967296, 1099511627776 and
  // 8589934592 bytes, the figures the success test looks for in the log. The int64_t is needed
  // because shifting a 32-bit int this far is undefined.
  std::optional<installer::disk_space> space_ = installer::disk_space{int64_t{1} << 32, int64_t{1} << 40, int64_t{1} << 33};
  // Empty in most tests, and then not installed at all; a test that sets it can make the start of
  // the worker thread fail.
  ui_updater::thread_start_hook window_hook_;
  // Not deleted by the fixture. Whether the window still exists is asked of hwnd_, never of this
  // pointer.
  ui_updater* window_ = nullptr;
  HWND hwnd_ = nullptr;
};

// Clicks the control `name` in the modal dialog that is open, once it is.
void click_in_dialog_when_shown(const std::u16string& name, bool* clicked) {
  QTimer::singleShot(10, [name, clicked] {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      // Only modal windows count. The update window has a btnClose of its own, and without this
      // test that one could be pressed instead of the dialog's.
      if (!top->isVisible() || !top->isModal()) continue;
      for (auto* w : top->findChildren<control_widget*>()) {
        // A widget may have no owner, so that is tested before its name is read.
        if (w->owner && w->owner->GetName() == name && w->isVisible()) {
          *clicked = true;
          // The flag is set before this call, as activation can close the dialog. The return
          // follows at once because the widget lists being walked may be out of date afterwards.
          w->owner->Activate();
          return;
        }
      }
    }
    // Reached only when no dialog held the control; a hit has returned above.
    click_in_dialog_when_shown(name, clicked);
  });
}

}  // namespace

TEST_F(updater_fixture, a_record_without_data_opens_with_empty_values) {
  open(R"({"statusCode":200})");
  EXPECT_EQ(window_->GetWindowText(), u"应用升级");
  EXPECT_EQ(control<CLabelUI>(u"lbVersion")->GetText(), u"()");
  EXPECT_TRUE(window_->picture_urls().empty());
  EXPECT_EQ(window_->expected_checksum(), "");
  // Without a download address there is no file name, so the path is just the folder and its
  // slash.
  EXPECT_EQ(window_->package_path(), update_folder_ + "/");
  EXPECT_EQ(control<CTabLayoutUI>(u"tlSwitchAd")->GetCount(), 0);
  EXPECT_EQ(page(), 0);
  EXPECT_TRUE(control(u"hAdLayout")->IsVisible());

  // Odd shapes read as empty, never crash.
  EXPECT_TRUE(window_->set_update_info(R"({"data":{"discription":[{"pic":7},"x",{"pic":"http://127.0.0.1:9/a.png"}],
                                          "versionname":3,"checksum":["x"]}})"));
  // Entries that are not usable keep their place as empty strings: the number 7 and the bare "x"
  // give "", and the real address stays at index 2. Page buttons are numbered by this index.
  EXPECT_EQ(window_->picture_urls(), (std::vector<std::string>{"", "", "http://127.0.0.1:9/a.png"}));
  EXPECT_EQ(control<CLabelUI>(u"lbVersion")->GetText(), u"()");
  // Only text that is not JSON at all is refused; wrong types inside valid JSON are not.
  EXPECT_FALSE(window_->set_update_info("not json"));
}

TEST_F(updater_fixture, pictures_arrive_as_pages_and_rotate) {
  const std::string red = png_bytes(Qt::red), blue = png_bytes(Qt::blue);
  test_support::http_test_server server([&](httplib::Server& s) {
    s.Get("/pics/red.png", [&](const httplib::Request&, httplib::Response& res) { res.set_content(red, "image/png"); });
    s.Get("/pics/blue.png", [&](const httplib::Request&, httplib::Response& res) { res.set_content(blue, "image/png"); });
  });
  // Capturing starts before the window opens, so no line of the first download can be missed.
  test_support::log_capture log;
  const std::string red_url = server.url("/pics/red.png"), blue_url = server.url("/pics/blue.png");
  const std::string missing_url = server.url("/pics/missing.png");
  // The missing picture stands in the middle on purpose: three addresses but two pages, so an
  // index into one list is not an index into the other.
  open(R"({"data":{"versionname":"2.6.0","discription":[{"pic":")" + red_url + R"("},{"pic":")" + missing_url +
       R"("},{"pic":")" + blue_url + R"("}]}})");
  CTabLayoutUI* strip = control<CTabLayoutUI>(u"tlSwitchAd");
  // Both conditions are needed: the page count alone does not show that the blue picture's log
  // line has been written.
  ASSERT_TRUE(wait_for([&] { return strip->GetCount() == 2 && log.has_line("文件下载成功" + blue_url); }));
  EXPECT_EQ(read_file(update_folder_ + "/Ad/red.png"), red);
  EXPECT_EQ(read_file(update_folder_ + "/Ad/blue.png"), blue);
  EXPECT_TRUE(log.has_line("文件下载成功" + red_url));
  EXPECT_TRUE(log.has_line("下载描述文件"));
  EXPECT_EQ(control<CLabelUI>(u"lbVersion")->GetText(), u"(2.6.0)");

  // Returns every selected index, not just the first, so two buttons selected together would fail
  // the comparison.
  auto selected_buttons = [&] {
    std::vector<int> on;
    for (int i = 0; i < 3; ++i) {
      if (control<COptionUI>(utf8_to_wide("btnOption" + std::to_string(i)))->IsSelected()) on.push_back(i);
    }
    return on;
  };
  EXPECT_EQ(strip->GetCurSel(), 0);
  EXPECT_EQ(selected_buttons(), std::vector<int>{0});

  // One button per address, whether or not its picture arrived.
  for (int i = 0; i < 3; ++i) {
    auto* button = control<COptionUI>(utf8_to_wide("btnOption" + std::to_string(i)));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->GetFixedWidth(), 8);
    EXPECT_EQ(button->GetTag(), static_cast<std::uintptr_t>(i));
  }
  click(u"btnOption1");
  // Address 1 is the missing picture, but the strip holds two pages, so index 1 is still a page
  // that can be shown.
  EXPECT_EQ(strip->GetCurSel(), 1);
  // Polled because the button's state may settle only after further events have been handled.
  EXPECT_TRUE(wait_for([&] { return selected_buttons() == std::vector<int>{1}; }));
  // The third page does not exist: the strip and its button stay.
  click(u"btnOption2");
  EXPECT_EQ(strip->GetCurSel(), 1);
  EXPECT_TRUE(wait_for([&] { return selected_buttons() == std::vector<int>{1}; }));

  // Ticks count addresses: 0, 1, then index 2 has no page, then 0 again.
  std::vector<int> shown;
  // The tick counter is independent of the clicks above: it starts at 0 although page 1 is
  // showing. With three addresses the fourth tick wraps round to 0, and the third leaves page 1 in
  // place.
  for (int tick = 0; tick < 4; ++tick) {
    // The message is sent by hand, so the sequence does not depend on real time.
    window_->SendMessage(WM_TIMER, 0, 0);
    shown.push_back(strip->GetCurSel());
  }
  EXPECT_EQ(shown, (std::vector<int>{0, 1, 1, 0}));
  EXPECT_EQ(selected_buttons(), std::vector<int>{0});
}

TEST_F(updater_fixture, a_correct_package_installs_shows_progress_and_closes_after_3_s) {
  // The client runs from the very file the package replaces. Linux does not let a running
  // program's file be opened for writing, so this covers an update over a client in use.
  test_support::program_copy client(install_ + "/student");
  test_support::log_capture log;
  open(package_record({{"student", "new client", 0755},
                       {"skin/", ""},
                       {"skin/ui_login.xml", "new skin"},
                       {"updater", "new updater", 0755}}));
  click(u"btnUpdate");
  // The unpack runs: closing is refused until it has ended.
  window_->SendMessage(WM_CLOSE, 0, 0);
  EXPECT_FALSE(closed());
  // A killed child stays a zombie until its parent waits for it; ended() does that waiting, so it
  // has to be called repeatedly until it reports true.
  EXPECT_TRUE(client.ended() || wait_for([&] { return client.ended(); }));
  ASSERT_TRUE(wait_for([&] { return page() == 2; }));
  // Taken when the test notices the page, which is slightly after it appeared. The lower limit
  // below is therefore 2900 ms and not the full 3000.
  auto shown_at = std::chrono::steady_clock::now();
  EXPECT_EQ(control<CLabelUI>(u"lbProcess")->GetText(), u"(100.0%)");
  EXPECT_EQ(control<CProgressUI>(u"progressDownload")->GetValue(), 100);
  for (const char16_t* name : {u"lbTitle", u"lbVersion", u"btnMin", u"btnClose", u"hAdLayout"}) {
    SCOPED_TRACE(wide_to_utf8(name));
    EXPECT_FALSE(control(name)->IsVisible());
  }
  // The full map is compared, so a leftover temporary file in the installation would fail here as
  // well as a missing one.
  EXPECT_EQ(installation(), (std::map<std::string, std::string>{{"student", "new client"},
                                                                 {"skin", "<folder>"},
                                                                 {"skin/ui_login.xml", "new skin"},
                                                                 {"updater", "new updater"},
                                                                 {"user-notes.txt", "kept"}}));
  for (const char* line : {"btnUpdate", "Unzip", "解压成功"}) EXPECT_TRUE(log.has_line(line)) << line;
  // The figures come from space_. The "/r/n" is literal text with forward slashes, not a line
  // break.
  EXPECT_TRUE(log.has_line_starting("Av=4294967296,Total=1099511627776,Free=8589934592/r/n"));
  EXPECT_TRUE(log.has_line("更新包目录 :" + update_folder_ + "/student-6.zip"));
  EXPECT_TRUE(log.has_line("解压进程 :源文件" + update_folder_ + "/student-6.zip" + "目标文件 " + install_));

  // Nothing is clicked: the success page has to close the window by itself.
  ASSERT_TRUE(wait_for([&] { return closed(); }, std::chrono::seconds(20)));
  EXPECT_GE(std::chrono::steady_clock::now() - shown_at, std::chrono::milliseconds(2900));
}

TEST_F(updater_fixture, a_package_that_does_not_verify_or_unpack_gives_the_failure_page_with_its_reason) {
  using checksum = updater_fixture::checksum;
  struct row {
    const char* what;
    checksum form;
    // The package is deleted after its digest has gone into the record, so only the file is
    // missing.
    bool remove_package;
    std::vector<test_support::zip_item> extra;  // entries beside skin/ui_login.xml
    const char16_t* reason;
    bool verified;  // the digest matched, so the client was ended and the unpack ran
    const char* logged = nullptr;  // the start of the line saying why, when the row checks it
  };
  // Rows with verified false must stop before the client is touched. The others end the client and
  // start unpacking, yet must leave the installation as it was. The upper-case row shows that the
  // digest comparison heeds case.
  const row rows[] = {
      {"upper-case checksum", checksum::upper_case, false, {}, u"更新包校验失败", false},
      {"missing package with the recorded checksum", checksum::as_is, true, {}, u"更新包校验失败", false},
      // The digest of a missing file is empty too: empty never matches empty.
      {"missing package with an empty checksum", checksum::empty, true, {}, u"更新包校验失败", false},
      {"name climbing out of the installation", checksum::as_is, false, {{"../../evil.txt", "x"}},
       u"更新包含有不允许的文件", true},
      {"a client that would not be runnable", checksum::as_is, false, {{"student/", ""}}, u"更新包含有不允许的文件",
       true},
      {"damaged entry", checksum::as_is, false, {{"lib.so", "bad", 0, 0x5A8B6C2A, false, true}}, u"更新包已损坏", true,
       "解压失败 Error, entry 'lib.so' unpacks to 3 bytes with CRC-32 "},
      {"bzip2 entry", checksum::as_is, false, {{"lib.so", "BZh9", 0, 0x5A8B6C2A, false, false, false, true}},
       u"更新包已损坏", true, "解压失败 Error, entry 'lib.so' uses compression method 12 (bzip2)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    test_support::program_copy client(install_ + "/student");
    // Taken after the client has been copied in, so the snapshot includes its file.
    const auto before = installation();
    test_support::log_capture log;
    std::vector<test_support::zip_item> items = {{"skin/ui_login.xml", "new skin"}};
    items.insert(items.end(), r.extra.begin(), r.extra.end());
    open(package_record(items, r.form));
    if (r.remove_package) fs::remove(update_folder_ + "/student-6.zip");
    click(u"btnUpdate");
    ASSERT_TRUE(wait_for([&] { return page() == 3; }));
    EXPECT_EQ(control<CLabelUI>(u"lbReason")->GetText(), r.reason);
    EXPECT_TRUE(control(u"btnRetry")->IsVisible());
    // The two log lines exclude each other: a row either fails the check or fails the unpack, and
    // `verified` says which.
    EXPECT_EQ(log.has_line("校验失败，解压中断"), !r.verified);
    EXPECT_EQ(log.has_line_starting("解压失败"), r.verified);
    if (r.logged) {
      EXPECT_TRUE(log.has_line_starting(r.logged)) << r.logged;
    }
    if (r.verified) {
      EXPECT_TRUE(wait_for([&] { return client.ended(); }));
    } else {
      // The check does not block, so it can ask about a client that is still running.
      EXPECT_FALSE(client.ended());
    }
    // Every package also carries a good new skin/ui_login.xml. An unchanged tree therefore shows
    // that the good entries beside a bad one were not left behind either.
    EXPECT_EQ(installation(), before);
    EXPECT_FALSE(fs::exists(install_dir_.path() + "/evil.txt"));
    for (const char16_t* name : {u"lbTitle", u"lbVersion", u"hAdLayout"}) EXPECT_FALSE(control(name)->IsVisible());
    EXPECT_TRUE(control(u"btnClose")->IsVisible());
    // The pupil closes the window after confirming.
    bool clicked = false;
    // Armed before the click, because click() does not return until the dialog has been answered.
    click_in_dialog_when_shown(u"btnOK", &clicked);
    click(u"btnClose");
    ASSERT_TRUE(wait_for([&] { return closed(); }));
    EXPECT_TRUE(clicked);
    // The next row then copies in a fresh client. Linux allows the file of a running program to be
    // unlinked, which matters in the unverified rows, where the client lives until the end of this
    // iteration.
    fs::remove(install_ + "/student");
  }
}

TEST_F(updater_fixture, retry_after_a_failure_installs_once_the_package_is_there) {
  test_support::program_copy client(install_ + "/student");
  open(package_record({{"student", "new client", 0755}, {"skin/ui_login.xml", "new skin"}}));
  const std::string package = update_folder_ + "/student-6.zip";
  // Renaming keeps the bytes, so the digest in the record fits again once the file is back. Retry
  // needs no new record.
  fs::rename(package, package + ".away");
  click(u"btnUpdate");
  ASSERT_TRUE(wait_for([&] { return page() == 3; }));
  EXPECT_FALSE(client.ended());
  fs::rename(package + ".away", package);
  click(u"btnRetry");
  ASSERT_TRUE(wait_for([&] { return page() == 2; }));
  EXPECT_TRUE(client.ended() || wait_for([&] { return client.ended(); }));
  EXPECT_EQ(read_file(install_ + "/student"), "new client");
  EXPECT_EQ(read_file(install_ + "/skin/ui_login.xml"), "new skin");
}

TEST_F(updater_fixture, a_thread_that_cannot_start_is_a_failed_update) {
  test_support::program_copy client(install_ + "/student");
  const auto before = installation();
  // The same kind of exception std::thread throws when the system has no thread to give. It must
  // be set before open(), which passes it to the window.
  window_hook_ = [] { throw std::system_error(EAGAIN, std::generic_category(), "thread"); };
  open(package_record({{"student", "new client", 0755}}));
  click(u"btnUpdate");
  // Checked without waiting: the failure has to be handled within the click itself, as no thread
  // is there to report it later.
  EXPECT_EQ(page(), 3);
  EXPECT_EQ(control<CLabelUI>(u"lbReason")->GetText(), u"无法启动更新");
  EXPECT_FALSE(client.ended());
  EXPECT_EQ(installation(), before);
  // Nothing runs: the window closes at once after confirming.
  bool clicked = false;
  click_in_dialog_when_shown(u"btnOK", &clicked);
  click(u"btnClose");
  ASSERT_TRUE(wait_for([&] { return closed(); }));
}

TEST_F(updater_fixture, the_success_page_starts_the_new_client) {
  const std::string started = install_dir_.path() + "/started";
  // The new client is a script that writes its own path, `$0`, outside the installation. Its entry
  // gives no mode, unlike the 0755 of the other tests, and the installed file must run all the
  // same.
  open(package_record({{"student", "#!/bin/sh\necho \"$0\" > '" + started + "'\n"}}));
  click(u"btnUpdate");
  ASSERT_TRUE(wait_for([&] { return page() == 2; }));
  EXPECT_TRUE(control(u"btnStart")->IsVisible());
  click(u"btnStart");
  ASSERT_TRUE(wait_for([&] { return closed(); }));
  // Polled because the script is a separate process and may write after the window has gone. The
  // line break comes from echo.
  EXPECT_TRUE(wait_for([&] { return read_file(started) == install_ + "/student\n"; }));
}

TEST_F(updater_fixture, too_little_space_shows_the_message_and_ends) {
  struct row {
    const char* what;
    std::optional<installer::disk_space> space;
    const char* log_line;
  };
  // 50 MiB is 52428800 bytes, so the first row is one byte short. In the second, 60 MiB is
  // 62914560 and leaves 10 MiB above that margin, less than the 20 MiB data.bin needs. An unknown
  // amount of space counts as too little.
  const row rows[] = {
      {"one byte under 50 MiB", installer::disk_space{52428799, 1 << 30, 52428799}, "Av=52428799"},
      {"room for the margin but not the package", installer::disk_space{60 << 20, 1 << 30, 60 << 20}, "Av=62914560"},
      {"query failed", std::nullopt, "磁盘空间查询失败 "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    test_support::log_capture log;
    space_ = r.space;
    // 20 MiB unpacked, a few kilobytes packed.
    open(package_record({{"student", "new"}, {"data.bin", std::string(20 << 20, '\0')}}));
    bool clicked = false;
    click_in_dialog_when_shown(u"btnClose", &clicked);
    click(u"btnUpdate");
    ASSERT_TRUE(wait_for([&] { return closed(); }));
    EXPECT_TRUE(clicked);
    EXPECT_TRUE(log.has_line_starting(r.log_line));
    // The refusal comes before any unpacking starts, so the old skin is still there as well.
    EXPECT_FALSE(log.has_line("Unzip"));
    EXPECT_EQ(read_file(install_ + "/skin/ui_login.xml"), "old skin");
  }
}

TEST_F(updater_fixture, closing_asks_first) {
  open(R"({"data":{}})");
  for (const char16_t* answer : {u"btnCancel", u"btnClose"}) {
    SCOPED_TRACE(wide_to_utf8(answer));
    bool clicked = false;
    click_in_dialog_when_shown(answer, &clicked);
    click(u"btnClose");
    // Can be checked straight away, since click() returns only after the dialog has ended.
    EXPECT_TRUE(clicked);
    // Gives a close that was merely queued the chance to run before the window is checked.
    pump();
    EXPECT_FALSE(closed());
  }
  bool clicked = false;
  click_in_dialog_when_shown(u"btnOK", &clicked);
  click(u"btnClose");
  ASSERT_TRUE(wait_for([&] { return closed(); }));
}

TEST_F(updater_fixture, the_web_button_opens_the_maker_site_and_closes) {
  // A stand-in for the desktop's opener that records what it was asked to open.
  temp_dir bin;
  const std::string opened = bin.path() + "/opened";
  write_file(bin.path() + "/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened + "'\n");
  ::chmod((bin.path() + "/xdg-open").c_str(), 0755);
  // Copied into a string before setenv, which may invalidate the pointer getenv returned.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.path() + ":" + old_path).c_str(), 1);
  ::setenv("LUMO_MAKER_SITE", "http://127.0.0.1:9/maker", 1);
  open(R"({"data":{}})");
  click(u"btnWeb");
  ASSERT_TRUE(wait_for([&] { return closed(); }));
  // The opener runs as its own process, so its file may appear only after the window has closed.
  // printf adds no line break, hence the exact comparison.
  EXPECT_TRUE(wait_for([&] { return read_file(opened) == "http://127.0.0.1:9/maker"; }));
  ::setenv("PATH", old_path.c_str(), 1);
  ::unsetenv("LUMO_MAKER_SITE");
}

// The stock gtest main would not provide the QApplication that widgets need.
int main(int argc, char** argv) { return test_support::run_toolkit_tests(argc, argv); }
