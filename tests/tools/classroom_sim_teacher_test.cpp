// The teacher's side of the simulator: commands for one pupil, the live
// events over real HTTP on loopback, the command endpoint, and the bound on
// what a view that does not read may hold. Pupils are real client sessions.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "student/classroom_session.h"
#include "tests/support/test_support.h"
#include "tools/classroom_sim/classroom_server.h"
#include "tools/classroom_sim/scenario.h"
#include "tools/classroom_sim/teacher_feed.h"
#include "tools/classroom_sim/web_service.h"

namespace {

using namespace std::chrono_literals;
using classroom_sim::classroom_server;
using classroom_sim::teacher_feed;
using test_support::wait_until;

const char* const k_digest = "e10adc3949ba59abbe56e057f20f883e";

// Counts without overlap, because the search goes on after the whole match: "aa" is found once in
// "aaa". The part must not be empty, or the step would be zero and the loop would not end.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) ++n;
  return n;
}

// One pupil's client session, with the questions that reached it.
struct pupil {
  // The handler goes in before the connection is made, so that a question sent right after login
  // finds somewhere to go. The constructor returns once the login is sent, not once it is
  // answered; tests that need the pupil in class wait for logged_in_count or for the event that
  // shows it.
  pupil(classroom_server& server, std::int32_t uid, const std::string& phone) : uid(uid) {
    session.set_question_handler(&pupil::store, this);
    EXPECT_TRUE(session.connect("127.0.0.1", server.port()));
    EXPECT_TRUE(session.send_login(phone, k_digest, uid, 101, 25));
  }
  // Takes the handler away while the mutex and the list it writes to still exist.
  ~pupil() { session.set_question_handler(nullptr, nullptr); }
  // The handler is a plain function with a context pointer, so self carries the pupil back in. The
  // lock pairs with the one in seen(), which the test thread calls while questions may be
  // arriving.
  static void store(const std::string& text, std::int64_t, void* self) {
    auto* p = static_cast<pupil*>(self);
    std::lock_guard<std::mutex> lock(p->mutex);
    p->questions.push_back(text);
  }
  // Returns a copy made under the lock, so the caller can look through it while more questions
  // come in.
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return questions;
  }
  std::int32_t uid;
  std::mutex mutex;
  std::vector<std::string> questions;
  // Declared last and so destroyed first: the session is gone before the mutex and the list that
  // store() uses.
  classroom_session session;
};

// The x of every point in the `points` events of `text`, by pupil, in order.
std::map<std::int64_t, std::vector<std::uint32_t>> points_of(const std::string& text) {
  std::map<std::int64_t, std::vector<std::uint32_t>> out;
  const std::string head = "event: points\ndata: ";
  // Takes the JSON between the head and the end of its line. Several events for one pupil are
  // joined in the order they stand in the text, so a test can compare the whole list without
  // caring how the points were batched.
  for (auto at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
    const auto end = text.find('\n', at + head.size());
    Json::Value v;
    EXPECT_TRUE(Json::Reader().parse(text.substr(at + head.size(), end - at - head.size()), v));
    auto& xs = out[v["uid"].asInt64()];
    // A point is written as [line, x, y], so index 1 is x: [1,100,200] adds 100. The tests number
    // their points through x, which makes a lost, repeated or misplaced point show up in the list.
    for (const auto& point : v["points"]) xs.push_back(point[1].asUInt());
  }
  return out;
}

// A pupil with no points event counts as 0, so this can be polled before the first point has come.
std::size_t point_count(const std::string& text, std::int64_t uid) {
  const auto all = points_of(text);
  const auto it = all.find(uid);
  return it == all.end() ? 0 : it->second.size();
}

