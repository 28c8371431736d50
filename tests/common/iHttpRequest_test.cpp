// The web service's HTTP client against real cpp-httplib servers on loopback.
#include "common/iHttpRequest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/code_page.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

namespace {

using test_server = test_support::http_test_server;

// What the last request looked like on the server's side.
struct seen_request {
  // The route fills the fields on a server thread while the test reads them on its own, so both
  // sides take this lock.
  std::mutex mutex;
  std::string method, path, body, user_agent, content_type, content_length, accept;
  // Grows by one for each request, so its size counts the requests and equal ports mean the same
  // connection; the text fields above keep only the last request.
  std::vector<int> remote_ports;
};

// `seen` is held by reference and must outlive the server, so tests declare it first. The answer
// is copied into the route, because the argument is gone by the time a request arrives.
void echo_route(httplib::Server& s, seen_request& seen, const std::string& answer) {
  s.Post("/echo", [&seen, answer](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(seen.mutex);
    seen.method = req.method;
    seen.path = req.path;
    seen.body = req.body;
    seen.user_agent = req.get_header_value("User-Agent");
    seen.content_type = req.get_header_value("Content-Type");
    seen.content_length = req.get_header_value("Content-Length");
    seen.accept = req.get_header_value("Accept");
    seen.remote_ports.push_back(req.remote_port);
    res.set_content(answer, "application/json");
  });
}

class iHttpRequest_test : public ::testing::Test {
 protected:
  // With UTF-8 as the ANSI page, answers can be compared byte for byte with what the server sent.
  void SetUp() override { code_page::set_ansi(code_page::k_utf8); }
  // The page is process-wide, so the default is put back for the tests that follow.
  void TearDown() override { code_page::set_ansi(0); }
};

TEST_F(iHttpRequest_test, post_before_connect_fails_and_leaves_response) {
  iHttpRequest http;
  std::string response = "untouched";
  // Without a host there is nowhere to send to: post returns false and the caller's string keeps
  // its value.
  EXPECT_FALSE(http.post(response, "POST", "/echo", "{}\n"));
  EXPECT_EQ(response, "untouched");
}

TEST_F(iHttpRequest_test, connect_refuses_anything_but_a_plain_host) {
  seen_request seen;
  test_server server([&](httplib::Server& s) { echo_route(s, seen, "{}"); });
  // Only a bare host name or address is accepted. A scheme, path, port, user or blank would change
  // where the request goes, and a line break would add a header to it.
  for (const char* host : {"", "http://127.0.0.1", "127.0.0.1/x", "127.0.0.1:80", "user@127.0.0.1", "a b",
                           "127.0.0.1\r\nX: y"}) {
    SCOPED_TRACE(host);
    iHttpRequest http;
    EXPECT_FALSE(http.connect(host, server.port()));
    std::string response = "untouched";
    EXPECT_FALSE(http.post(response, "POST", "/echo", "{}\n"));
    EXPECT_EQ(response, "untouched");
  }
  std::lock_guard<std::mutex> lock(seen.mutex);
  // The posts failed before anything was sent: the running server recorded no request.
  EXPECT_TRUE(seen.remote_ports.empty());
}

TEST_F(iHttpRequest_test, failed_connect_drops_the_previous_connection) {
  seen_request seen;
  test_server server([&](httplib::Server& s) { echo_route(s, seen, "{}"); });
  iHttpRequest http;
  ASSERT_TRUE(http.connect("127.0.0.1", server.port()));
  // The first server is still running, so if this failed connect kept the old host, the post below
  // would succeed there.
  EXPECT_FALSE(http.connect("bad/host", server.port()));
  std::string response = "untouched";
  EXPECT_FALSE(http.post(response, "POST", "/echo", "{}\n"));
  EXPECT_EQ(response, "untouched");
}

TEST_F(iHttpRequest_test, request_carries_its_line_headers_and_body) {
  seen_request seen;
  test_server server([&](httplib::Server& s) { echo_route(s, seen, "{\"statusCode\":0}"); });
  iHttpRequest http;
  ASSERT_TRUE(http.connect("127.0.0.1", server.port()));
  // The closing line break belongs to the body, so it has to arrive and be counted in
  // Content-Length.
  const std::string body = "{\"password\":\"x\",\"phoneNo\":\"1\"}\n";
  std::string response;
  ASSERT_TRUE(http.post(response, "POST", "/echo", body));
  EXPECT_EQ(response, "{\"statusCode\":0}");
  std::lock_guard<std::mutex> lock(seen.mutex);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/echo");
  EXPECT_EQ(seen.body, body);
  EXPECT_EQ(seen.content_length, std::to_string(body.size()));
  EXPECT_EQ(seen.user_agent, "Rasko100");
  EXPECT_EQ(seen.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(seen.accept, "*/*");
}

TEST_F(iHttpRequest_test, path_with_blank_or_without_slash_is_refused) {
  seen_request seen;
  test_server server([&](httplib::Server& s) { echo_route(s, seen, "{}"); });
  iHttpRequest http;
  ASSERT_TRUE(http.connect("127.0.0.1", server.port()));
  // The path becomes part of the request line, where a blank ends it and a line break starts a
  // header. The third entry would send a header of its own.
  for (const char* path : {"echo", "", "/echo HTTP/1.1\r\nX: y", "/ec ho"}) {
    SCOPED_TRACE(path);
    std::string response = "untouched";
    EXPECT_FALSE(http.post(response, "POST", path, "{}\n"));
    EXPECT_EQ(response, "untouched");
  }
}

TEST_F(iHttpRequest_test, answers_of_any_length_come_back_whole) {
  std::string pattern;
  // Since 7 and 26 have no common factor, the pattern runs through all 26 letters before it
  // repeats. 1024 is not a multiple of 26, so a block of that size lost or sent twice shifts the
  // letters and shows up.
  for (int i = 0; i < 6000; ++i) pattern += static_cast<char>('a' + (i * 7) % 26);
  test_server server([&](httplib::Server& s) {
    s.Post("/len", [&](const httplib::Request& req, httplib::Response& res) {
      res.set_content(pattern.substr(0, std::stoul(req.body)), "text/plain");
    });
  });
  iHttpRequest http;
  ASSERT_TRUE(http.connect("127.0.0.1", server.port()));
  // An empty answer, the sizes around 1024, and one that spans several blocks of that size.
  for (size_t size : {0u, 1u, 1023u, 1024u, 1025u, 5000u}) {
    SCOPED_TRACE(size);
    // The old text must be replaced, not added to, even by an empty answer.
    std::string response = "old";
    ASSERT_TRUE(http.post(response, "POST", "/len", std::to_string(size)));
    EXPECT_EQ(response, pattern.substr(0, size));
  }
}

TEST_F(iHttpRequest_test, answers_over_the_limit_fail_and_say_why) {
  const std::size_t limit = iHttpRequest::answer_limit;
  test_server server([&](httplib::Server& s) {
    s.Post("/sized", [&](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.body), 'x'), "text/plain");
    });
    // No length and no end: only the limit stops it.
    s.Post("/endless", [](const httplib::Request&, httplib::Response& res) { test_support::answer_forever(res); });
  });
  iHttpRequest http;
  ASSERT_TRUE(http.connect("127.0.0.1", server.port()));
  std::string response = "old";
  // Exactly the limit is still accepted; the first row below asks for one byte more.
  ASSERT_TRUE(http.post(response, "POST", "/sized", std::to_string(limit)));
  EXPECT_EQ(response.size(), limit);
  EXPECT_TRUE(http.last_error().empty());

  struct row {
    const char* what;
    const char* path;
    std::string body;
  } rows[] = {{"announced one byte over", "/sized", std::to_string(limit + 1)}, {"endless", "/endless", ""}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    response = "old";
    EXPECT_FALSE(http.post(response, "POST", r.path, r.body));
    // What had already been received is not handed over when the limit is passed.
    EXPECT_EQ(response, "old");
    // The reason is the same whether the length was announced or the bytes kept coming.
    EXPECT_EQ(http.last_error(), "answer larger than " + std::to_string(limit) + " bytes");
  }
  // The connection is still usable afterwards.
  ASSERT_TRUE(http.post(response, "POST", "/sized", "2"));
  EXPECT_EQ(response, "xx");
}

