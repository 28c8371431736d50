// The four web service operations against the simulator's web service on loopback.
#include <gtest/gtest.h>
#include <json/json.h>

#include "common/file_md5.h"
#include "common/iHttpRequest.h"
#include "platform/code_page.h"
#include "platform/settings.h"
#include "student/global_data.h"
#include "tests/support/test_support.h"
#include "tools/classroom_sim/web_service.h"

namespace {

// Calls the iHttpRequest operations against a simulator on loopback and checks both ends: the
// request the simulator recorded and the answer handed back. The fixture starts the simulator
// first and connects the client to the port it received. An operation returns true when an answer
// arrives, even a refusal, so the outcome has to be read from statusCode in the JSON. Answers are
// read as plain JSON or through global_data, which yields text in the current ANSI code page. That
// code page is set outside the fixture's objects, so it is reset after each test.
const std::string k_phone = "13800000000";
// Has to match the account's password in demo_scenario: the scenario holds the plain text, while
// the requests carry this digest.
const std::string k_digest = "e10adc3949ba59abbe56e057f20f883e";  // "123456"

// One account, two lessons and a server for room 25 only. The simulator puts its own base URL in
// place of {base}, which lets the scenario be written before the port is known. Room and user ids
// are numbers here, though the client side hands them out as strings.
classroom_sim::scenario demo_scenario() {
  std::string error;
  auto s = classroom_sim::parse_scenario(R"({
    "accounts": [{"phoneNo": "13800000000", "password": "123456",
                  "profile": {"uid": 1024, "nickName": "小明", "avatar": "{base}/files/a.png"}}],
    "lessons": [{"classId": 101, "className": "三年级二班", "roomId": 25, "lessonName": "数学",
                 "startTime": 100, "endTime": 200},
                {"classId": 102, "className": "三年级二班", "roomId": 26, "lessonName": "语文",
                 "startTime": 300, "endTime": 400}],
    "servers": {"25": "127.0.0.1"},
    "version": {"lastversion": "6", "downloadurl": "{base}/files/student-6.zip",
                "updaterversion": "4", "updaterdownloadurl": "{base}/files/updater"}
  })", "", &error);
  EXPECT_TRUE(s.has_value()) << error;
  return *s;
}

class web_service_test : public ::testing::Test {
 protected:
  void SetUp() override {
    code_page::set_ansi(code_page::k_utf8);
    ASSERT_TRUE(sim_.start("127.0.0.1", 0));
    ASSERT_TRUE(http_.connect("127.0.0.1", static_cast<std::uint16_t>(sim_.port())));
  }
  void TearDown() override { code_page::set_ansi(0); }

  // The record of the call just made, as the tests send one request at a time. With nothing
  // recorded it fails the test and returns a default record, since back() on an empty vector is
  // undefined.
  classroom_sim::recorded_request last_request() {
    auto all = sim_.requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? classroom_sim::recorded_request{} : all.back();
  }

  static Json::Value parse(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    // newCharReader hands over ownership, so the reader is held in a unique_ptr.
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, nullptr)) << text;
    return v;
  }

  // Declared before http_, so the client is destroyed while the simulator still exists.
  classroom_sim::web_service sim_{demo_scenario()};
  iHttpRequest http_;
};

TEST_F(web_service_test, sign_in_body_is_72_bytes_with_password_first) {
  std::string response;
  ASSERT_TRUE(http_.request_login(response, k_phone, k_digest));
  auto req = last_request();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/account/login");
  EXPECT_EQ(req.body, "{\"password\":\"" + k_digest + "\",\"phoneNo\":\"13800000000\"}\n");
  // 13 characters lead up to the digest, which has 32; 13 more lead up to the 11 digits of the
  // phone number; a quote, a brace and the line feed close it: 72.
  EXPECT_EQ(req.body.size(), 72u);
  EXPECT_EQ(req.header("Content-Length"), "72");
  EXPECT_EQ(req.header("User-Agent"), "Rasko100");
  EXPECT_EQ(req.header("Content-Type"), "application/json; charset=utf-8");

  Json::Value answer = parse(response);
  EXPECT_EQ(answer["statusCode"].asInt(), 0);
  global_data g;
  ASSERT_TRUE(g.parse_user(response));
  EXPECT_EQ(g.user.uid, "1024");
  EXPECT_EQ(g.user.nickName, "小明");
  EXPECT_EQ(g.user.avatar, sim_.base_url() + "/files/a.png");
}

TEST_F(web_service_test, server_address_body_is_85_bytes_with_room_as_string) {
  std::string response;
  ASSERT_TRUE(http_.request_server(response, "25", settings::server_key(), settings::server_secret()));
  auto req = last_request();
  EXPECT_EQ(req.path, "/cluster/getServer");
  EXPECT_EQ(req.body, "{\"appKey\":\"desk_probe\",\"appSecret\":\"Hq4TzN8pLc2RwX6yBv9KmD3sJf7GtE5a\",\"roomId\":\"25\"}\n");
  // The quotes round 25 count too: a numeric roomId would make the body 83 bytes.
  EXPECT_EQ(req.body.size(), 85u);
  EXPECT_EQ(req.header("Content-Length"), "85");
  Json::Value answer = parse(response);
  EXPECT_EQ(answer["statusCode"].asInt(), 0);
  EXPECT_EQ(answer["data"]["server"].asString(), "127.0.0.1");
}

