// The login window against the simulator's web service, under the offscreen platform.
#include "student/ui/ui_login.h"

#include <gtest/gtest.h>
#include <glog/logging.h>

#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QDir>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "common/Configure.h"
#include "common/UtilsEx.h"
#include "common/file_md5.h"
#include "common/iHttpRequest.h"
#include "common/logging.h"
#include "student/global_data.h"
#include "student/startup_values.h"
#include "student/ui/text_measure.h"
#include "tests/support/http_test_server.h"
#include "tests/support/message_probe.h"
#include "tests/support/qt_test_main.h"
#include "tests/support/test_support.h"
#include "tools/classroom_sim/scenario.h"
#include "tools/classroom_sim/web_service.h"

namespace {

using test_support::wait_until;

// The first account signs in normally. The other two carry a "login" answer of their own, which
// the service gives even though the password is right. A phone number that is not listed here is
// answered with status 4, which the tests use for the unknown user.
const char* k_scenario = R"({
  "accounts": [
    {"phoneNo": "13800000000", "password": "123456",
     "profile": {"uid": 1024, "phoneNo": "13800000000", "nickName": "小明", "avatar": ""}},
    {"phoneNo": "13900000001", "password": "123456",
     "login": {"statusCode": 1, "msg": "密码错误次数过多，请1小时后在试"}},
    {"phoneNo": "13900000002", "password": "123456",
     "login": {"statusCode": 7, "msg": "账号已停用，请联系老师"}}
  ],
  "lessons": []
})";

// Written out and not computed with password_digest, so a change in how digests are made fails the
// tests that compare with it.
const std::string k_digest_123456 = "e10adc3949ba59abbe56e057f20f883e";
// The skin's height; the error line adds 20.
constexpr int k_base_height = 420;

// Set by main before any test runs; the first test reads every log file in it.
std::string g_log_folder;

// Handles waiting events for at most about 20 ms, so a caller that loops gets to check its
// condition regularly.
void pump() { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); }

// The window lives in this thread, so events have to be processed between the checks; merely
// sleeping would keep the answer from ever being shown. Gives false after 30 seconds.
bool wait_for(const std::function<bool()>& done) { return wait_until(done, std::chrono::seconds(30), pump); }

classroom_sim::scenario make_scenario() {
  std::string error;
  auto s = classroom_sim::parse_scenario(k_scenario, ".", &error);
  EXPECT_TRUE(s) << error;
  // A scenario that cannot be parsed has already failed the test above; the empty one only lets
  // the caller go on without a crash.
  return s.value_or(classroom_sim::scenario{});
}

// An open login window and its controls; closes the window at the end.
class login_window {
 public:
  login_window() {
    // Held by a plain pointer that nothing here deletes. Whether the window still exists is always
    // asked through the handle.
    window_ = new ui_login;
    hwnd_ = window_->Create(nullptr, u"ui_login", UI_WNDSTYLE_DIALOG, 0);
    EXPECT_NE(hwnd_, nullptr) << window_->last_error();
    window_->CenterWindow();
    window_->ShowWindow();
  }
  ~login_window() {
    // A test may have closed the window itself, so window_ is used only if the handle still names
    // a window. Waiting for the handle to go keeps this window from overlapping the one the next
    // table row opens.
    if (IsWindow(hwnd_)) {
      window_->Close(0);
      wait_for([&] { return !IsWindow(hwnd_); });
    }
  }

  // Looks a control up by its skin name and type. A wrong name or type fails the test with that
  // name in the message and gives null.
  template <class T = CControlUI>
  T* get(const std::u16string& name) {
    auto* c = window_->GetPaintManager().FindControlAs<T>(name);
    EXPECT_NE(c, nullptr) << QString::fromStdU16String(name).toStdString();
    return c;
  }
  // The editing is done by a QLineEdit inside the control's own widget, so keys, cursor and
  // selection have to be addressed to that child.
  QLineEdit* line(const std::u16string& name) { return get(name)->widget()->findChild<QLineEdit*>(); }

  // Types as the pupil would: every character is an edit.
  void type(const std::u16string& box, const char* ascii) { QTest::keyClicks(line(box), ascii); }
  void backspace(const std::u16string& box) { QTest::keyClick(line(box), Qt::Key_Backspace); }
  // A click on btnLogin also waits for the service's answer to be shown.
  void click(const std::u16string& name) {
    QTest::mouseClick(get(name)->widget(), Qt::LeftButton);
    if (name == u"btnLogin") {
      // Each caller expects a refused sign-in, so the window is still there to be asked. A
      // successful one closes the window and is tested through ShowModal instead. A click on a
      // disabled button starts nothing, and the wait ends at once.
      EXPECT_TRUE(wait_for([&] { return !window_->signing_in(); }));
    }
  }

  int height() const {
    RECT r{};
    GetWindowRect(hwnd_, &r);
    return r.height();
  }
  std::u16string image(const std::u16string& edit) { return get<CEditUI>(edit)->GetNormalImage(); }
  bool login_enabled() { return get(u"btnLogin")->IsEnabled(); }
  bool error_shown() { return get(u"errTipLayout")->IsVisible(); }
  std::u16string error_text() { return get(u"errTip")->GetText(); }