TEST(answer_excerpt, keeps_short_answers_and_cuts_long_ones_after_a_whole_character) {
  EXPECT_EQ(answer_excerpt("{\"statusCode\":0}"), "{\"statusCode\":0}");
  EXPECT_EQ(answer_excerpt(std::string(4096, 'a')), std::string(4096, 'a'));
  // The cut after 4096 bytes would fall between \xD1 and \xA7, which form one character in GBK and
  // in UTF-8 alike, so \xD1 goes too and 4095 bytes stay. The size named is that of the whole
  // answer: 4095 + 2 + 10000 = 14097.
  std::string long_answer = std::string(4095, 'a') + "\xD1\xA7" + std::string(10000, 'b');
  EXPECT_EQ(answer_excerpt(long_answer), std::string(4095, 'a') + "... (14097 bytes)");
}

TEST_F(iHttpRequest_test, error_status_with_json_body_is_returned_with_true) {
  const std::string envelope = "{\"msg\":\"server error\",\"statusCode\":500}";
  test_server server([&](httplib::Server& s) {
    s.Post("/fail", [&](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content(envelope, "application/json");
    });
  });
  iHttpRequest http;
  ASSERT_TRUE(http.connect("127.0.0.1", server.port()));
  std::string response;
  // True means that an answer arrived, not that the service was content with the request. The
  // caller still needs the body, which carries the service's own error message.
  EXPECT_TRUE(http.post(response, "POST", "/fail", "{}\n"));
  EXPECT_EQ(response, envelope);
  // A path the server does not know still yields its error page.
  response.clear();
  EXPECT_TRUE(http.post(response, "POST", "/nowhere", "{}\n"));
}

