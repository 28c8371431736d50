// The simulator's web service: scenario files, the four answers, served files,
// request recording, and the program run on its own.
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "common/file_md5.h"
#include "platform/settings.h"
#include "tests/support/child_process.h"
#include "tests/support/test_support.h"
#include "tools/classroom_sim/scenario.h"
#include "tools/classroom_sim/web_service.h"

extern char** environ;

namespace {

const std::string k_digest = "e10adc3949ba59abbe56e057f20f883e";  // "123456"

// Without the environment variable the path falls back to the current directory, so the default
// scenario is then found only when the tests run from the source root.
std::string source_dir() {
  const char* dir = std::getenv("LUMO_SOURCE_DIR");
  return dir != nullptr ? dir : ".";
}

// A parse failure is recorded without stopping the test. The parser's own error text is dropped,
// so the offending input is printed instead.
Json::Value parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, nullptr)) << text;
  return v;
}

// The arguments are pasted in without JSON escaping, so they must not contain quotes or
// backslashes. The trailing newline is part of the body, and the recording test compares it byte
// for byte.
std::string body_of(const std::string& phone, const std::string& digest) {
  return "{\"password\":\"" + digest + "\",\"phoneNo\":\"" + phone + "\"}\n";
}

TEST(scenario, default_scenario_has_one_pupil_and_two_lessons) {
  std::string error;
  auto s = classroom_sim::load_scenario(source_dir() + "/tools/classroom_sim/scenario/default.json", &error);
  ASSERT_TRUE(s.has_value()) << error;
  ASSERT_EQ(s->accounts.size(), 1u);
  EXPECT_EQ(s->accounts[0].password_digest, k_digest);
  EXPECT_EQ(s->lessons.size(), 2u);
  for (const auto& lesson : s->lessons) {
    // Each lesson's room must have an entry in the server table. Table keys are strings, so a
    // numeric room id such as 25 is looked up as "25".
    EXPECT_EQ(s->servers.at(lesson["roomId"].asString()), "127.0.0.1");
  }
  EXPECT_EQ(s->app_key, settings::server_key());
  EXPECT_TRUE(test_support::read_file(s->files_folder + "/avatar.png").size() > 0);
}

TEST(scenario, bad_scenarios_are_refused_with_a_reason) {
  // Each text breaks one rule: not JSON, top level not an object, a section of the wrong type, an
  // account without a phone number, a fixed login without a status code, or a server address that
  // isn't a string.
  const char* bad[] = {
      "not json",
      "[]",
      R"({"accounts": {}})",
      R"({"accounts": [{"password": "x"}]})",
      R"({"accounts": [{"phoneNo": "1", "profile": []}]})",
      R"({"accounts": [{"phoneNo": "1", "login": {"msg": "x"}}]})",
      R"({"lessons": {}})",
      R"({"servers": {"25": 1}})",
      R"({"version": []})",
      R"({"appKey": {}})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    std::string error;
    EXPECT_FALSE(classroom_sim::parse_scenario(text, "", &error).has_value());
    EXPECT_FALSE(error.empty());
  }
  std::string error;
  EXPECT_FALSE(classroom_sim::load_scenario("/no/such/scenario.json", &error).has_value());
  // The message has to contain the path, so that a mistyped scenario name can be recognised from
  // the error alone.
  EXPECT_NE(error.find("/no/such/scenario.json"), std::string::npos);
}