  ui_login* window() const { return window_; }
  HWND hwnd() const { return hwnd_; }

 private:
  // Usable only while IsWindow(hwnd_) holds.
  ui_login* window_;
  HWND hwnd_;
};

// Gives each test a simulator of its own and an empty session. Configure and global_data are
// single objects for the whole program, so without the clearing in SetUp one test's sign-in would
// show up in the next.
class ui_login_test : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<classroom_sim::web_service>(make_scenario());
    // Port 0 lets the system pick a free one; the real number is read back with port() below.
    ASSERT_TRUE(sim_->start("127.0.0.1", 0));
    point_at("127.0.0.1", sim_->port());
    Configure::instance()->set_login(false, u"", u"");
    global_data::instance()->user = user_info{};
    global_data::instance()->account_phone.clear();
    global_data::instance()->account_password.clear();
  }

  void TearDown() override {
    // Drop the kept-alive connection so the simulator stops at once.
    std::lock_guard<std::mutex> lock(web_service_lock());
    // This has to happen here, since sim_ is destroyed only after TearDown. The client is one
    // object for the whole process, so it is redirected with its lock held.
    web_service_client().connect("127.0.0.1", 1);
  }

  // The host goes through startup_values and the port through the environment. The tests call this
  // before they open the window whose sign-in should use the new address.
  void point_at(const std::string& host, int port) {
    startup_values::set_web_service_host(host);
    ::setenv("LUMO_WEB_PORT", std::to_string(port).c_str(), 1);
  }

  int message_width(const char* utf8) {
    // Repeats the sizing of the error label: bold 14 point, with the fraction cut off, so that a
    // width of 92.7 becomes 92. The cast must stay for the comparisons with GetFixedWidth to be
    // exact.
    return static_cast<int>(measure_text_width(make_text_font(14), utf8_to_ansi(utf8)));
  }

  std::unique_ptr<classroom_sim::web_service> sim_;
};

}  // namespace

// Drives ui_login directly and not through login_window, because the sign-in succeeds: the window
// ends itself, and the result is the code ShowModal returns.
TEST_F(ui_login_test, sign_in_closes_with_1_and_fills_the_session_and_the_configuration) {
  auto* w = new ui_login;
  HWND hwnd = w->Create(nullptr, u"ui_login", UI_WNDSTYLE_DIALOG, 0);
  ASSERT_NE(hwnd, nullptr) << w->last_error();
  EXPECT_EQ(startup_values::notification_window(), hwnd);
  EXPECT_EQ(w->GetWindowText(), u"登录");
  auto& pm = w->GetPaintManager();
  w->CenterWindow();
  // ShowModal does not return until the window closes, so the pupil's actions are queued
  // beforehand and run inside its loop.
  QTimer::singleShot(0, [&pm] {
    QTest::keyClicks(pm.FindControl(u"account")->widget()->findChild<QLineEdit*>(), "13800000000");
    QTest::keyClicks(pm.FindControl(u"password")->widget()->findChild<QLineEdit*>(), "123456");
    // SetUp switched remembering off, so this one click turns it on; the checks of the saved
    // configuration depend on that.
    QTest::mouseClick(pm.FindControl(u"remember")->widget(), Qt::LeftButton);
    QTest::mouseClick(pm.FindControl(u"btnLogin")->widget(), Qt::LeftButton);
  });
  EXPECT_EQ(w->ShowModal(), 1u);
  EXPECT_FALSE(IsWindow(hwnd));

  auto* data = global_data::instance();
  // The service sends the uid as the number 1024; the session holds it as text.
  EXPECT_EQ(data->user.uid, "1024");
  EXPECT_EQ(data->user.nickName, utf8_to_ansi("小明"));
  EXPECT_EQ(data->account_phone, "13800000000");
  // The session keeps the digest, not the typed password, and the request below carries the same
  // digest.
  EXPECT_EQ(data->account_password, k_digest_123456);
  auto requests = sim_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find(k_digest_123456), std::string::npos);

  // A new object and not the shared instance, so these values must have come from the saved file
  // and not from memory.
  Configure fresh;
  EXPECT_TRUE(fresh.remember());
  EXPECT_EQ(fresh.name(), u"13800000000");
  EXPECT_EQ(fresh.remembered_digest(), k_digest_123456);
  std::string file = test_support::read_file(wide_to_utf8(Configure::file_path()));
  // Looks for the typed password at the end of a quoted value. The digest ends in other
  // characters, so the remembered digest does not trigger it.
  EXPECT_EQ(file.find("123456\""), std::string::npos);

  // The digest is a password equivalent: no log line carries it.
  google::FlushLogFiles(google::GLOG_INFO);
  // The log folder serves the whole program, so lines written by tests that ran earlier are
  // searched as well.
  for (auto& entry : std::filesystem::directory_iterator(g_log_folder)) {
    std::string text = test_support::read_file(entry.path().string());
    EXPECT_EQ(text.find(k_digest_123456), std::string::npos) << entry.path();
  }
}