TEST_F(iHttpRequest_test, chinese_answer_arrives_in_the_ansi_code_page) {
  test_server server([&](httplib::Server& s) {
    s.Post("/zh", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"msg\":\"你好\"}", "application/json");
    });
  });
  // Replaces the page chosen in SetUp, and must come before the post that converts the answer.
  code_page::set_ansi(code_page::k_gbk);
  iHttpRequest http;
  ASSERT_TRUE(http.connect("127.0.0.1", server.port()));
  std::string response;
  ASSERT_TRUE(http.post(response, "POST", "/zh", "{}\n"));
  // The two characters take six bytes in UTF-8 and four in GBK: C4 E3 and BA C3.
  EXPECT_EQ(response, "{\"msg\":\"\xC4\xE3\xBA\xC3\"}");
}

TEST_F(iHttpRequest_test, connection_is_kept_between_requests) {
  seen_request seen;
  test_server server([&](httplib::Server& s) { echo_route(s, seen, "{}"); });
  iHttpRequest http;
  ASSERT_TRUE(http.connect("127.0.0.1", server.port()));
  std::string response;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(http.post(response, "POST", "/echo", "{}\n"));
  std::lock_guard<std::mutex> lock(seen.mutex);
  ASSERT_EQ(seen.remote_ports.size(), 3u);
  // The port is the client's end of the connection. A new connection would normally come from
  // another port, so equal numbers show that the first one was used again.
  EXPECT_EQ(seen.remote_ports[0], seen.remote_ports[1]);
  EXPECT_EQ(seen.remote_ports[1], seen.remote_ports[2]);
}

TEST_F(iHttpRequest_test, connect_replaces_the_previous_host) {
  test_server first([](httplib::Server& s) {
    s.Post("/who", [](const httplib::Request&, httplib::Response& res) { res.set_content("first", "text/plain"); });
  });
  test_server second([](httplib::Server& s) {
    s.Post("/who", [](const httplib::Request&, httplib::Response& res) { res.set_content("second", "text/plain"); });
  });
  iHttpRequest http;
  std::string response;
  ASSERT_TRUE(http.connect("127.0.0.1", first.port()));
  ASSERT_TRUE(http.post(response, "POST", "/who", "{}\n"));
  EXPECT_EQ(response, "first");
  // A second connect on the same object must drop the kept connection, or the next post would
  // still reach the first server.
  ASSERT_TRUE(http.connect("127.0.0.1", second.port()));
  ASSERT_TRUE(http.post(response, "POST", "/who", "{}\n"));
  EXPECT_EQ(response, "second");
}