// A view's event stream read over HTTP on a thread of its own, as a browser would.
class event_reader {
 public:
  explicit event_reader(int port, const std::string& path = "/teacher/events") : client_("127.0.0.1", port) {
    // A quiet stream may carry nothing for 15 s until its heartbeat; the longer timeout keeps the
    // client from giving up in between.
    client_.set_read_timeout(60, 0);
    thread_ = std::thread([this, path] {
      // Get does not return while the stream is open. The receiver adds each piece to text_ as it
      // comes, and returning false from it makes the client abandon the request.
      auto res = client_.Get(path.c_str(), [this](const char* data, std::size_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        text_.append(data, n);
        return !stop_.load();
      });
      std::lock_guard<std::mutex> lock(mutex_);
      // Status and end are set under one lock, so a test that sees ended() also sees the final
      // status. It is -1 when there was no HTTP answer; a refused view ends with the status it was
      // given.
      status_ = res ? res->status : -1;
      ended_ = true;
    });
  }
  ~event_reader() {
    // The order matters: the flag makes the receiver refuse further data, stop() breaks a read
    // that is waiting on a silent stream, and only then can the join return promptly.
    stop_ = true;
    client_.stop();
    thread_.join();
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  bool ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
  }
  int status() {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
  }
  // Waits for at least this many matches, since more events may arrive between two polls; an exact
  // count could be stepped over.
  bool wait_for(const std::string& part, std::size_t times = 1) {
    return wait_until([&] { return count_of(text(), part) >= times; });
  }
  // Until `n` points of the pupil have come.
  bool wait_for_points(std::int64_t uid, std::size_t n) {
    return wait_until([&] { return point_count(text(), uid) >= n; });
  }
  // Until the pupil's point numbered `x` has come.
  bool wait_for_point(std::int64_t uid, std::uint32_t x) {
    // Looks for one particular point rather than a number of them. That also works for a view
    // whose starting state left out older points, where the count to expect is not known
    // beforehand.
    return wait_until([&] {
      const auto all = points_of(text());
      const auto it = all.find(uid);
      return it != all.end() && std::find(it->second.begin(), it->second.end(), x) != it->second.end();
    });
  }