// Return signs in (keyboard_and_reader_test); Esc leaves the window open.
TEST_F(ui_login_test, close_button_ends_with_2_and_esc_does_nothing) {
  auto* w = new ui_login;
  ASSERT_NE(w->Create(nullptr, u"ui_login", UI_WNDSTYLE_DIALOG, 0), nullptr);
  auto& pm = w->GetPaintManager();
  QWidget* host = w->host_widget();
  // Recorded inside the queued function, because once ShowModal has returned the window is closed
  // either way.
  bool still_open_after_keys = false;
  QTimer::singleShot(0, [&pm, host, &still_open_after_keys] {
    QTest::keyClicks(pm.FindControl(u"account")->widget()->findChild<QLineEdit*>(), "13800000000");
    QTest::keyClicks(pm.FindControl(u"password")->widget()->findChild<QLineEdit*>(), "123456");
    QTest::keyClick(pm.FindControl(u"password")->widget()->findChild<QLineEdit*>(), Qt::Key_Escape);
    // Esc is sent both to the password box and to the window itself, since the focus decides which
    // of them a real key would reach first.
    QTest::keyClick(host, Qt::Key_Escape);
    // A close that Esc had merely queued would take effect here, before the visibility is read.
    QCoreApplication::processEvents();
    still_open_after_keys = host->isVisible();
    QTest::mouseClick(pm.FindControl(u"btnClose")->widget(), Qt::LeftButton);
  });
  EXPECT_EQ(w->ShowModal(), 2u);
  EXPECT_TRUE(still_open_after_keys);
  // Number and password were complete, so a sign-in was possible; neither Esc nor the close button
  // may send one.
  EXPECT_TRUE(sim_->requests().empty());
}