TEST_F(iHttpRequest_test, refused_connection_fails_and_leaves_response) {
  std::uint16_t closed_port = 0;
  {
    // Lives just long enough to be given a port. After the block nothing listens there, so the
    // number is a real one that refuses connections.
    test_server gone([](httplib::Server&) {});
    closed_port = gone.port();
  }
  iHttpRequest http;
  // Succeeds although the server is gone: an unreachable host only shows up in post.
  ASSERT_TRUE(http.connect("127.0.0.1", closed_port));
  std::string response = "untouched";
  EXPECT_FALSE(http.post(response, "POST", "/echo", "{}\n"));
  EXPECT_EQ(response, "untouched");
}

TEST_F(iHttpRequest_test, limits_are_sixty_and_thirty_seconds) {
  iHttpRequest http;
  EXPECT_EQ(http.connect_limit(), std::chrono::seconds(60));
  EXPECT_EQ(http.stall_limit(), std::chrono::seconds(30));
}

// The stall limit itself, shortened so the test does not wait out the
// usual 30 s: a server that stops mid-body or never answers makes the
// request fail instead of hanging.
TEST_F(iHttpRequest_test, server_stalling_fails_at_the_stall_limit) {
  // Declared before the server, so it is destroyed after it; the routes hold a reference to it.
  test_support::gate gate;
  test_server server([&](httplib::Server& s) {
    // Announces 5000 bytes, sends 100 and then nothing.
    s.Post("/stall", [&](const httplib::Request&, httplib::Response& res) {
      test_support::answer_then_hold(res, 5000, 100, gate, "application/json");
    });
    s.Post("/silent", [&](const httplib::Request&, httplib::Response& res) {
      // Keeps the server's thread here until release, so the client gets not even a status line.
      gate.wait();
      res.set_content("late", "text/plain");
    });
  });
  iHttpRequest http;
  // Only the stall limit is shortened; the connect limit keeps its usual 60 s.
  http.set_limits(std::chrono::seconds(60), std::chrono::seconds(1));
  for (const char* path : {"/stall", "/silent"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(http.connect("127.0.0.1", server.port()));
    std::string response = "untouched";
    EXPECT_FALSE(http.post(response, "POST", path, "{}\n"));
    // The 100 bytes that "/stall" did send must not reach the caller as if they were an answer.
    EXPECT_EQ(response, "untouched");
  }
  // Lets the waiting routes finish before the server is destroyed at the end of the test.
  gate.release();
}

// A service that trickles a byte now and then passes the low-speed rule; the
// total limit ends the request all the same.
TEST_F(iHttpRequest_test, a_trickling_answer_fails_at_the_total_limit) {
  test_server server([&](httplib::Server& s) {
    s.Post("/trickle", [&](const httplib::Request&, httplib::Response& res) { test_support::answer_trickling(res); });
  });
  iHttpRequest http;
  EXPECT_EQ(http.total_limit(), std::chrono::seconds(10));
  // The stall limit is well below the total limit used later, so an answer that counted as stalled
  // would end too early for the time check.
  http.set_limits(std::chrono::seconds(60), std::chrono::seconds(1));
  ASSERT_TRUE(http.connect("127.0.0.1", server.port()));
  std::string response = "untouched";
  const auto started = std::chrono::steady_clock::now();
  {
    // Sets the total limit, and optionally a cancel flag, for as long as the object lives. The
    // block around it ends that life before the usual limit is checked again. The null pointer
    // means no cancel flag.
    iHttpRequest::request_scope scope(http, std::chrono::milliseconds(1500), nullptr);
    EXPECT_EQ(http.total_limit(), std::chrono::milliseconds(1500));
    EXPECT_FALSE(http.post(response, "POST", "/trickle", "{}\n"));
  }
  // Past the 1 s low-speed rule, which the trickle keeps meeting.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1400));
  EXPECT_EQ(response, "untouched");
  // Leaves out the first letter so that "Timeout" and "timeout" both match.
  EXPECT_NE(http.last_error().find("imeout"), std::string::npos) << http.last_error();
  // The end of the scope has brought back the usual limit.
  EXPECT_EQ(http.total_limit(), std::chrono::seconds(10));
}

TEST_F(iHttpRequest_test, a_set_cancel_flag_ends_a_request_that_waits_for_its_answer) {
  test_support::gate gate;
  test_server server([&](httplib::Server& s) {
    s.Post("/silent", [&](const httplib::Request&, httplib::Response& res) {
      gate.wait();
      res.set_content("late", "text/plain");
    });
  });
  iHttpRequest http;
  ASSERT_TRUE(http.connect("127.0.0.1", server.port()));
  // The client only gets its address, so the flag has to outlive the scope below.
  std::atomic<bool> cancelled{false};
  std::thread canceller([&] {
    // Waits until the route has reached the gate, so the flag is set while a request is really
    // under way and not before it starts.
    test_support::wait_until([&] { return gate.entered.load(); });
    cancelled = true;
  });
  std::string response = "untouched";
  {
    // A full minute, far longer than the test needs, so that the flag and not the limit ends the
    // request.
    iHttpRequest::request_scope scope(http, std::chrono::minutes(1), &cancelled);
    EXPECT_FALSE(http.post(response, "POST", "/silent", "{}\n"));
  }
  // The thread uses the gate and the flag by reference and must have ended before they go away.
  canceller.join();
  EXPECT_EQ(http.last_error(), "cancelled");
  EXPECT_EQ(response, "untouched");
  // From now on the route no longer blocks, so the post below gets its "late" at once. It runs
  // outside the scope, where the flag, still true, no longer applies.
  gate.release();
  // The client works on for the next caller.
  EXPECT_TRUE(http.post(response, "POST", "/silent", "{}\n"));
  EXPECT_EQ(response, "late");
}

TEST_F(iHttpRequest_test, the_answer_keeps_its_http_status_for_the_caller) {
  test_server server([&](httplib::Server& s) {
    s.Post("/gateway", [&](const httplib::Request&, httplib::Response& res) {
      res.status = 502;
      res.set_content("<html>Bad Gateway</html>", "text/html");
    });
    s.Post("/ok", [&](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  });
  iHttpRequest http;
  ASSERT_TRUE(http.connect("127.0.0.1", server.port()));
  std::string response;
  EXPECT_TRUE(http.post(response, "POST", "/gateway", "{}\n"));
  // post returns true for a gateway's error page as well, so the status is how a caller tells it
  // from an answer of the service.
  EXPECT_EQ(http.last_status(), 502);
  EXPECT_TRUE(http.post(response, "POST", "/ok", "{}\n"));
  EXPECT_EQ(http.last_status(), 200);
  // Port 1 on loopback normally has no listener, so the post fails without any answer.
  ASSERT_TRUE(http.connect("127.0.0.1", 1));
  EXPECT_FALSE(http.post(response, "POST", "/ok", "{}\n"));
  // The 200 of the request before must not remain: 0 stands for no answer.
  EXPECT_EQ(http.last_status(), 0);
}

TEST(web_service_client, one_instance_and_one_lock_for_the_process) {
  // Equal addresses show that each call returns a reference to the same object and not to a new
  // one.
  EXPECT_EQ(&web_service_client(), &web_service_client());
  EXPECT_EQ(&web_service_lock(), &web_service_lock());
  std::string response = "untouched";
  // The client is shared by the whole process, so its lock is held around the post, as any user of
  // it should do.
  std::lock_guard<std::mutex> lock(web_service_lock());
  // Nothing has connected the process-wide client in this test binary.
  EXPECT_FALSE(web_service_client().post(response, "POST", "/x", "{}\n"));
  EXPECT_EQ(response, "untouched");
}

}  // namespace