 private:
  httplib::Client client_;
  std::mutex mutex_;
  std::string text_;
  // Stays 0 as long as the request is running.
  int status_ = 0;
  bool ended_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The simulator as the program sets it up: classroom server, feed, web service.
struct teacher_fixture {
  // The limit on what one view may have queued defaults to 16 MiB, far more than these tests
  // write; tests of the limit itself pass a few kilobytes instead.
  explicit teacher_fixture(std::size_t max_queued = 16u << 20)
      : feed(server, [](std::int64_t uid, const std::string&) {
          // Only pupil 1024 has a nickname; any other uid gets an empty one.
          return uid == 1024 ? std::string("小明") : std::string();
        }, max_queued),
        web(classroom_sim::scenario{}) {
    // Port 0 lets the system choose a free port, which is then asked for with port(). The view is
    // attached to the web service before that service starts to take requests.
    EXPECT_TRUE(server.start("127.0.0.1", 0));
    web.serve_teacher_view(server, feed);
    EXPECT_TRUE(web.start("127.0.0.1", 0));
  }
  ~teacher_fixture() {
    // The web service, which serves views from the feed and passes commands to the classroom
    // server, stops before the server does.
    web.stop();
    server.stop();
  }
  // Uses a fresh connection for each command, so a refusal that closes one cannot affect the next.
  // Extra headers let a test send its own Host or Origin.
  httplib::Result post(const std::string& body, const httplib::Headers& headers = {}) {
    httplib::Client c("127.0.0.1", web.port());
    return c.Post("/teacher/command", headers, body, "text/plain");
  }
  // The order of these members counts: the feed is built on the server, so the server must be
  // constructed before it and destroyed after it.
  classroom_server server;
  teacher_feed feed;
  classroom_sim::web_service web;
};

TEST(teacher_commands, one_pupil_gets_what_is_sent_to_them_and_no_one_else) {
  classroom_server server;
  ASSERT_TRUE(server.start("127.0.0.1", 0));
  pupil a(server, 1, "13800000001");
  pupil b(server, 2, "13800000002");
  // Logins arrive in their own time. Without this wait, a command could find the pupil not yet in
  // class and be refused.
  ASSERT_TRUE(wait_until([&] { return server.logged_in_count() == 2; }));

  // The pupil without the lower uid is addressed first, and alone. Had the question leaked to a,
  // it would be the first one in a's list, where the text "both" is looked for below.
  EXPECT_EQ(server.execute("to 2 push 7 <p>only b</p>"), "question sent to 1 pupil");
  ASSERT_TRUE(wait_until([&] { return b.seen().size() == 1; }));
  EXPECT_NE(b.seen()[0].find("only b"), std::string::npos);
  EXPECT_EQ(server.execute("push 8 <p>both</p>"), "question sent to 2 pupils");
  ASSERT_TRUE(wait_until([&] { return a.seen().size() == 1 && b.seen().size() == 2; }));
  // Only a's copy was ever sent to a.
  EXPECT_NE(a.seen()[0].find("both"), std::string::npos);
  EXPECT_EQ(server.execute("to 1 repush"), "question sent to 1 pupil");
  EXPECT_EQ(server.execute("to 1 gather"), "gather sent to 1 pupil");
  // Being told that class is over does not close the connection: the drop that follows still finds
  // one to close.
  EXPECT_EQ(server.execute("to 1 end"), "end of class sent to 1 pupil");

  EXPECT_EQ(server.execute("to 1 drop"), "dropped 1 connection(s)");
  // The drop is answered before the server has necessarily noticed that the pupil is gone, so the
  // next command waits for the count to fall.
  ASSERT_TRUE(wait_until([&] { return server.logged_in_count() == 1; }));
  EXPECT_EQ(server.execute("gather"), "gather sent to 1 pupil");
}

TEST(teacher_commands, a_bad_pupil_command_is_refused_with_a_reason) {
  classroom_server server;
  ASSERT_TRUE(server.start("127.0.0.1", 0));
  pupil a(server, 1, "13800000001");
  ASSERT_TRUE(wait_until([&] { return server.logged_in_count() == 1; }));
  // A missing uid and one that is not a number get the same answer. A command that cannot be aimed
  // at one pupil, such as status or a second "to", is refused even though the uid is good. The
  // last row has a good pupil and a good verb, so the reason comes from push itself.
  const struct {
    const char* command;
    const char* reply;
  } cases[] = {
      {"to", "error: to needs a pupil's uid: to <uid> <command>"},
      {"to x push 1", "error: to needs a pupil's uid: to <uid> <command>"},
      {"to 1", "error: to <uid> takes push, repush, gather, end or drop"},
      {"to 1 status", "error: to <uid> takes push, repush, gather, end or drop"},
      {"to 1 to 1 push 3", "error: to <uid> takes push, repush, gather, end or drop"},
      {"to 99 push 3", "error: pupil 99 is not in class"},
      {"to 99 drop", "error: pupil 99 is not in class"},
      {"to 1 push", "error: push needs a question id (a 32-bit integer): push <questionId> [html]"},
  };
  for (const auto& c : cases) EXPECT_EQ(server.execute(c.command), c.reply) << c.command;
  EXPECT_TRUE(a.seen().empty());
}

TEST(teacher_view, a_late_view_gets_the_state_once_then_only_what_is_new) {
  teacher_fixture f;
  pupil p(f.server, 1024, "13800000000");
  ASSERT_TRUE(wait_until([&] { return f.server.logged_in_count() == 1; }));
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(p.session.send_pen(1024, 101, 25, 1, 100 + i, 200, "1536.0.1.2"));
  // The points must be in the server before the view opens; otherwise they could arrive live and
  // the test would not show that they belong to the starting state.
  ASSERT_TRUE(wait_until([&] { return f.server.pen_point_count(1024) == 3; }));

  event_reader view(f.web.port());
  ASSERT_TRUE(view.wait_for_points(1024, 3));
  std::string text = view.text();
  // Both searches give the same position only if the first event in the stream is the reset.
  EXPECT_EQ(text.find("event: reset"), text.find("event:"));
  EXPECT_NE(text.find("\"nickname\":\"小明\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"connection\":\"in class\""), std::string::npos) << text;
  EXPECT_NE(text.find("event: points\ndata: {\"uid\":1024,\"page\":\"1536.0.1.2\",\"points\":[[1,100,200]]}\n\n"),
            std::string::npos)
      << text;

  // This point goes to a view that is already open, so it must come live and not through a second
  // copy of the state.
  ASSERT_TRUE(p.session.send_pen(1024, 101, 25, 1, 103, 200, "1536.0.1.2"));
  ASSERT_TRUE(view.wait_for_point(1024, 103));
  // A second view now starts from all four; the first got each point once.
  event_reader second(f.web.port());
  ASSERT_TRUE(second.wait_for_points(1024, 4));
  ASSERT_TRUE(p.session.send_pen(1024, 101, 25, 1, 104, 200, "1536.0.1.2"));
  ASSERT_TRUE(view.wait_for_point(1024, 104));
  ASSERT_TRUE(second.wait_for_point(1024, 104));
  const std::vector<std::uint32_t> all = {100, 101, 102, 103, 104};
  // Comparing whole lists shows that the change from state to live leaves neither a gap nor a
  // repeat. The first view took 100 to 102 as state, the second 100 to 103.
  EXPECT_EQ(points_of(view.text()).at(1024), all);
  EXPECT_EQ(points_of(second.text()).at(1024), all);
  // Opening the second view did not make the first one start over.
  EXPECT_EQ(count_of(view.text(), "event: reset"), 1u);
}

TEST(teacher_view, a_pupils_points_come_batched_between_their_other_events) {
  // No classroom server is behind this feed; the test calls on_pen and on_pupil itself, so the
  // order of events is exact and nothing has to be waited for.
  teacher_feed feed(nullptr);
  auto view = feed.open();
  std::string text;
  // Takes the opening state out of the way, so that the next take holds just the events made
  // below.
  ASSERT_TRUE(view->take(text, 0ms));
  auto point = [&](std::int64_t uid, std::uint32_t x, const std::string& page) {
    classroom_sim::pen_point p;
    p.uid = uid;
    p.line = 2;
    p.x = x;
    p.y = 7;
    p.page = page;
    feed.on_pen(p);
  };
  classroom_sim::pupil_change clear;
  clear.what = classroom_sim::pupil_change::kind::clear;
  clear.uid = 1;
  for (std::uint32_t x = 0; x < 100; ++x) point(1, x, "a");
  // Another pupil's point does not break a batch. Pupil 1's next point on page a still joins the
  // first event, which ends up with 101 points, x from 0 to 100.
  point(2, 0, "a");
  point(1, 100, "a");
  point(1, 101, "b");  // another page
  // The clear must keep its place among this pupil's points. If 102 were joined to the event
  // holding 101, it would come before the clear and be wiped with it, although it was drawn
  // afterwards.
  feed.on_pupil(clear);
  point(1, 102, "b");
  text.clear();
  ASSERT_TRUE(view->take(text, 0ms));
  std::vector<std::string> events;
  // Splits the text at the blank line that ends each event. The step of 2 skips that blank line,
  // and text left without one fails the test.
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find("\n\n", at);
    ASSERT_NE(end, std::string::npos);
    events.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  ASSERT_EQ(events.size(), 5u) << text;
  // Builds the expected list [2,0,7],[2,1,7] and so on up to [2,100,7]; the first entry stands
  // outside the loop because it has no comma before it.
  std::string first_hundred = "[2,0,7]";
  for (int x = 1; x <= 100; ++x) first_hundred += ",[2," + std::to_string(x) + ",7]";
  EXPECT_EQ(events[0], "event: points\ndata: {\"uid\":1,\"page\":\"a\",\"points\":[" + first_hundred + "]}");
  EXPECT_EQ(events[1], "event: points\ndata: {\"uid\":2,\"page\":\"a\",\"points\":[[2,0,7]]}");
  EXPECT_EQ(events[2], "event: points\ndata: {\"uid\":1,\"page\":\"b\",\"points\":[[2,101,7]]}");
  // A search backwards from position 0 can match only at the start, so this is a test for the
  // prefix.
  EXPECT_EQ(events[3].rfind("event: pupil\n", 0), 0u);
  EXPECT_EQ(events[4], "event: points\ndata: {\"uid\":1,\"page\":\"b\",\"points\":[[2,102,7]]}");
}

TEST(teacher_view, a_view_chooses_how_often_it_is_written) {
  teacher_fixture f;
  pupil p(f.server, 1024, "13800000000");
  ASSERT_TRUE(wait_until([&] { return f.server.logged_in_count() == 1; }));
  event_reader at_once(f.web.port(), "/teacher/events?batch=0");
  event_reader slow(f.web.port(), "/teacher/events?batch=1000");
  // Both views must have their starting state before the points are sent, so that the points reach
  // them as live events and the batch time applies.
  ASSERT_TRUE(at_once.wait_for("event: reset"));
  ASSERT_TRUE(slow.wait_for("event: reset"));
  for (std::uint32_t x = 0; x < 50; ++x) ASSERT_TRUE(p.session.send_pen(1024, 101, 25, 1, x, 7, "p"));
  ASSERT_TRUE(at_once.wait_for_points(1024, 50));
  ASSERT_TRUE(slow.wait_for_points(1024, 50));
  std::vector<std::uint32_t> all(50);
  for (std::uint32_t x = 0; x < 50; ++x) all[x] = x;
  EXPECT_EQ(points_of(at_once.text()).at(1024), all);
  // A longer wait between writes changes how the points are grouped, not which ones come or in
  // what order.
  EXPECT_EQ(points_of(slow.text()).at(1024), all);
  // Written at most once a second, the view got the fifty in one or two events.
  EXPECT_LE(count_of(slow.text(), "event: points"), 2u);

  // One below the range, one above it, one that is not a number, and a value left empty. The empty
  // one is refused too, and does not count as leaving batch out.
  for (const char* bad : {"-1", "1001", "x", ""}) {
    SCOPED_TRACE(bad);
    httplib::Client c("127.0.0.1", f.web.port());
    auto r = c.Get((std::string("/teacher/events?batch=") + bad).c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "batch is the milliseconds between a view's writes, 0 to 1000");
  }
}

TEST(teacher_view, question_and_connection_changes_arrive_as_pupil_events) {
  teacher_fixture f;
  // Opened before the pupil connects, so the login has to arrive as a change and not as part of
  // the starting state.
  event_reader view(f.web.port());
  ASSERT_TRUE(view.wait_for("event: reset"));
  pupil p(f.server, 1024, "13800000000");
  ASSERT_TRUE(view.wait_for("\"connection\":\"in class\""));
  EXPECT_EQ(f.server.execute("push 5 <p>q</p>"), "question sent to 1 pupil");
  ASSERT_TRUE(view.wait_for("\"question\":\"writing\",\"questionId\":5"));
  // The client's clear of a fresh page changes nothing the teacher sees but the count.
  ASSERT_TRUE(p.session.send_clear_pen_path(1024, 101, 25));
  ASSERT_TRUE(view.wait_for("\"clears\":1"));
  // This can be checked at once because the event that counts the clear has already come.
  EXPECT_EQ(count_of(view.text(), "\"question\":\"cleared\""), 0u);
  // With a point on the page, the same clear now does change the question's state to cleared.
  ASSERT_TRUE(p.session.send_pen(1024, 101, 25, 1, 10, 10, "p"));
  ASSERT_TRUE(p.session.send_clear_pen_path(1024, 101, 25));
  ASSERT_TRUE(view.wait_for("\"question\":\"cleared\""));
  EXPECT_NE(view.text().find("\"question\":\"cleared\",\"questionId\":5,\"uid\":1024"), std::string::npos)
      << view.text();
  ASSERT_TRUE(p.session.send_pen(1024, 101, 25, 2, 11, 11, "p"));
  ASSERT_TRUE(view.wait_for("\"question\":\"writing\"", 2));
  ASSERT_TRUE(p.session.send_question_end(1024, 101, 25));
  ASSERT_TRUE(view.wait_for("\"question\":\"submitted\""));
  // A view opened now holds only the point drawn after the clear.
  event_reader late(f.web.port());
  ASSERT_TRUE(late.wait_for("\"question\":\"submitted\""));
  ASSERT_TRUE(late.wait_for_point(1024, 11));
  // Point 10 was drawn before the clear and is gone from the state; point 11 came after it and
  // stays, also once the question is submitted.
  EXPECT_EQ(points_of(late.text()).at(1024), std::vector<std::uint32_t>{11});
  ASSERT_TRUE(p.session.send_bye(1024, 101, 25));
  ASSERT_TRUE(view.wait_for("\"connection\":\"left\""));
}

TEST(teacher_view, the_command_endpoint_answers_as_the_pipe_does) {
  teacher_fixture f;
  pupil p(f.server, 1024, "13800000000");
  ASSERT_TRUE(wait_until([&] { return f.server.logged_in_count() == 1; }));
  auto r = f.post("push 9 <p>分数</p>");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "question sent to 1 pupil");
  ASSERT_TRUE(wait_until([&] { return p.seen().size() == 1; }));
  EXPECT_NE(p.seen()[0].find("分数"), std::string::npos);
  // One newline at the end is accepted. A newline with a second command after it is refused in the
  // table below.
  r = f.post("status\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, f.server.execute("status"));
  r = f.post("to 1024 gather");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "gather sent to 1 pupil");