class web_service_sim : public ::testing::Test {
 protected:
  void SetUp() override {
    // The files are written before the scenario is parsed because the scenario asks for the
    // updater's digest, which needs the file's contents.
    test_support::write_file(files_.path() + "/updater", "updater program");
    test_support::write_file(files_.path() + "/pic.png", "png bytes");
    std::string error;
    // The folder path is spliced between two raw literals and so lands in the JSON unescaped. The
    // "classroom" section must not make parsing fail, although this service has no use for it.
    auto s = classroom_sim::parse_scenario(R"({
      "accounts": [
        {"phoneNo": "13800000000", "password": "123456", "profile": {"uid": 1024, "avatar": "{base}/files/pic.png"}},
        {"phoneNo": "13811111111", "password": "123456", "login": {"statusCode": 1, "msg": "1小时后在试"}},
        {"phoneNo": "13822222222", "password": "123456", "lessons": []},
        {"phoneNo": "13833333333", "password": "123456", "login": {"statusCode": 0, "msg": "欢迎"}}
      ],
      "lessons": [{"classId": 1, "roomId": 25, "lessonName": "数学", "startTime": "now-60", "endTime": "now+60"}],
      "servers": {"25": "127.0.0.1"},
      "version": {"updaterversion": "9", "updaterdownloadurl": "{base}/files/updater",
                  "updaterchecksum": "{md5:updater}", "discription": [{"pic": "{base}/files/pic.png"}]},
      "files": ")" + files_.path() + R"(",
      "classroom": {"anything": "belongs to the classroom server"}
    })", "", &error);
    ASSERT_TRUE(s.has_value()) << error;
    sim_ = std::make_unique<classroom_sim::web_service>(*s);
    // Port 0 lets the system choose a free port, so parallel test runs don't collide. The client
    // is built afterwards because only then is the real port known.
    ASSERT_TRUE(sim_->start("127.0.0.1", 0));
    client_ = std::make_unique<httplib::Client>("127.0.0.1", sim_->port());
  }

  // When no response arrives at all, the failure is recorded and a null value is returned, so
  // callers can still index the result without crashing.
  Json::Value post(const std::string& path, const std::string& body, int expect_status = 200) {
    auto res = client_->Post(path.c_str(), body, "application/json; charset=utf-8");
    EXPECT_TRUE(res) << path;
    if (!res) return {};
    EXPECT_EQ(res->status, expect_status);
    return parse(res->body);
  }

  // Members are destroyed in reverse order: the client goes first, then the service, and the
  // folder it serves from last.
  test_support::temp_dir files_;
  std::unique_ptr<classroom_sim::web_service> sim_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(web_service_sim, sign_in_answers_by_account) {
  struct row {
    std::string phone, digest;
    int status;
    std::string msg_part;
  };
  // A fixed login with a non-zero status wins whatever the password: 13811111111 gets status 1 and
  // its message for both digests. A fixed login with status 0 still needs the right password, so
  // 13833333333 gets 0 with the correct digest and 1 with the wrong one. An unknown number gets 4.
  const row rows[] = {
      {"13800000000", k_digest, 0, ""},
      {"13800000000", password_digest("654321"), 1, ""},
      {"13900000000", k_digest, 4, ""},
      {"13811111111", k_digest, 1, "1小时后在试"},
      {"13811111111", password_digest("654321"), 1, "1小时后在试"},
      {"13833333333", k_digest, 0, "欢迎"},
      {"13833333333", password_digest("654321"), 1, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.phone + " " + r.digest);
    Json::Value answer = post("/account/login", body_of(r.phone, r.digest));
    EXPECT_EQ(answer["statusCode"].asInt(), r.status);
    EXPECT_TRUE(answer["msg"].isString());
    // An empty expected part is found at position 0 of any string, so those rows check only that
    // the message is a string.
    EXPECT_NE(answer["msg"].asString().find(r.msg_part), std::string::npos);
    EXPECT_EQ(answer.isMember("data"), r.status == 0);
  }
  Json::Value ok = post("/account/login", body_of("13800000000", k_digest));
  EXPECT_EQ(ok["data"]["uid"].asInt(), 1024);
  EXPECT_EQ(ok["data"]["phoneNo"].asString(), "13800000000");
  EXPECT_EQ(ok["data"]["avatar"].asString(), sim_->base_url() + "/files/pic.png");
}

TEST_F(web_service_sim, lessons_resolve_relative_times_and_per_pupil_lists) {
  Json::Value answer = post("/lessons/getstunowlesson", body_of("13800000000", k_digest));
  EXPECT_EQ(answer["statusCode"].asInt(), 0);
  EXPECT_EQ(answer["msg"].asString(), "");
  ASSERT_EQ(answer["data"].size(), 1u);
  const Json::Value& lesson = answer["data"][0];
  EXPECT_EQ(lesson["lessonName"].asString(), "数学");
  ASSERT_TRUE(lesson["startTime"].isIntegral());
  long long now = static_cast<long long>(std::time(nullptr));
  // The scenario says now-60 and now+60. Resolved at second 1000, these become 940 and 1060, so
  // the lesson counts as running as long as this check happens within a minute.
  EXPECT_LE(lesson["startTime"].asInt64(), now);
  EXPECT_GT(lesson["endTime"].asInt64(), now);

  Json::Value none = post("/lessons/getstunowlesson", body_of("13822222222", k_digest));
  EXPECT_EQ(none["statusCode"].asInt(), 0);
  // The pupil's own empty list replaces the shared one instead of falling back to it. The type is
  // checked separately because a null value also has size 0.
  EXPECT_TRUE(none["data"].isArray());
  EXPECT_EQ(none["data"].size(), 0u);

  EXPECT_NE(post("/lessons/getstunowlesson", body_of("13800000000", "bad"))["statusCode"].asInt(), 0);
}