TEST_F(ui_login_test, service_answers_show_their_texts_images_and_button_states) {
  // Status 1 appears twice with different pictures: the plain wrong-password text marks the
  // password box, while the hour's lock marks neither box. Status 4 marks the phone box. Only the
  // status without a rule of its own leaves the button off.
  struct row {
    const char* what;
    const char* phone;
    const char* password;
    bool expanded;
    const char* message;  // null: the error line stays hidden
    const char16_t* account_image;
    const char16_t* password_image;
    bool login_enabled;
  } rows[] = {
      {"status 1, wrong password", "13800000000", "654321", true, "密码错误", u"login/phone_input_nor.png",
       u"login/key_x.png", true},
      {"status 1, locked for an hour", "13900000001", "123456", true, "密码错误次数过多，请1小时后在试",
       u"login/phone_input_nor.png", u"login/pwd_input_nor.png", true},
      {"status 4, unknown phone", "13700000000", "123456", true, "用户不存在", u"login/phone_x.png",
       u"login/pwd_input_nor.png", true},
      {"another status", "13900000002", "123456", true, "账号已停用，请联系老师", u"login/phone_input_nor.png",
       u"login/pwd_input_nor.png", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row opens a new window, so pictures, height and button start from the skin and not from
    // the row before.
    login_window w;
    ASSERT_EQ(w.height(), k_base_height);
    EXPECT_FALSE(w.error_shown());
    w.type(u"account", r.phone);
    w.type(u"password", r.password);
    // Without this check a button that never came on would look like a refused sign-in, as the
    // click would do nothing.
    ASSERT_TRUE(w.login_enabled());
    w.click(u"btnLogin");
    // With the error line the window is 420 + 20 = 440 high.
    EXPECT_EQ(w.height(), r.expanded ? k_base_height + 20 : k_base_height);
    EXPECT_EQ(w.error_shown(), r.message != nullptr);
    if (r.message) {
      EXPECT_EQ(w.error_text(), utf8_to_wide(r.message));
      // The label is made exactly as wide as its text.
      EXPECT_EQ(w.get(u"errTip")->GetFixedWidth(), message_width(r.message));
    }
    EXPECT_EQ(w.image(u"account"), r.account_image);
    EXPECT_EQ(w.image(u"password"), r.password_image);
    EXPECT_EQ(w.login_enabled(), r.login_enabled);
    EXPECT_TRUE(IsWindow(w.hwnd()));
  }
}

TEST_F(ui_login_test, network_failures_and_unreadable_answers_say_what_went_wrong) {
  // A port with nothing behind it.
  classroom_sim::web_service gone(make_scenario());
  // Starting a second service and stopping it yields a port number that was just free and that
  // nobody listens on any more.
  ASSERT_TRUE(gone.start("127.0.0.1", 0));
  int dead_port = gone.port();
  gone.stop();

  // The expected texts fall into three kinds. No usable answer at all, including one that is too
  // long, is put down to the network. An error status with an unreadable body names the HTTP code.
  // A 200 that cannot be parsed is called unrecognizable.
  struct row {
    const char* what;
    std::string host;
    int port;
    int raw_status;        // with raw_body, replaces the service's answer; 0: none
    std::string raw_body;
    const char* text;
  } rows[] = {
      {"nothing listening", "127.0.0.1", dead_port, 0, "", "登录失败，请检查网络情况"},
      {"host that cannot be used", "bad host/", sim_->port(), 0, "", "登录失败，请检查网络情况"},
      {"answer that is not JSON", "127.0.0.1", sim_->port(), 502, "<html><body>Bad Gateway</body></html>",
       "服务器出错（HTTP 502）"},
      {"answer nested past the reader's limit", "127.0.0.1", sim_->port(), 200,
       std::string(5000, '[') + std::string(5000, ']'), "服务器的回答无法识别"},
      {"answer over the size limit", "127.0.0.1", sim_->port(), 200,
       std::string(iHttpRequest::answer_limit + 1, ' '), "登录失败，请检查网络情况"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto s = make_scenario();
    // Replaces the answer for this one path. The scenario is built anew for each row, so the raw
    // answer of an earlier row does not linger.
    if (r.raw_status != 0) s.raw_answers["/account/login"] = {r.raw_status, r.raw_body};
    sim_->set_scenario(s);
    point_at(r.host, r.port);
    login_window w;
    w.type(u"account", "13800000000");
    w.type(u"password", "123456");
    w.click(u"btnLogin");
    EXPECT_EQ(w.height(), k_base_height + 20);
    EXPECT_TRUE(w.error_shown());
    EXPECT_EQ(w.error_text(), utf8_to_wide(r.text));
    // Unlike an unlisted status from the service, a failure on the way leaves the button on, so
    // the same entries can be sent again.
    EXPECT_TRUE(w.login_enabled());
    EXPECT_TRUE(IsWindow(w.hwnd()));
    // The pupil can try again at once: one keystroke collapses the window.
    w.backspace(u"password");
    EXPECT_EQ(w.height(), k_base_height);
    EXPECT_FALSE(w.error_shown());
  }
  // Checked once after all rows: an account recorded by any of them would still be there, as
  // nothing clears it between rows.
  EXPECT_TRUE(global_data::instance()->account_phone.empty());
}

TEST_F(ui_login_test, a_profile_that_cannot_be_read_signs_no_one_in) {
  // The previous pupil's profile is still in the session.
  global_data::instance()->user.uid = "1024";
  global_data::instance()->user.nickName = "previous";
  // The answer has status 0, so the sign-in itself is granted. The object in "qq" is what makes
  // the profile unreadable, although its uid and phone number are well formed.
  auto s = make_scenario();
  s.raw_answers["/account/login"] = {
      200, R"({"statusCode":0,"msg":"","data":{"uid":2048,"phoneNo":"13800000000","qq":{}}})"};
  sim_->set_scenario(s);
  login_window w;
  w.type(u"account", "13800000000");
  w.type(u"password", "123456");
  w.click(u"btnLogin");
  EXPECT_TRUE(IsWindow(w.hwnd()));
  EXPECT_TRUE(w.error_shown());
  EXPECT_EQ(w.error_text(), u"服务器的回答无法识别");
  EXPECT_EQ(w.height(), k_base_height + 20);
  EXPECT_TRUE(w.login_enabled());
  // Number, digest and configuration stay empty despite status 0: the profile has to be read
  // before any of them is filled in.
  EXPECT_TRUE(global_data::instance()->account_phone.empty());
  EXPECT_TRUE(global_data::instance()->account_password.empty());
  EXPECT_TRUE(Configure::instance()->name().empty());
}

// Answers the Part shows only with the red mark now come with words.
TEST_F(ui_login_test, sign_in_failures_in_words) {
  // Has to be wider than the error line allows, or the cut is not tested. It is pasted into a JSON
  // string below as it stands, so it must not contain quotes or backslashes.
  const std::string long_msg = "服务器正在维护，今天下午三点以后再登录，如有问题请联系班主任老师或者学校的信息中心";
  // The rows show the order of choice. The server's own message wins. Without one, status 4 has a
  // fixed sentence and other readable statuses are shown by number. If the status cannot be read,
  // an HTTP error code is named, and a 200 is called unrecognizable.
  struct row {
    const char* what;
    int http_status;
    std::string body;
    std::string text;   // what the error line shows
    std::string tip;    // its tooltip: the whole text when it was cut
  } rows[] = {
      {"another status without a message", 200, R"({"statusCode":7,"msg":""})", "登录失败（错误代码 7）", ""},
      {"a wrong password without a message", 200, R"({"statusCode":1})", "登录失败（错误代码 1）", ""},
      {"a status that cannot be read", 200, R"({"statusCode":"busy","msg":""})", "服务器的回答无法识别",
       ""},
      {"a status that cannot be read, from a failing gateway", 503, R"({"statusCode":null})",
       "服务器出错（HTTP 503）", ""},
      {"an error page", 500, "Internal Server Error", "服务器出错（HTTP 500）", ""},
      {"an answer that is JSON but no object", 200, "[1,2,3]", "服务器的回答无法识别", ""},
      {"an unknown phone without a message", 200, R"({"statusCode":4})", "该手机号无法登录，请检查号码", ""},
      {"the server's own words", 200, R"({"statusCode":9,"msg":"账号已过期"})", "账号已过期", ""},
      {"the server's long words", 200, R"({"statusCode":9,"msg":")" + long_msg + R"("})", "", long_msg},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto s = make_scenario();
    s.raw_answers["/account/login"] = {r.http_status, r.body};
    sim_->set_scenario(s);
    login_window w;
    w.type(u"account", "13800000000");
    w.type(u"password", "123456");
    w.click(u"btnLogin");
    EXPECT_TRUE(w.error_shown());
    EXPECT_EQ(w.height(), k_base_height + 20);
    auto* tip = w.get<CLabelUI>(u"errTip");
    // An empty tip marks the rows whose text fits. Those must have no tooltip at all, so that one
    // appears only where something was cut.
    if (r.tip.empty()) {
      EXPECT_EQ(w.error_text(), utf8_to_wide(r.text));
      EXPECT_EQ(tip->GetFixedWidth(), message_width(r.text.c_str()));
      EXPECT_TRUE(tip->widget()->toolTip().isEmpty());
    } else {
      // Cut to the window's width, whole in the tooltip.
      const std::u16string shown = w.error_text();
      // One character besides the ellipsis is the least that counts as shown; it also makes the
      // calls to back() and substr below valid.
      ASSERT_GE(shown.size(), 2u);
      EXPECT_EQ(shown.back(), u'…');
      // Searching backwards from position 0 can match only at the start, so this is a prefix test:
      // what is shown, less its last character, must be how the whole text begins.
      EXPECT_EQ(utf8_to_wide(r.tip).rfind(shown.substr(0, shown.size() - 1), 0), 0u);
      EXPECT_LE(tip->GetFixedWidth(), 350);
      EXPECT_EQ(tip->widget()->toolTip().toStdU16String(), utf8_to_wide(r.tip));
      EXPECT_LE(tip->widget()->geometry().right(), w.window()->host_widget()->width());
    }
    EXPECT_TRUE(global_data::instance()->account_phone.empty());
  }
}

TEST_F(ui_login_test, a_silent_service_leaves_the_window_answering_and_closing_ends_it_at_once) {
  // Declared before the server, so it is destroyed after it; the handler refers to it for as long
  // as the server lives.
  test_support::gate held;
  test_support::http_test_server silent([&](httplib::Server& s) {
    s.Post("/account/login", [&](const httplib::Request&, httplib::Response& res) {
      // Blocks the server's thread until the test calls release, so the client sees a service that
      // took the request and says nothing.
      held.wait();
      res.set_content(R"({"statusCode":0})", "application/json");
    });
  });
  point_at("127.0.0.1", silent.port());
  // Held by a pointer so that the test can drop it before it releases the server.
  auto w = std::make_unique<login_window>();
  w->type(u"account", "13800000000");
  w->type(u"password", "123456");
  // Clicked without the click() helper, which would wait for an answer that does not come here.
  const std::u16string idle_text = w->get(u"btnLogin")->GetText();
  QTest::mouseClick(w->get(u"btnLogin")->widget(), Qt::LeftButton);
  // Once the handler has been entered, the request is known to be on its way and not just planned;
  // the checks below rest on that.
  ASSERT_TRUE(wait_for([&] { return held.entered.load(); }));

  // The window shows that it waits, and keeps handling what comes.
  EXPECT_TRUE(w->window()->signing_in());
  EXPECT_FALSE(w->login_enabled());
  EXPECT_EQ(w->get(u"btnLogin")->GetText(), u"正在登录…");
  test_support::message_probe probe;
  // The answer is still held back, so messages can be handled this quickly only if the sign-in
  // waits outside the window's thread.
  EXPECT_LT(probe.best_round_trip(pump), std::chrono::milliseconds(100));
  // Typing meanwhile is taken, but starts no second sign-in.
  w->type(u"password", "7");
  // The six characters and the new one: the box keeps accepting input during the wait.
  EXPECT_EQ(w->line(u"password")->text(), QString("1234567"));
  EXPECT_FALSE(w->login_enabled());
  EXPECT_EQ(w->get(u"btnLogin")->GetText(), u"正在登录…");
  EXPECT_FALSE(idle_text.empty());

  // Closing cancels the request: the window and its worker are gone at once.
  const HWND hwnd = w->hwnd();
  const auto started = std::chrono::steady_clock::now();
  w->window()->Close(2);
  ASSERT_TRUE(wait_for([&] { return !IsWindow(hwnd); }));
  // The handler is still blocked at this point, so closing within a second proves that it does not
  // wait for the answer. Releasing the gate earlier would make the check empty.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  w.reset();
  // Comes last, yet must come: the server's destructor needs the handler to return.
  held.release();
}

TEST_F(ui_login_test, the_answer_brings_the_button_back) {
  test_support::gate held;
  test_support::http_test_server slow([&](httplib::Server& s) {
    s.Post("/account/login", [&](const httplib::Request&, httplib::Response& res) {
      held.wait();
      res.status = 502;
      res.set_content("<html>Bad Gateway</html>", "text/html");
    });
  });
  point_at("127.0.0.1", slow.port());
  login_window w;
  // Taken before the click, since the button shows another text while it waits.
  const std::u16string idle_text = w.get(u"btnLogin")->GetText();
  w.type(u"account", "13800000000");
  w.type(u"password", "123456");
  QTest::mouseClick(w.get(u"btnLogin")->widget(), Qt::LeftButton);
  ASSERT_TRUE(wait_for([&] { return held.entered.load(); }));
  // Keys typed while it waits do not hide the answer that comes after them.
  w.type(u"password", "7");
  // The order matters: the key is typed while the request is held, and only then may the answer
  // come. A key typed after the answer would collapse the error line, as the test of network
  // failures shows.
  held.release();
  ASSERT_TRUE(wait_for([&] { return !w.window()->signing_in(); }));
  // Both text and state must return, even though a box changed in the meantime.
  EXPECT_EQ(w.get(u"btnLogin")->GetText(), idle_text);
  EXPECT_TRUE(w.login_enabled());
  EXPECT_TRUE(w.error_shown());
  EXPECT_EQ(w.error_text(), u"服务器出错（HTTP 502）");
}

TEST_F(ui_login_test, return_signs_in_in_the_background_and_once_while_it_waits) {
  test_support::gate held;
  // The handler runs on the server's threads while the test reads the list, so both sides take
  // this lock.
  std::mutex bodies_lock;
  std::vector<std::string> bodies;
  test_support::http_test_server slow([&](httplib::Server& s) {
    s.Post("/account/login", [&](const httplib::Request& req, httplib::Response& res) {
      bool first = false;
      {
        std::lock_guard<std::mutex> lock(bodies_lock);
        bodies.push_back(req.body);
        // Decided under the lock but acted on outside it: a handler waiting with the lock held
        // would block the test's own reading of the list. Only the first request is held; later
        // ones are answered at once.
        first = bodies.size() == 1;
      }
      if (first) held.wait();
      res.set_content(R"({"statusCode":1,"msg":"密码错误"})", "application/json");
    });
  });
  // Returns a copy, so the caller can look at it without the lock.
  auto received = [&] {
    std::lock_guard<std::mutex> lock(bodies_lock);
    return bodies;
  };
  point_at("127.0.0.1", slow.port());
  login_window w;
  const std::u16string idle_text = w.get(u"btnLogin")->GetText();
  w.type(u"account", "13800000000");
  w.type(u"password", "123456");
  // Return in the password box takes the place of the click; the three checks below expect the
  // same waiting state as after a click.
  QTest::keyClick(w.line(u"password"), Qt::Key_Return);
  ASSERT_TRUE(wait_for([&] { return held.entered.load(); }));
  EXPECT_TRUE(w.window()->signing_in());
  EXPECT_FALSE(w.login_enabled());
  EXPECT_EQ(w.get(u"btnLogin")->GetText(), u"正在登录…");
  // More Returns in either box while it waits start nothing.
  QTest::keyClick(w.line(u"password"), Qt::Key_Return);
  QTest::keyClick(w.line(u"account"), Qt::Key_Return);
  // Key_Enter is the key on the number pad, which Qt reports separately from Return.
  QTest::keyClick(w.line(u"password"), Qt::Key_Enter);
  EXPECT_EQ(w.get(u"btnLogin")->GetText(), u"正在登录…");
  EXPECT_TRUE(w.get(u"lbTelError")->GetText().empty());
  held.release();
  ASSERT_TRUE(wait_for([&] { return !w.window()->signing_in(); }));
  EXPECT_EQ(w.get(u"btnLogin")->GetText(), idle_text);
  EXPECT_EQ(w.error_text(), u"密码错误");

  // A new password and Return again: the window's requests go out in order,
  // so a sign-in queued by the Returns above would have come before this one.
  w.type(u"password", "8");
  QTest::keyClick(w.line(u"password"), Qt::Key_Return);
  // Both parts are needed: the second body arrives before its answer, and the window should be
  // idle again before the test ends.
  ASSERT_TRUE(wait_for([&] { return received().size() >= 2 && !w.window()->signing_in(); }));
  const std::vector<std::string> all = received();
  // Exactly two: the three keys pressed during the wait have neither sent a request nor left one
  // behind.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(all[0].find(password_digest("123456")), std::string::npos);
  // The box still held 123456 when the 8 was typed, so the second request carries the digest of
  // 1234568.
  EXPECT_NE(all[1].find(password_digest("1234568")), std::string::npos);
}

TEST_F(ui_login_test, the_button_needs_an_11_character_number_and_a_password) {
  struct row {
    const char* phone;
    const char* password;
    bool enabled;
  } rows[] = {
      {"1380000000", "1", false}, {"13800000000", "1", true}, {"13800000000", "", false},
      // The box refuses a twelfth digit: the number stays 11 long.
      {"138000000001", "1", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.phone) + "/" + r.password);
    login_window w;
    // The password goes in first, so the button has to react to the edit of the number as well.
    w.type(u"password", r.password);
    w.type(u"account", r.phone);
    EXPECT_EQ(w.login_enabled(), r.enabled);
    // A number that is too short only keeps the button off; no complaint appears while it is being
    // typed.
    EXPECT_TRUE(w.get(u"lbTelError")->GetText().empty());
  }
  // Another status leaves the button off until a box changes.
  login_window w;
  w.type(u"account", "13900000002");
  w.type(u"password", "123456");
  w.click(u"btnLogin");
  EXPECT_FALSE(w.login_enabled());
  // Removing a character and typing the same one leaves 123456 as before. The edit itself brings
  // the button back, not a different password.
  w.backspace(u"password");
  w.type(u"password", "6");
  EXPECT_TRUE(w.login_enabled());
}

TEST_F(ui_login_test, remembered_values_at_opening) {
  // Remember on with a 5-character name: the button is on at opening, and the
  // first edit applies the 11-character rule.
  ASSERT_TRUE(Configure::instance()->set_login(true, u"12345", u"123456"));
  {
    login_window w;
    EXPECT_TRUE(w.get<COptionUI>(u"remember")->IsSelected());
    EXPECT_EQ(w.get(u"account")->GetText(), u"12345");
    EXPECT_EQ(w.get(u"password")->GetText(), ui_login::k_remembered_placeholder);
    EXPECT_EQ(w.line(u"password")->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(w.login_enabled());
    // The name becomes 123456, which is 6 characters and not 11, so the button goes off.
    w.type(u"account", "6");
    EXPECT_FALSE(w.login_enabled());
  }
  // Remember off: the password box stays empty.
  ASSERT_TRUE(Configure::instance()->set_login(false, u"13800000000", u"123456"));
  {
    login_window w;
    EXPECT_FALSE(w.get<COptionUI>(u"remember")->IsSelected());
    EXPECT_EQ(w.get(u"account")->GetText(), u"13800000000");
    EXPECT_TRUE(w.get(u"password")->GetText().empty());
    // The number alone is complete, but without a password the button stays off.
    EXPECT_FALSE(w.login_enabled());
  }
}

TEST_F(ui_login_test, a_remembered_password_signs_in_until_the_box_is_edited) {
  ASSERT_TRUE(Configure::instance()->set_login(true, u"13800000000", u"123456"));
  {
    auto* w = new ui_login;
    ASSERT_NE(w->Create(nullptr, u"ui_login", UI_WNDSTYLE_DIALOG, 0), nullptr);
    auto& pm = w->GetPaintManager();
    // Nothing is typed: the click has to sign in with the digest kept in the configuration, since
    // the box holds only the placeholder.
    QTimer::singleShot(0, [&pm] { QTest::mouseClick(pm.FindControl(u"btnLogin")->widget(), Qt::LeftButton); });
    EXPECT_EQ(w->ShowModal(), 1u);
    EXPECT_EQ(global_data::instance()->account_password, k_digest_123456);
    Configure fresh;
    // A sign-in with the remembered digest must save that digest again, not one made from the
    // placeholder.
    EXPECT_EQ(fresh.remembered_digest(), k_digest_123456);
  }
  // Typing replaces the placeholder; deleting clears it.
  login_window w;
  w.type(u"password", "9");
  // One key replaces all eight characters of the placeholder, so the text is the key alone.
  EXPECT_EQ(w.get(u"password")->GetText(), u"9");
  w.click(u"btnLogin");
  EXPECT_EQ(w.image(u"password"), u"login/key_x.png");
  auto requests = sim_->requests();
  ASSERT_FALSE(requests.empty());
  // The last request counts, as the earlier sign-in with the remembered digest is in the list too.
  EXPECT_NE(requests.back().body.find(password_digest("9")), std::string::npos);

  ASSERT_TRUE(Configure::instance()->set_login(true, u"13800000000", u"123456"));
  login_window again;
  again.backspace(u"password");
  // A single Backspace empties the box; removing one character would leave a damaged placeholder
  // that could pass for a password.
  EXPECT_TRUE(again.get(u"password")->GetText().empty());
  EXPECT_FALSE(again.login_enabled());

  // Typing over the selected placeholder (tabbing into the box selects it),
  // before it, after it or over part of it keeps every typed character, a
  // typed "*" too.
  struct row {
    const char* what;
    int select_from;  // -1: no selection
    int select_length;
    // Used only when select_from is -1. The placeholder is 8 characters long, so 0 is in front of
    // it, 8 behind it and 3 inside it.
    int cursor;
    const char* typed;
    const char16_t* kept;
  } rows[] = {
      {"over the selection", 0, 8, 0, "98", u"98"},
      {"a star over the selection", 0, 8, 0, "*9", u"*9"},
      {"only a star over the selection", 0, 8, 0, "*", u"*"},
      {"before it", -1, 0, 0, "98", u"98"},
      {"a star before it", -1, 0, 0, "*", u"*"},
      {"a star after it", -1, 0, 8, "**", u"**"},
      {"a star in the middle", -1, 0, 3, "*a", u"*a"},
      {"over part of it", 2, 3, 0, "*", u"*"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    login_window w;
    QLineEdit* box = w.line(u"password");
    box->setFocus();
    // In the row with 2 and 3 only the third to fifth characters are selected, yet the unselected
    // rest has to vanish too and leave just the typed star.
    if (r.select_from >= 0) box->setSelection(r.select_from, r.select_length);
    else box->setCursorPosition(r.cursor);
    w.type(u"password", r.typed);
    EXPECT_EQ(w.get(u"password")->GetText(), r.kept);
    // Deleting what was typed leaves the box empty, placeholder gone.
    for (size_t i = 0; i < std::char_traits<char16_t>::length(r.kept); ++i) w.backspace(u"password");
    EXPECT_TRUE(w.get(u"password")->GetText().empty());
  }
}

TEST_F(ui_login_test, other_edits_over_the_placeholder_keep_exactly_what_they_bring) {
  // Pasting, an input method's commit, cutting and undo reach the box
  // without key presses of their own; each must leave exactly what the
  // pupil put there, and never the placeholder standing for a password.
  ASSERT_TRUE(Configure::instance()->set_login(true, u"13800000000", u"123456"));
  struct row {
    const char* what;
    // Each row brings its own edit, as these go through the clipboard, an event or the undo
    // history and cannot be described by a typed text.
    std::function<void(QLineEdit*)> edit;
    const char16_t* kept;
  } rows[] = {
      {"pasting a star over the selection",
       [](QLineEdit* box) {
         QApplication::clipboard()->setText(QStringLiteral("*7"));
         box->selectAll();
         QTest::keyClick(box, Qt::Key_V, Qt::ControlModifier);
       },
       u"*7"},
      {"pasting after it",
       [](QLineEdit* box) {
         QApplication::clipboard()->setText(QStringLiteral("*"));
         box->setCursorPosition(8);
         QTest::keyClick(box, Qt::Key_V, Qt::ControlModifier);
       },
       u"*"},
      {"an input method's commit over the selection",
       [](QLineEdit* box) {
         box->selectAll();
         QInputMethodEvent commit;
         // Sent straight to the box as an event, the way an input method delivers finished text.
         // The second character also shows that text outside ASCII is kept.
         commit.setCommitString(QStringLiteral("*密"));
         QApplication::sendEvent(box, &commit);
       },
       u"*密"},
      {"cutting it all",
       [](QLineEdit* box) {
         box->selectAll();
         QTest::keyClick(box, Qt::Key_X, Qt::ControlModifier);
       },
       u""},
      {"typing, then undo",
       [](QLineEdit* box) {
         box->selectAll();
         QTest::keyClicks(box, "*5");
         // Undo goes back past the typed characters, where the placeholder used to be; the box
         // must end up empty and not show it again as text.
         QTest::keyClick(box, Qt::Key_Z, Qt::ControlModifier);
       },
       u""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    login_window w;
    QLineEdit* box = w.line(u"password");
    box->setFocus();
    r.edit(box);
    EXPECT_EQ(w.get(u"password")->GetText(), r.kept);
  }
}

TEST(ui_login_skin, every_picture_it_names_is_shipped) {
  std::string skin_folder = wide_to_utf8(CPaintManagerUI::GetResourcePath()) + "/skin/";
  std::string xml = test_support::read_file(skin_folder + "ui_login.xml");
  ASSERT_FALSE(xml.empty());
  // These four are the pictures the tests above expect the window to set while it runs, so the
  // skin file need not name them all.
  std::vector<std::string> pictures = {"login/phone_input_nor.png", "login/phone_x.png", "login/pwd_input_nor.png",
                                       "login/key_x.png"};
  for (size_t at = xml.find("login/"); at != std::string::npos; at = xml.find("login/", at + 1)) {
    // Cuts from "login/" through the next ".png". With "login/key_x.png" at position 10, ".png" is
    // at 21 and the length is 21 + 4 - 10 = 15. This relies on each "login/" in the skin being the
    // start of a PNG name.
    pictures.push_back(xml.substr(at, xml.find(".png", at) + 4 - at));
  }
  for (const auto& p : pictures) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(std::filesystem::is_regular_file(skin_folder + p));
  }
}

TEST_F(ui_login_test, screenshots_when_asked) {
  const char* folder = std::getenv("LUMO_SCREENSHOT_DIR");
  if (!folder) GTEST_SKIP() << "set LUMO_SCREENSHOT_DIR to write pictures of the window";
  auto shoot = [&](login_window& w, const char* name) {
    // Gives layout and painting several rounds of events, so the picture shows the finished
    // window.
    for (int i = 0; i < 20; ++i) pump();
    QPixmap shot = w.window()->host_widget()->grab();
    EXPECT_TRUE(shot.save(QString::fromUtf8(folder) + "/" + name));
  };
  // As a pupil finds it on a second day: the number remembered, the password masked.
  ASSERT_TRUE(Configure::instance()->set_login(true, u"13800000000", u"123456"));
  {
    // In a block of its own, so that this window is closed before the configuration changes for
    // the second picture.
    login_window w;
    shoot(w, "login-window.png");
  }
  // After a mistyped password: the taller window with its error line.
  Configure::instance()->set_login(false, u"", u"");
  login_window w;
  w.type(u"account", "13800000000");
  // One digit too many makes the password wrong, and the service answers with the error the
  // picture should show.
  w.type(u"password", "1234567");
  w.click(u"btnLogin");
  ASSERT_TRUE(w.error_shown());
  shoot(w, "login-window-error.png");
}

int main(int argc, char** argv) {
  // Made before anything else, so that the configuration the tests save lands in a temporary
  // folder.
  test_support::temp_appdata appdata;
  test_support::temp_dir logs;
  g_log_folder = logs.path() + "/log";
  start_logging("ui_login_test", g_log_folder);
  // The result is kept and not returned directly, because logging has to stop before the temporary
  // folders, one of which holds the log files, are removed at the end of main.
  int rc = test_support::run_toolkit_tests(argc, argv);
  stop_logging();
  return rc;
}