  // The drops with a foreign Origin or Host are well-formed commands for a pupil who is in class,
  // so the header is the one thing that can get them refused. The start of each answer tells which
  // check spoke.
  const struct {
    const char* body;
    httplib::Headers headers;
    int status;
    const char* start;
  } refused[] = {
      {"bogus", {}, 400, "error: unknown command"},
      {"status\nto 1024 drop", {}, 400, "error: one command a request"},
      {"to 1024 drop", {{"Origin", "http://evil.example"}}, 403, "commands are taken from"},
      {"to 1024 drop", {{"Host", "evil.example"}}, 403, "the teacher's view answers"},
  };
  for (const auto& c : refused) {
    r = f.post(c.body, c.headers);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, c.status) << c.body;
    EXPECT_EQ(r->body.rfind(c.start, 0), 0u) << r->body;
  }
  // None of the refused drops ran: the pupil still gets what is sent.
  r = f.post("to 1024 push 2 <p>still here</p>");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "question sent to 1 pupil");
  // Two questions in all: the 9 from the beginning and this one.
  ASSERT_TRUE(wait_until([&] { return p.seen().size() == 2; }));
  EXPECT_NE(p.seen()[1].find("still here"), std::string::npos);
}

TEST(teacher_view, access_is_for_this_machine_and_the_view_itself) {
  // The rows vary one thing at a time. Loopback counts in its IPv4, IPv6 and mapped forms. Another
  // machine needs remote_allowed, and without it a foreign host name is refused even from
  // loopback. For a command, an Origin that is given must match the Host, port included, and
  // remote_allowed does not lift that; for reading, a foreign Origin is let through.
  const struct {
    const char* remote;
    const char* host;
    const char* origin;
    bool command;
    bool remote_allowed;
    bool refused;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:8080", "", false, false, false},
      {"127.0.0.1", "localhost:8080", "http://localhost:8080", true, false, false},
      {"::1", "[::1]:8080", "http://[::1]:8080", true, false, false},
      {"::ffff:127.0.0.1", "", "", true, false, false},
      {"192.168.1.20", "192.168.1.5:8080", "", false, false, true},
      {"192.168.1.20", "192.168.1.5:8080", "", false, true, false},
      {"192.168.1.20", "teacher.school:8080", "http://teacher.school:8080", true, true, false},
      {"127.0.0.1", "rebound.example:8080", "", false, false, true},
      {"127.0.0.1", "127.0.0.1:8080", "http://127.0.0.1:9999", true, false, true},
      {"127.0.0.1", "127.0.0.1:8080", "null", true, false, true},
      {"127.0.0.1", "127.0.0.1:8080", "http://elsewhere", false, false, false},  // reading the view
      {"192.168.1.20", "192.168.1.5:8080", "http://other:1", true, true, true},
  };
  for (const auto& c : cases) {
    // An empty text means access is given; anything else is the reason for the refusal.
    EXPECT_EQ(!classroom_sim::teacher_access_refusal(c.remote, c.host, c.origin, c.command, c.remote_allowed).empty(),
              c.refused)
        << c.remote << " " << c.host << " " << c.origin;
  }
}