TEST_F(web_service_test, lessons_and_version_send_the_account) {
  // These three operations share one signature, so a member pointer lets one loop test them;
  // request_server takes another argument and has its own test.
  struct row {
    const char* path;
    bool (iHttpRequest::*op)(std::string&, const std::string&, const std::string&);
  };
  const row rows[] = {{"/lessons/getstunowlesson", &iHttpRequest::request_lessons},
                      {"/cluster/getVersion", &iHttpRequest::request_version},
                      {"/account/login", &iHttpRequest::request_login}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    std::string response;
    ASSERT_TRUE((http_.*r.op)(response, k_phone, k_digest));
    auto req = last_request();
    // The path is what tells the three requests apart, as their bodies are identical.
    EXPECT_EQ(req.path, r.path);
    EXPECT_EQ(req.body, "{\"password\":\"" + k_digest + "\",\"phoneNo\":\"13800000000\"}\n");
    EXPECT_EQ(parse(response)["statusCode"].asInt(), 0);
  }
}

TEST_F(web_service_test, lesson_list_and_version_record_reach_the_caller) {
  std::string lessons;
  ASSERT_TRUE(http_.request_lessons(lessons, k_phone, k_digest));
  global_data g;
  ASSERT_TRUE(g.parse_lessons(lessons));
  ASSERT_EQ(g.lessons.size(), 2u);
  EXPECT_EQ(g.lessons[0].roomId, "25");
  EXPECT_EQ(g.lessons[1].lessonName, "语文");

  std::string version;
  ASSERT_TRUE(http_.request_version(version, k_phone, k_digest));
  Json::Value record = parse(version);
  // asString also turns a numeric 0 into "0", so this holds whether the status is sent as a number
  // or a string.
  EXPECT_EQ(record["statusCode"].asString(), "0");
  EXPECT_EQ(record["data"]["lastversion"].asString(), "6");
  EXPECT_EQ(record["data"]["downloadurl"].asString(), sim_.base_url() + "/files/student-6.zip");
}

// A wrong password gives 1 and an unknown phone number 4, while for the server address any status
// but 0 will do. Sharing one response string also shows that a call replaces the earlier answer: a
// leftover 1 would fail the check for 4.
TEST_F(web_service_test, refusals_come_back_as_envelopes) {
  std::string response;
  ASSERT_TRUE(http_.request_login(response, k_phone, password_digest("wrong")));
  EXPECT_EQ(parse(response)["statusCode"].asInt(), 1);
  ASSERT_TRUE(http_.request_login(response, "13900000000", k_digest));
  EXPECT_EQ(parse(response)["statusCode"].asInt(), 4);
  ASSERT_TRUE(http_.request_server(response, "99", settings::server_key(), settings::server_secret()));
  Json::Value unknown_room = parse(response);
  EXPECT_NE(unknown_room["statusCode"].asInt(), 0);
  // Holds for a null "data" and for one left out, since JsonCpp yields null for an absent key.
  EXPECT_TRUE(unknown_room["data"].isNull());
  ASSERT_TRUE(http_.request_server(response, "25", "other", settings::server_secret()));
  EXPECT_NE(parse(response)["statusCode"].asInt(), 0);
}

TEST_F(web_service_test, chinese_answer_reaches_the_session_in_gbk) {
  // Replaces the UTF-8 setting from SetUp before the request, so both the call and the parsing run
  // under GBK.
  code_page::set_ansi(code_page::k_gbk);
  std::string response;
  ASSERT_TRUE(http_.request_lessons(response, k_phone, k_digest));
  global_data g;
  ASSERT_TRUE(g.parse_lessons(response));
  ASSERT_EQ(g.lessons.size(), 2u);
  // Two bytes for each character, 4 in all; text left in UTF-8 would have 6.
  EXPECT_EQ(g.lessons[0].lessonName, "\xCA\xFD\xD1\xA7");  // 数学 in GBK
}

// An ANSI value that is not ASCII still travels as valid JSON of the same text.
TEST_F(web_service_test, non_ascii_value_is_sent_as_the_same_text) {
  code_page::set_ansi(code_page::k_gbk);
  std::string response;
  // No account has this number, so the answer is a refusal, but the call still returns true and
  // only the body sent matters here.
  ASSERT_TRUE(http_.request_login(response, "\xB2\xE2\xCA\xD4", k_digest));  // 测试 in GBK
  Json::Value body = parse(last_request().body);
  // The parsed body is UTF-8, so the four GBK bytes must have been converted before sending.
  EXPECT_EQ(body["phoneNo"].asString(), "测试");
  EXPECT_EQ(body["password"].asString(), k_digest);
}

TEST_F(web_service_test, operations_fail_without_a_connection) {
  iHttpRequest unconnected;
  std::string response;
  EXPECT_FALSE(unconnected.request_login(response, k_phone, k_digest));
  EXPECT_FALSE(unconnected.request_lessons(response, k_phone, k_digest));
  EXPECT_FALSE(unconnected.request_server(response, "25", "k", "s"));
  EXPECT_FALSE(unconnected.request_version(response, k_phone, k_digest));
  // Checked once for all four calls: a failing operation must leave the caller's string untouched.
  EXPECT_TRUE(response.empty());
}

}  // namespace