// The fixture's scenario gives no key or secret, so the accepted pair here is the one from the
// settings. The room travels as a string and must match a key of the server table: "25" is known,
// "26" is not.
TEST_F(web_service_sim, server_address_needs_key_secret_and_a_known_room) {
  auto body = [](const std::string& key, const std::string& secret, const std::string& room) {
    return "{\"appKey\":\"" + key + "\",\"appSecret\":\"" + secret + "\",\"roomId\":\"" + room + "\"}\n";
  };
  Json::Value ok = post("/cluster/getServer", body(settings::server_key(), settings::server_secret(), "25"));
  EXPECT_EQ(ok["statusCode"].asInt(), 0);
  EXPECT_EQ(ok["data"]["server"].asString(), "127.0.0.1");
  EXPECT_NE(post("/cluster/getServer", body("x", settings::server_secret(), "25"))["statusCode"].asInt(), 0);
  EXPECT_NE(post("/cluster/getServer", body(settings::server_key(), "x", "25"))["statusCode"].asInt(), 0);
  Json::Value unknown = post("/cluster/getServer", body(settings::server_key(), settings::server_secret(), "26"));
  EXPECT_NE(unknown["statusCode"].asInt(), 0);
  EXPECT_FALSE(unknown.isMember("data"));
}

TEST_F(web_service_sim, version_record_names_served_files_with_their_digest) {
  Json::Value answer = post("/cluster/getVersion", body_of("13800000000", k_digest));
  EXPECT_EQ(answer["statusCode"].asInt(), 0);
  const Json::Value& data = answer["data"];
  EXPECT_EQ(data["updaterversion"].asString(), "9");
  EXPECT_EQ(data["updaterdownloadurl"].asString(), sim_->base_url() + "/files/updater");
  // The checksum is the digest of the file's bytes, so hashing the same text that the fixture
  // wrote must give the same value.
  EXPECT_EQ(data["updaterchecksum"].asString(), password_digest("updater program"));
  EXPECT_EQ(data["discription"][0]["pic"].asString(), sim_->base_url() + "/files/pic.png");
}

TEST_F(web_service_sim, bad_bodies_and_unknown_paths_get_an_envelope) {
  // The last body is valid JSON but has the phone number as a number, which is refused with 400
  // just like unreadable text.
  for (const char* body : {"", "not json", "[1]", "{\"phoneNo\":13800000000,\"password\":\"x\"}"}) {
    SCOPED_TRACE(body);
    Json::Value answer = post("/account/login", body, 400);
    EXPECT_NE(answer["statusCode"].asInt(), 0);
  }
  Json::Value missing = post("/account/nothing", "{}", 404);
  EXPECT_NE(missing["statusCode"].asInt(), 0);
}

TEST_F(web_service_sim, files_are_served_from_the_folder_only) {
  auto res = client_->Get("/files/pic.png");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "png bytes");
  EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
  // The last path would reach an existing file if the dot were resolved, yet 404 is expected: dot
  // segments are refused, not normalised. In the third path, %2e%2e is the encoded form of "..".
  for (const char* path : {"/files/none.png", "/files/../pic.png", "/files/%2e%2e/etc/passwd", "/files/./pic.png"}) {
    SCOPED_TRACE(path);
    auto r = client_->Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
  }
}

TEST_F(web_service_sim, every_request_is_recorded_with_its_exact_bytes) {
  const std::string body = body_of("13800000000", k_digest);
  post("/account/login", body);
  client_->Get("/files/pic.png");
  post("/nowhere", "{}", 404);
  // File downloads and requests answered with 404 are recorded too, in order of arrival, which
  // gives three entries.
  auto reqs = sim_->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/account/login");
  EXPECT_EQ(reqs[0].body, body);
  // The header is asked for in lower case here and in mixed case on the next line, so lookup must
  // ignore case.
  EXPECT_EQ(reqs[0].header("content-length"), std::to_string(body.size()));
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(reqs[0].remote_addr, "127.0.0.1");
  EXPECT_EQ(reqs[1].path, "/files/pic.png");
  EXPECT_EQ(reqs[2].path, "/nowhere");
  sim_->clear_requests();
  EXPECT_TRUE(sim_->requests().empty());
}