TEST(teacher_view, a_late_views_state_holds_the_newest_points_within_its_limit) {
  constexpr std::size_t k_limit = 8192;
  teacher_fixture f(k_limit);
  pupil a(f.server, 1024, "13800000000");
  pupil b(f.server, 7, "13800000007");
  ASSERT_TRUE(wait_until([&] { return f.server.logged_in_count() == 2; }));
  constexpr std::uint32_t k_points = 300;  // some 25 KB of events, many times what a view may hold
  for (std::uint32_t i = 0; i < k_points; ++i) ASSERT_TRUE(a.session.send_pen(1024, 101, 25, 1, i, 7, "1536.0.1.2"));
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(b.session.send_pen(7, 101, 25, 1, i, 7, "1536.0.1.2"));
  // Everything must have reached the server first, or the newest point in the state would not be
  // number 299.
  ASSERT_TRUE(wait_until([&] { return f.server.pen_point_count(1024) == k_points && f.server.pen_point_count(7) == 3; }));

  // Opened on the feed directly, without HTTP, so a single take gives the exact text whose size is
  // measured.
  auto state = f.feed.open();
  std::string text;
  ASSERT_TRUE(state->take(text, 0ms));
  // The state may use half of the limit, here 4096 of 8192 bytes, which leaves room for live
  // events before the view has read anything.
  EXPECT_LE(text.size(), k_limit / 2);
  // The retry line is part of the event stream format: it tells a browser to wait 1000 ms before
  // it connects again.
  EXPECT_EQ(text.rfind("retry: 1000\n\nevent: reset\n", 0), 0u);
  EXPECT_EQ(count_of(text, "event: pupil"), 2u);
  const auto points = points_of(text);
  // The pupil who wrote little keeps all; the other the newest that fit, in order.
  EXPECT_EQ(points.at(7), (std::vector<std::uint32_t>{0, 1, 2}));
  const auto& kept = points.at(1024);
  // The two bounds keep the loop below meaningful: more than a handful of points were kept, and
  // yet some were left out.
  ASSERT_GT(kept.size(), 10u);
  ASSERT_LT(kept.size(), k_points);
  // The kept points must be an unbroken run that ends at 299. If 40 were kept, they would be 260
  // to 299: kept[0] is 300 - 40 + 0 = 260.
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], k_points - kept.size() + i);

  // Over HTTP the same, then the live points.
  event_reader view(f.web.port());
  ASSERT_TRUE(view.wait_for_point(1024, 299));
  ASSERT_TRUE(a.session.send_pen(1024, 101, 25, 1, 300, 7, "1536.0.1.2"));
  ASSERT_TRUE(view.wait_for_point(1024, 300));
  EXPECT_EQ(points_of(view.text()).at(1024).back(), 300u);
}

TEST(teacher_view, views_opened_at_once_never_pass_the_limit) {
  teacher_fixture f;
  constexpr int k_asked = 24;  // the limit is 16
  std::vector<std::unique_ptr<event_reader>> views;
  for (int i = 0; i < k_asked; ++i) views.push_back(std::make_unique<event_reader>(f.web.port()));
  // A view is settled once it has either been turned away, which ends its request, or received its
  // first event. Counting before that could miss a request still on its way.
  auto settled = [](event_reader& v) { return v.ended() || v.text().find("event: reset") != std::string::npos; };
  ASSERT_TRUE(wait_until([&] { return std::all_of(views.begin(), views.end(), [&](auto& v) { return settled(*v); }); }));
  int open = 0;
  int refused = 0;
  for (auto& v : views) {
    if (v->ended()) {
      EXPECT_EQ(v->status(), 503);
      ++refused;
    } else {
      ++open;
    }
  }
  EXPECT_EQ(open, 16);
  EXPECT_EQ(refused, k_asked - 16);
  // The feed agrees with what the clients saw: refused views hold no place.
  EXPECT_EQ(f.feed.stream_count(), 16u);

  // The feed's own count, opened from many threads at once.
  classroom_sim::teacher_feed feed(nullptr);
  std::atomic<int> got{0};
  // Sized beforehand so that each thread writes to a slot of its own without a lock. Holding the
  // streams here also keeps their places taken while the other threads try.
  std::vector<std::shared_ptr<teacher_feed::stream>> kept(32);
  std::vector<std::thread> openers;
  for (int i = 0; i < 32; ++i) {
    openers.emplace_back([&, i] {
      // The argument is the most streams that may be open, and a null result means there was no
      // place left. Check and registration must be one step in the feed, or two threads could both
      // take the fifth place.
      kept[static_cast<std::size_t>(i)] = feed.open(5);
      if (kept[static_cast<std::size_t>(i)]) ++got;
    });
  }
  for (auto& t : openers) t.join();
  EXPECT_EQ(got.load(), 5);
  EXPECT_EQ(feed.stream_count(), 5u);
}