TEST(web_service_sim_answers, raw_answers_replace_an_operation) {
  std::string error;
  // A raw answer bypasses the normal checks: this scenario has no accounts, and "{}" would be no
  // valid server request. Without "httpStatus" the reply is sent with 200.
  auto s = classroom_sim::parse_scenario(R"({
    "answers": {"/account/login": {"httpStatus": 502, "body": "<html>bad gateway</html>"},
                "/cluster/getServer": {"body": "{\"statusCode\":0,\"msg\":\"\"}"}}
  })", "", &error);
  ASSERT_TRUE(s.has_value()) << error;
  classroom_sim::web_service sim(*s);
  ASSERT_TRUE(sim.start("127.0.0.1", 0));
  httplib::Client client("127.0.0.1", sim.port());
  auto login = client.Post("/account/login", body_of("1", "2"), "application/json");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 502);
  EXPECT_EQ(login->body, "<html>bad gateway</html>");
  auto server = client.Post("/cluster/getServer", "{}", "application/json");
  ASSERT_TRUE(server);
  EXPECT_EQ(server->status, 200);
  EXPECT_EQ(server->body, "{\"statusCode\":0,\"msg\":\"\"}");
  EXPECT_EQ(sim.requests().size(), 2u);

  // Refused are a list in place of the path table, an entry without a body, and a status given as
  // a string.
  for (const char* bad : {R"({"answers": []})", R"({"answers": {"/x": {"httpStatus": 200}}})",
                          R"({"answers": {"/x": {"body": "", "httpStatus": "500"}}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(classroom_sim::parse_scenario(bad, "", &error).has_value());
  }
}

TEST_F(web_service_sim, scenario_can_be_swapped_while_running) {
  classroom_sim::scenario empty;
  sim_->set_scenario(empty);
  // Status 4 is the answer for an unknown number. The same credentials sign in under the fixture's
  // scenario, so the swap took effect without a restart or a new port.
  EXPECT_EQ(post("/account/login", body_of("13800000000", k_digest))["statusCode"].asInt(), 4);
}

TEST(web_service_sim_port, busy_port_is_reported) {
  classroom_sim::web_service first(classroom_sim::scenario{});
  ASSERT_TRUE(first.start("127.0.0.1", 0));
  classroom_sim::web_service second(classroom_sim::scenario{});
  EXPECT_FALSE(second.start("127.0.0.1", first.port()));
  EXPECT_FALSE(first.start("127.0.0.1", 0));  // already running
  first.stop();
  // Stopping a service that is already stopped must be harmless.
  first.stop();
}

// The program on its own: --help, then a run on a free port until SIGTERM.
class sim_process : public test_support::child_process {
 public:
  explicit sim_process(std::vector<std::string> args) : child_process("classroom_sim", std::move(args)) {}
};

TEST(classroom_sim_program, help_explains_the_options) {
  sim_process p({"--help"});
  ASSERT_GT(p.pid(), 0);
  // Output is read to its end before waiting, since a child blocked on a full pipe would never
  // exit.
  std::string text = p.read_all();
  EXPECT_EQ(p.wait(), 0);
  for (const char* part : {"--web-port", "--classroom-port", "--scenario", "--files", "LUMO_WEB_PORT"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
}

TEST(classroom_sim_program, bad_options_and_scenarios_end_with_an_error) {
  // 70000 lies above 65535, the highest port number, so it must be rejected and not cut down to
  // fit.
  for (std::vector<std::string> args : {std::vector<std::string>{"--web-port", "70000"},
                                        std::vector<std::string>{"--bogus"},
                                        std::vector<std::string>{"--scenario", "/no/such/file.json"}}) {
    SCOPED_TRACE(args[0]);
    sim_process p(args);
    ASSERT_GT(p.pid(), 0);
    EXPECT_NE(p.wait(), 0);
  }
}

TEST(classroom_sim_program, serves_the_default_scenario_until_terminated) {
  sim_process p({"--web-port", "0", "--classroom-port", "0"});
  ASSERT_GT(p.pid(), 0);
  std::string first = p.read_line();
  auto at = first.find("http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << first;
  int port = std::stoi(first.substr(at + 17));
  httplib::Client client("127.0.0.1", port);
  // A program built with a sanitizer on a busy machine answers slowly; the default 5 s is not a deadline of ours.
  client.set_read_timeout(60, 0);
  auto res = client.Post("/account/login", body_of("13800000000", k_digest), "application/json");
  ASSERT_TRUE(res);
  Json::Value answer = parse(res->body);
  EXPECT_EQ(answer["statusCode"].asInt(), 0);
  EXPECT_EQ(answer["data"]["nickName"].asString(), "小明");
  auto avatar = client.Get("/files/avatar.png");
  ASSERT_TRUE(avatar);
  EXPECT_EQ(avatar->status, 200);
  ::kill(p.pid(), SIGTERM);
  // An exit code of 0 after the signal means the program treats termination as a normal end of its
  // run.
  EXPECT_EQ(p.wait(), 0);
}

}  // namespace