TEST(teacher_view, a_view_that_does_not_read_is_cut_off_and_holds_up_no_one) {
  // With 4096 bytes to a view, the 400 points come to several times what the unread one may hold.
  teacher_fixture f(4096);
  pupil p(f.server, 1024, "13800000000");
  ASSERT_TRUE(wait_until([&] { return f.server.logged_in_count() == 1; }));
  auto stuck = f.feed.open();  // never read
  event_reader view(f.web.port());
  ASSERT_TRUE(view.wait_for("event: reset"));
  ASSERT_EQ(f.feed.stream_count(), 2u);
  constexpr std::uint32_t k_points = 400;  // some 30 KB of events
  for (std::uint32_t i = 0; i < k_points; ++i) {
    ASSERT_TRUE(p.session.send_pen(1024, 101, 25, 1, i, 7, "1536.0.1.2"));
    // The reading view stays well inside the limit.
    if (i % 10 == 9) {
      ASSERT_TRUE(view.wait_for_points(1024, i + 1));
    }
  }
  ASSERT_TRUE(wait_until([&] { return f.server.pen_point_count(1024) == k_points; }));
  EXPECT_TRUE(stuck->cut_off());
  std::string rest;
  // Once cut off, a stream hands out nothing, not even what had been queued before.
  EXPECT_FALSE(stuck->take(rest, 0ms));
  EXPECT_TRUE(rest.empty());
  // The reading view kept up with every point.
  ASSERT_TRUE(view.wait_for_points(1024, k_points));
  // The cut-off stream has lost its place although the test still holds a pointer to it.
  EXPECT_EQ(f.feed.stream_count(), 1u);
}


TEST(teacher_view, another_question_empties_the_card_and_the_same_one_keeps_it) {
  teacher_fixture f;
  pupil p(f.server, 1024, "13800000000");
  ASSERT_TRUE(wait_until([&] { return f.server.logged_in_count() == 1; }));
  event_reader view(f.web.port());
  ASSERT_TRUE(view.wait_for("event: reset"));
  EXPECT_EQ(f.server.execute("push 5"), "question sent to 1 pupil");
  ASSERT_TRUE(p.session.send_pen(1024, 101, 25, 1, 10, 10, "p"));
  // The point must be stored before the first step, since each step counts whether it is still
  // there.
  ASSERT_TRUE(wait_until([&] { return f.server.pen_point_count(1024) == 1; }));
  const struct {
    const char* command;
    int question_id;
    std::size_t points_kept;  // of the one point written for question 5
  } steps[] = {
      {"repush", 5, 1},
      {"push 5", 5, 1},  // the same question pushed again (as to a pupil who comes back)
      {"push 6", 6, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command);
    EXPECT_EQ(f.server.execute(step.command), "question sent to 1 pupil");
    // What a view opening now starts from.
    auto state = f.feed.open();
    std::string text;
    // Takes repeatedly until the card shows the expected question, so the test does not depend on
    // the change being in the very first take.
    ASSERT_TRUE(wait_until([&] {
      state->take(text, 0ms);
      return text.find("\"questionId\":" + std::to_string(step.question_id)) != std::string::npos;
    }));
    EXPECT_EQ(point_count(text, 1024), step.points_kept) << text;
  }
  // The open view was told with the card: another question id, so its page starts clean.
  ASSERT_TRUE(view.wait_for("\"questionId\":6"));
  const std::string live = view.text();
  // The point was shown before the card changed. A stream with no points event would fail as well,
  // because a search without a match gives the largest possible position.
  EXPECT_LT(live.find("event: points"), live.find("\"questionId\":6"));
}

// A raw HTTP client on loopback: sends what it is given and reads the whole answer.
struct raw_http {
  // Plain sockets let a test announce a body and then not send it, or give a length that is no
  // number.
  explicit raw_http(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  }
  ~raw_http() { ::close(fd); }
  void send_text(const std::string& text) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error that this check reports,
    // where a SIGPIPE would end the whole test program.
    EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  // Everything until the server closes, within 10 s.
  std::string answer() {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      // Polls for 100 ms at a time so that the 10 s limit is looked at even when the server sends
      // nothing.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      // A close and a read error both end the answer, and whatever had come by then is returned.
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ADD_FAILURE() << "the server did not close the connection";
    return got;
  }
  int fd = -1;
};

TEST(web_limits, a_body_over_the_limit_is_refused_before_it_is_read) {
  teacher_fixture f;
  // The limit is 1048576 bytes: the first row announces twenty times that, the second just one
  // byte more. A length too big for 64 bits counts as too large and not as malformed, so it gets
  // 413 and not 400. A chunked body announces no size to judge by, hence 411.
  const struct {
    const char* name;
    std::string head;
    const char* status;
    const char* words;
  } cases[] = {
      {"20 MB announced, none sent",
       "POST /account/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 20971520\r\n\r\n", "HTTP/1.1 413 ",
       "the request's body is too large: at most 1048576 bytes"},
      {"the teacher's command",
       "POST /teacher/command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048577\r\n\r\nstatus", "HTTP/1.1 413 ",
       "the request's body is too large"},
      {"asked before sending",
       "POST /account/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999999\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 413 ", "the request's body is too large"},
      {"a length that is no number",
       "POST /account/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -5\r\n\r\n", "HTTP/1.1 400 ",
       "the request's Content-Length is not a number"},
      {"a length past 64 bits",
       "POST /account/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       "HTTP/1.1 413 ", "the request's body is too large"},
      {"no length, in chunks",
       "POST /account/login HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 411 ",
       "a request body must come with its Content-Length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the record of requests, so that the single one counted below belongs to this case.
    f.web.clear_requests();
    raw_http client(f.web.port());
    client.send_text(c.head);
    // Answered from the headers alone, and the connection closed.
    const std::string answer = client.answer();
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
    EXPECT_NE(answer.find(c.words), std::string::npos) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    // The client that asked first must get the refusal itself. An interim 100 Continue would
    // invite it to send the body.
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
    const auto requests = f.web.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The refused request is still recorded, but without a body, even in the row where some text
    // followed the headers.
    EXPECT_TRUE(requests[0].body.empty());
  }

  // A client that sends its body anyway gets the answer too (what it sends
  // is let go as it comes), and the service goes on.
  {
    raw_http client(f.web.port());
    client.send_text("POST /account/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 20971520\r\n\r\n");
    const std::string body(1u << 20, 'x');
    // Twenty pieces of 1 MiB make exactly the 20971520 bytes announced. Each send must go through
    // in full, so the service has to keep taking the data after it has decided to refuse.
    for (int i = 0; i < 20; ++i) client.send_text(body);
    const std::string answer = client.answer();
    EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("\r\n\r\nthe request's body is too large: at most 1048576 bytes"), std::string::npos);
  }
  // A body within the limit is taken.
  httplib::Client again("127.0.0.1", f.web.port());
  // The 6 letters and the padding add up to exactly 1048576 bytes, the largest body accepted. The
  // spaces at the end do not change the command.
  auto r = again.Post("/teacher/command", "status" + std::string((1u << 20) - 6, ' '), "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, f.server.execute("status"));
}

TEST(teacher_view, a_closed_views_place_is_free_at_once) {
  teacher_fixture f;
  // Sixteen views fill every place, so the second and third rounds can open theirs only if the
  // round before has given all of its places back.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<event_reader>> views;
    for (int i = 0; i < 16; ++i) views.push_back(std::make_unique<event_reader>(f.web.port()));
    for (auto& v : views) ASSERT_TRUE(v->wait_for("event: reset"));
    EXPECT_EQ(f.feed.stream_count(), 16u);
    // The browsers go away while nothing is written to them: their places
    // are free long before a quiet stream's first heartbeat (15 s).
    views.clear();
    // The 2 s limit is what proves the point: a place freed only by a failed heartbeat would come
    // far too late for it.
    ASSERT_TRUE(wait_until([&] { return f.feed.stream_count() == 0; }, 2s));
  }
}

}  // namespace
