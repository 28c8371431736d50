// The simulator's classroom server, driven in-process by the real client
// session and by a raw socket over loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "common/if_socket_base.h"
#include "platform/message_queue.h"
#include "proto/mediaprotocol.pb.h"
#include "student/classroom_session.h"
#include "student/startup_values.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/child_process.h"
#include "tests/support/test_support.h"
#include "tools/classroom_sim/classroom_server.h"

namespace {

using namespace std::chrono_literals;
using classroom_sim::classroom_server;
using classroom_sim::classroom_settings;

// Drives the classroom server over loopback, mostly in-process and at the end as a child process
// steered by text commands. Its clients are the real classroom_session, whose notifications the
// recorder turns into event names, and raw sockets that send frames built in the test. Sending a
// frame does not mean the server has handled it, so tests wait for an event or a counter before
// they check state. Frames on one connection are taken in order, so a later frame's effect shows
// that the earlier ones were read. Recorder events arrive while wait_for dispatches the queue.
class recorder : public message_handler {
 public:
  // The handle must exist before it can be named as the notification window. The destructor goes
  // the other way round, so the session is never pointed at a handle that has ended.
  recorder() : hwnd_(register_window_handle(this)) { startup_values::set_notification_window(hwnd_); }
  ~recorder() override {
    startup_values::set_notification_window(nullptr);
    unregister_window_handle(hwnd_);
  }
  void handle_message(UINT msg, WPARAM wparam, LPARAM) override {
    // Left out of the record, because several tests compare the whole event list.
    if (msg == WM_SYSCOMMAND) return;
    // A link message keeps its wparam in the text: the tests wait for "link 1" after the server's
    // side has closed the connection.
    events.push_back(msg == WM_CLASSROOM_LINK ? "link " + std::to_string(wparam) : name(msg));
  }
  static std::string name(UINT msg) {
    switch (msg) {
      case WM_CLASSROOM_LOGGED_IN: return "logged_in";
      case WM_GATHER_ANSWER: return "gather";
      case WM_QUESTION_PUSHED: return "pushed";
      case WM_QUESTION_REPUSHED: return "repushed";
      case WM_CLASS_ENDED: return "ended";
      // An unexpected message is recorded by number, so it shows up in a failed comparison of the
      // event list instead of vanishing.
      default: return "message " + std::to_string(msg);
    }
  }
  // Dispatches this thread's queue between looks, for at most 10 s. The search covers all events
  // since construction, so a name that has already been recorded succeeds at once; waiting for the
  // same name twice does not wait for a second one.
  bool wait_for(const std::string& event) {
    return test_support::wait_until(
        [&] { return std::find(events.begin(), events.end(), event) != events.end(); }, 10s, [] {
          message_queue::current().dispatch_pending();
          std::this_thread::sleep_for(1ms);
        });
  }
  std::vector<std::string> events;

 private:
  HWND hwnd_;
};

struct stored_question {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::int64_t>> seen;
};

// The context is the stored_question given to set_question_handler, so that object has to outlive
// the registration. The lock pairs with the one tests take before reading seen.
void store_question(const std::string& text, std::int64_t time, void* context) {
  auto* s = static_cast<stored_question*>(context);
  std::lock_guard<std::mutex> lock(s->mutex);
  s->seen.emplace_back(text, time);
}

// A server and one pupil's client session, logged in.
struct pupil_fixture {
  // Port 0 asks for a free port, which server.port() then tells. The question handler is set
  // before the login goes out, since a scripted or late-joiner push can follow the login directly.
  explicit pupil_fixture(classroom_settings settings = {}, bool login = true)
      : server(std::move(settings)) {
    EXPECT_TRUE(server.start("127.0.0.1", 0));
    EXPECT_TRUE(session.connect("127.0.0.1", server.port()));
    session.set_question_handler(&store_question, &questions);
    if (login) {
      EXPECT_TRUE(session.send_login("13800000000", "e14fcd72fc01736928c70c08a0328de5", 1024, 101, 25));
    }
  }
  // Members go in reverse order, so questions is destroyed while the session still exists. Taking
  // the handler back first keeps the session from holding a pointer to it.
  ~pupil_fixture() { session.set_question_handler(nullptr, nullptr); }
  // Declared first, so the notification window is set before the session connects and is withdrawn
  // after the session has gone.
  recorder rec;
  classroom_server server;
  classroom_session session;
  stored_question questions;
};

TEST(classroom_server, answers_a_login_and_records_the_pupil) {
  pupil_fixture f;
  // The client's event means that the server has dealt with the login, so its record can be read
  // without a further wait.
  ASSERT_TRUE(f.rec.wait_for("logged_in"));
  const auto p = f.server.pupil(1024);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->logins, 1);
  EXPECT_EQ(p->user_name, "13800000000");
  EXPECT_EQ(p->password, "e14fcd72fc01736928c70c08a0328de5");
  EXPECT_EQ(p->class_id, 101);
  EXPECT_EQ(p->room_id, 25);
  EXPECT_EQ(f.server.logged_in_count(), 1);
}

TEST(classroom_server, a_refused_login_leaves_the_pupil_out_of_class) {
  classroom_settings s;
  s.login_response_code = 3;
  // Made before the fixture logs in, so the line about the answer cannot be missed.
  test_support::log_capture log;
  pupil_fixture f(s);
  // The refusal is awaited through the client's log, whose line ends in the response code 3 set
  // above.
  ASSERT_TRUE(test_support::wait_until([&] { return log.has_line("JsonRecvRoutine   3"); }));
  EXPECT_EQ(f.server.logged_in_count(), 0);
  EXPECT_EQ(f.server.push_question(1, "<p>x</p>"), 0);
  // The attempt is still counted in the pupil's record, though the push just before reached
  // nobody.
  EXPECT_EQ(f.server.pupil(1024)->logins, 1);
}

// A raw client: sends a login and a ping, and reads what comes back.
TEST(classroom_server, an_unanswered_login_gets_no_response_but_pings_do) {
  classroom_settings s;
  // An empty code means no answer to a login at all, unlike a non-zero code, which is an answer
  // that refuses.
  s.login_response_code.reset();
  classroom_server server(s);
  ASSERT_TRUE(server.start("127.0.0.1", 0));
  if_socket_base raw;
  ASSERT_TRUE(raw.connect("127.0.0.1", server.port()));
  MSGProtocol login;
  login.mutable_login()->set_uid(5);
  ASSERT_TRUE(raw.send_frame(login.SerializeAsString(), LOGIN));
  MSGProtocol ping;
  ping.mutable_ping()->set_uid(5);
  ASSERT_TRUE(raw.send_frame(ping.SerializeAsString(), PING));
  char h[4];
  // A frame is a 4-byte header, whose decoded length says how many body bytes to read next.
  ASSERT_EQ(raw.recv_all(h, 4), 4);
  const frame_header fh = decode_frame_header(reinterpret_cast<unsigned char*>(h));
  EXPECT_EQ(fh.type, RESPONSE);
  std::string body(fh.body_length, '\0');
  ASSERT_EQ(raw.recv_all(body.data(), fh.body_length), fh.body_length);
  MSGProtocol answer;
  ASSERT_TRUE(answer.ParseFromString(body));
  EXPECT_EQ(answer.response().msgtype(), 2u);  // the ping's answer is the first frame
  EXPECT_EQ(server.pupil(5)->pings, 1);
  // A login that was not answered does not put the pupil in class, even though the connection
  // stays up and its pings are answered.
  EXPECT_EQ(server.logged_in_count(), 0);
}

TEST(classroom_server, records_what_the_pupil_sends) {
  pupil_fixture f;
  ASSERT_TRUE(f.rec.wait_for("logged_in"));
  // x rises as y falls, from (0, 5670) to (49, 5621), so a lost, swapped or reordered point shows
  // up in the checks below.
  for (std::uint32_t i = 0; i < 50; ++i) ASSERT_TRUE(f.session.send_pen(1024, 101, 25, 2, i, 5670 - i, "12.0.3.7"));
  ASSERT_TRUE(f.session.send_ping(1024, 101, 25));
  ASSERT_TRUE(f.session.send_question_end(1024, 101, 25));
  ASSERT_TRUE(f.session.send_clear_pen_path(1024, 101, 25));
  ASSERT_TRUE(f.session.send_bye(1024, 101, 25));
  // The goodbye is the last frame sent on this connection, so once it is counted all the earlier
  // frames have been recorded.
  ASSERT_TRUE(test_support::wait_until([&] { return f.server.pupil(1024)->byes == 1; }));
  const auto p = *f.server.pupil(1024);
  ASSERT_EQ(p.pen_points.size(), 50u);
  for (std::uint32_t i = 0; i < 50; ++i) {
    EXPECT_EQ(p.pen_points[i].x, i);
    EXPECT_EQ(p.pen_points[i].y, 5670 - i);
  }
  EXPECT_EQ(p.pen_points[7].line, 2);
  EXPECT_EQ(p.pen_points[7].page, "12.0.3.7");
  EXPECT_EQ(p.pen_points[7].class_id, 101);
  EXPECT_EQ(p.pen_points[7].room_id, 25);
  EXPECT_EQ(p.pings, 1);
  EXPECT_EQ(p.question_ends, 1);
  EXPECT_EQ(p.clears, 1);
  // The points command lists them in arrival order.
  const std::string listed = f.server.execute("points");
  // Points are numbered from 1 while i starts at 0: point 49 has x 48 and y 5670 - 48 = 5622.
  // Position 0 means that nothing is listed before the first point.
  EXPECT_EQ(listed.find("pupil 1024 point 1: line 2 x 0 y 5670 page 12.0.3.7\n"), 0u) << listed;
  EXPECT_LT(listed.find("point 49: line 2 x 48 y 5622"), listed.find("point 50: line 2 x 49 y 5621"));
  EXPECT_NE(listed.find("\n50 pen point(s)"), std::string::npos);
  // After the goodbye the pupil is out of class: pushes no longer reach them.
  EXPECT_EQ(f.server.logged_in_count(), 0);
}

// A raw client on its own connection; a ping after what it sent tells when the
// server has read all of it.
struct raw_pupil {
  explicit raw_pupil(int port) { EXPECT_TRUE(link.connect("127.0.0.1", port)); }
  // Returns once the frame is sent. The answer is neither awaited nor read, so callers use
  // read_by() to learn when the server has caught up.
  void login(std::int64_t uid) {
    MSGProtocol m;
    m.mutable_login()->set_uid(uid);
    EXPECT_TRUE(link.send_frame(m.SerializeAsString(), LOGIN));
  }
  void bye(std::int64_t uid) {
    MSGProtocol m;
    m.mutable_bye()->set_uid(uid);
    EXPECT_TRUE(link.send_frame(m.SerializeAsString(), BYE));
  }
  void pen(std::int64_t sid, std::uint32_t x) {
    MSGProtocol m;
    m.mutable_pen()->set_sid(sid);
    m.mutable_pen()->mutable_pen()->set_x(x);
    EXPECT_TRUE(link.send_frame(m.SerializeAsString(), PEN));
  }
  // Compares with the count from before, because several connections may ping under the same uid.
  // With three clients pinging as 99, the count goes 0, 1, 2, 3 and each call waits for its own
  // step. A uid without a record counts as 0; the ping creates the record.
  bool read_by(classroom_server& server, std::int64_t ping_uid) {
    const int before = server.pupil(ping_uid) ? server.pupil(ping_uid)->pings : 0;
    MSGProtocol m;
    m.mutable_ping()->set_uid(ping_uid);
    EXPECT_TRUE(link.send_frame(m.SerializeAsString(), PING));
    return test_support::wait_until([&] { return server.pupil(ping_uid) && server.pupil(ping_uid)->pings > before; });
  }
  if_socket_base link;
};

TEST(classroom_server, takes_pen_frames_only_from_a_pupil_in_class_under_their_own_id) {
  // Before the server, which tells of closed connections until it stops.
  std::mutex events_lock;
  std::vector<std::string> events;
  classroom_server server;
  server.set_event_observer([&](const std::string& e) {
    std::lock_guard<std::mutex> lock(events_lock);
    events.push_back(e);
  });
  ASSERT_TRUE(server.start("127.0.0.1", 0));
  raw_pupil writer(server.port());
  writer.login(5);
  raw_pupil stranger(server.port());
  raw_pupil leaver(server.port());
  leaver.login(7);
  leaver.pen(7, 70);
  leaver.bye(7);

  // One kind of refused frame: the connection it comes from and the sid it claims. The connection
  // is held by reference, since the rows share three clients.
  struct row {
    const char* what;
    raw_pupil& from;
    std::int64_t sid;
  };
  const row refused[] = {
      {"before any login", stranger, 5},
      {"before any login, its own id", stranger, 0},
      {"another pupil's id", writer, 6},
      {"a pupil in class under another's id", writer, 7},
      {"after the goodbye", leaver, 7},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    // Three frames a row, with x from 1000 to 1002, so that a wrongly accepted one differs from
    // the good points 50 and 70.
    for (std::uint32_t i = 0; i < 3; ++i) r.from.pen(r.sid, 1000 + i);
  }
  writer.pen(5, 50);
  // Order holds within one connection but not between connections, so each client sends its own
  // ping. Uid 99 keeps these pings out of the records under test.
  for (raw_pupil* p : {&writer, &stranger, &leaver}) ASSERT_TRUE(p->read_by(server, 99));

  // Checked with ASSERT because the next line reads the first point.
  ASSERT_EQ(server.pen_point_count(5), 1u);
  EXPECT_EQ(server.pupil(5)->pen_points[0].x, 50u);
  EXPECT_EQ(server.pen_point_count(6), 0u);
  EXPECT_EQ(server.pen_point_count(7), 1u);  // only the one written in class
  // The stranger's frames under sid 0 were refused without making a record for that id.
  EXPECT_FALSE(server.pupil(0).has_value());
  // The stranger's two rows and the one after the goodbye give 3 x 3 = 9; the writer's two rows
  // under other ids give 2 x 3 = 6.
  EXPECT_EQ(server.refused_pen().not_in_class, 9u);
  EXPECT_EQ(server.refused_pen().other_id, 6u);
  const std::string status = server.execute("status");
  EXPECT_NE(status.find("pen frames refused: 9 not in class, 6 under another id"), std::string::npos) << status;
  // The first of each kind per connection is logged, the rest only counted.
  std::lock_guard<std::mutex> lock(events_lock);
  const auto dropped = std::count_if(events.begin(), events.end(),
                                     [](const std::string& e) { return e.find("pen frame of uid") == 0; });
  // One each for stranger, leaver and writer. The writer's second wrong id, 7, is of the same kind
  // as its first, 6, so it adds no line.
  EXPECT_EQ(dropped, 3);
  EXPECT_NE(std::find_if(events.begin(), events.end(),
                         [](const std::string& e) { return e.find("pen frame of uid 6 dropped: ") == 0 &&
                                                           e.find("logged in as uid 5") != std::string::npos; }),
            events.end());
}

TEST(classroom_server, keeps_a_pupils_newest_points_within_the_bound) {
  classroom_settings s;
  s.max_pen_points = 5;
  pupil_fixture f(s);
  ASSERT_TRUE(f.rec.wait_for("logged_in"));
  for (std::uint32_t i = 0; i < 12; ++i) ASSERT_TRUE(f.session.send_pen(1024, 101, 25, 1, i, 7, "p"));
  // Twelve points against a bound of 5 drop 7, a count that is reached when the twelfth arrives.
  // Waiting for it therefore also waits for the whole series.
  ASSERT_TRUE(test_support::wait_until([&] { return f.server.pupil(1024)->pen_points_dropped == 7; }));
  const auto p = *f.server.pupil(1024);
  ASSERT_EQ(p.pen_points.size(), 5u);
  // Points 0 to 6 are gone and 7 to 11 remain, oldest first.
  for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(p.pen_points[i].x, 7 + i);
  const std::string status = f.server.execute("status");
  EXPECT_NE(status.find("pen points 5, "), std::string::npos) << status;
  EXPECT_NE(status.find("oldest pen points dropped 7"), std::string::npos) << status;
  // Numbered as they arrived, the dropped ones counted.
  const std::string listed = f.server.execute("points");
  // The number is the count of dropped points plus the place in the list: the first one kept is 7
  // + 1 = 8 and has x 7, the last is 7 + 5 = 12 and has x 11.
  EXPECT_EQ(listed.find("pupil 1024 point 8: line 1 x 7 y 7 page p\n"), 0u) << listed;
  EXPECT_NE(listed.find("point 12: line 1 x 11 "), std::string::npos) << listed;
  EXPECT_NE(listed.find("\n5 pen point(s)"), std::string::npos) << listed;
}

TEST(classroom_server, teacher_commands_reach_the_client) {
  pupil_fixture f;
  ASSERT_TRUE(f.rec.wait_for("logged_in"));
  // Taken from the system clock before the push, as a lower limit for the pushTime in the
  // document.
  const auto before_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  EXPECT_EQ(f.server.execute("push 7 <p>1 + 1 = ?</p>"), "question sent to 1 pupil");
  // Each command's event is awaited before the next command, so a message that does not come is
  // reported at the command that should have caused it.
  ASSERT_TRUE(f.rec.wait_for("pushed"));
  EXPECT_EQ(f.server.execute("repush"), "question sent to 1 pupil");
  ASSERT_TRUE(f.rec.wait_for("repushed"));
  EXPECT_EQ(f.server.execute("gather"), "gather sent to 1 pupil");
  ASSERT_TRUE(f.rec.wait_for("gather"));
  EXPECT_EQ(f.server.execute("end"), "end of class sent to 1 pupil");
  ASSERT_TRUE(f.rec.wait_for("ended"));
  EXPECT_EQ(f.rec.events,
            (std::vector<std::string>{"logged_in", "pushed", "repushed", "gather", "ended"}));

  std::lock_guard<std::mutex> lock(f.questions.mutex);
  // Push and repush bring a question to the handler; gather and end arrive as messages alone.
  ASSERT_EQ(f.questions.seen.size(), 2u);
  EXPECT_EQ(f.questions.seen[0].first, f.questions.seen[1].first);  // a re-push is the same document
  Json::Value doc;
  Json::Reader reader;
  ASSERT_TRUE(reader.parse(f.questions.seen[0].first, doc));
  // The text sits two levels down: an outer question object holds an array, whose first entry has
  // the text.
  EXPECT_EQ(doc["question"]["question"][0]["question"].asString(), "<p>1 + 1 = ?</p>");
  EXPECT_EQ(doc["questionId"].asInt(), 7);
  EXPECT_GE(doc["pushTime"].asInt64(), before_ms);
  // currentTime is in seconds, like the push time divided by 1000.
  EXPECT_NEAR(static_cast<double>(f.questions.seen[0].second), doc["pushTime"].asInt64() / 1000.0, 5.0);
}

// A raw pupil: logs in, then pings, and returns what came before the ping's
// answer (what the login brought), as frame types and question documents.
struct login_arrivals {
  std::vector<int> types;
  std::vector<std::string> questions;
};
// The ping is sent straight after the login without waiting, and its answer marks the end of what
// the login brought. That answer is not recorded. If the connection closes first, the result holds
// what had come until then.
login_arrivals log_in(if_socket_base& raw, int port, std::int64_t uid) {
  login_arrivals got;
  EXPECT_TRUE(raw.connect("127.0.0.1", port));
  MSGProtocol login;
  login.mutable_login()->set_uid(uid);
  login.mutable_login()->set_clsid(101);
  login.mutable_login()->set_roomid(25);
  EXPECT_TRUE(raw.send_frame(login.SerializeAsString(), LOGIN));
  MSGProtocol ping;
  ping.mutable_ping()->set_uid(uid);
  EXPECT_TRUE(raw.send_frame(ping.SerializeAsString(), PING));
  for (;;) {
    char h[4];
    if (raw.recv_all(h, 4) != 4) break;
    const frame_header fh = decode_frame_header(reinterpret_cast<unsigned char*>(h));
    std::string body(fh.body_length, '\0');
    // An empty body is not read at all; asking for 0 bytes would have nothing to wait for.
    if (fh.body_length > 0 && raw.recv_all(body.data(), fh.body_length) != fh.body_length) break;
    MSGProtocol m;
    EXPECT_TRUE(m.ParseFromString(body));
    // Both parts are needed: the login's own answer is a RESPONSE too and differs from the ping's
    // by msgtype.
    if (fh.type == RESPONSE && m.response().msgtype() == 2) break;
    got.types.push_back(static_cast<int>(fh.type));
    if (fh.type == QUESTION) got.questions.push_back(m.question().question());
  }
  return got;
}

// Returns nothing because ASSERT_TRUE leaves the function with a bare return. Helpers that return
// a value use EXPECT instead.
void send_question_end(if_socket_base& raw, std::int64_t uid) {
  MSGProtocol end;
  end.mutable_questionend()->set_uid(uid);
  ASSERT_TRUE(raw.send_frame(end.SerializeAsString(), QUESTIONEND));
}

TEST(classroom_server, a_pupil_who_comes_in_while_a_question_is_open_gets_it) {
  // Each row runs on a fresh server with pupil 1 connected throughout. For example, in "submitted,
  // then a new question" pupil 2 logs in and gets 7, submits it, 8 is pushed, and after leaving
  // and returning they get 8. An empty optional means that the login brings no question.
  const struct {
    const char* name;
    std::vector<std::string> before;  // while pupil 1 is in class, before pupil 2 comes
    std::optional<std::int32_t> first;  // the question pupil 2 gets as they log in
    bool submits = false;               // pupil 2 then submits it
    std::vector<std::string> while_in;  // then this, and pupil 2 leaves and comes back
    std::optional<std::int32_t> back;   // the question they get then
  } cases[] = {
      {"no question yet", {}, std::nullopt, false, {}, std::nullopt},
      {"a question open", {"push 7 <p>q</p>"}, 7, false, {}, 7},
      {"gathered", {"push 7", "gather"}, std::nullopt, false, {}, std::nullopt},
      {"class ended", {"push 7", "end"}, std::nullopt, false, {}, std::nullopt},
      {"the newest of two", {"push 7", "push 8"}, 8, false, {}, 8},
      {"submitted", {"push 7"}, 7, true, {}, std::nullopt},
      {"submitted, then a new question", {"push 7"}, 7, true, {"push 8"}, 8},
      {"one pupil's own question", {}, std::nullopt, false, {"to 2 push 9"}, 9},
      {"gathered from that pupil", {"push 7"}, 7, false, {"to 2 gather"}, std::nullopt},
  };
  auto id_of = [](const std::string& document) {
    Json::Value doc;
    EXPECT_TRUE(Json::Reader().parse(document, doc));
    return doc["questionId"].asInt();
  };
  classroom_settings late;
  // Has to be asked for here: settings made in code start with it off, as the settings test below
  // checks.
  late.push_to_late_joiners = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    classroom_server server(late);
    ASSERT_TRUE(server.start("127.0.0.1", 0));
    if_socket_base one;
    log_in(one, server.port(), 1);
    // A failed command answers with text that starts with "error", so npos from a search at
    // position 0 means that it was accepted.
    for (const auto& command : c.before) EXPECT_EQ(server.execute(command).rfind("error", 0), std::string::npos);
    {
      // Lives in the inner block, so that leaving the block ends pupil 2's connection without a
      // goodbye.
      if_socket_base two;
      const login_arrivals first = log_in(two, server.port(), 2);
      // The size is asserted first, because the checks that follow read element 0.
      ASSERT_EQ(first.questions.size(), c.first ? 1u : 0u);
      if (c.first) {
        // The push comes after the login's answer.
        EXPECT_EQ(first.types, (std::vector<int>{RESPONSE, QUESTION}));
        EXPECT_EQ(id_of(first.questions[0]), *c.first);
      }
      if (c.submits) {
        send_question_end(two, 2);
        // The submission must be on record before the next command or the return, or the question
        // could still count as open for this pupil.
        ASSERT_TRUE(test_support::wait_until([&] { return server.pupil(2)->question_ends == 1; }));
      }
      for (const auto& command : c.while_in) EXPECT_EQ(server.execute(command).rfind("error", 0), std::string::npos);
    }
    // Down to pupil 1's connection: the server has noticed that pupil 2 left, so the next login is
    // a return and not a second connection beside the old one.
    ASSERT_TRUE(test_support::wait_until([&] { return server.connection_count() == 1; }));
    if_socket_base again;
    const login_arrivals back = log_in(again, server.port(), 2);
    ASSERT_EQ(back.questions.size(), c.back ? 1u : 0u);
    if (c.back) {
      EXPECT_EQ(id_of(back.questions[0]), *c.back);
    }
  }
}

TEST(classroom_server, a_late_joiner_gets_the_same_push_as_the_class) {
  classroom_settings late;
  late.push_to_late_joiners = true;
  pupil_fixture f(late);
  ASSERT_TRUE(f.rec.wait_for("logged_in"));
  EXPECT_EQ(f.server.execute("push 7 <p>1 + 1 = ?</p>"), "question sent to 1 pupil");
  // Waits until the class's copy has come in, so the handler's list holds the document to compare
  // with.
  ASSERT_TRUE(f.rec.wait_for("pushed"));
  if_socket_base newcomer;
  // This pupil reads the document straight from the frame, while the other one got it through the
  // session's handler; both must yield the same text.
  const login_arrivals got = log_in(newcomer, f.server.port(), 2);
  ASSERT_EQ(got.questions.size(), 1u);
  std::lock_guard<std::mutex> lock(f.questions.mutex);
  ASSERT_EQ(f.questions.seen.size(), 1u);
  // The very document the class got: its push time, so the clock counts from the teacher's push.
  EXPECT_EQ(got.questions[0], f.questions.seen[0].first);
}

TEST(classroom_server, question_document_keeps_text_unescaped) {
  // Covers a negative id, quotes that JSON has to escape, and text outside ASCII.
  const std::string doc = classroom_sim::question_document(-3, "<p>分数 \"½\"</p>", 1700000000123);
  Json::Value v;
  ASSERT_TRUE(Json::Reader().parse(doc, v));
  EXPECT_EQ(v["question"]["question"][0]["question"].asString(), "<p>分数 \"½\"</p>");
  EXPECT_EQ(v["pushTime"].asInt64(), 1700000000123);
  EXPECT_EQ(v["questionId"].asInt(), -3);
  EXPECT_NE(doc.find("分数"), std::string::npos);
}

TEST(classroom_server, control_commands_check_their_input) {
  classroom_server server;
  ASSERT_TRUE(server.start("127.0.0.1", 0));
  struct row {
    const char* line;
    const char* reply_start;
  };
  // The rows run in order on one server: "repush" is accepted because "push 12" came before it,
  // even with nobody in class. 99999999999 does not fit a 32-bit id and is refused like a word.
  // Blanks around a command are ignored, and an empty line gives the help.
  const std::vector<row> rows = {
      {"push", "error: push needs a question id"},
      {"push abc", "error: push needs a question id"},
      {"push 99999999999", "error: push needs a question id"},
      {"push 12", "question sent to 0 pupils"},
      {"  gather  ", "gather sent to 0 pupils"},
      {"repush", "question sent to 0 pupils"},
      {"launch", "error: unknown command \"launch\""},
      {"status", "0 connection(s), 0 pupil(s)"},
      {"help", "commands:"},
      {"", "commands:"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    // Compares just the start of the reply. The command runs a second time if the check fails, to
    // show the whole reply.
    EXPECT_EQ(server.execute(r.line).rfind(r.reply_start, 0), 0u) << server.execute(r.line);
  }
  // A server without any push yet, and not even started, shows the refusal that the row above
  // could not.
  classroom_server fresh;
  EXPECT_EQ(fresh.execute("repush"), "error: no question has been pushed yet");
}

TEST(classroom_server, drop_closes_the_link) {
  pupil_fixture f;
  ASSERT_TRUE(f.rec.wait_for("logged_in"));
  EXPECT_EQ(f.server.execute("drop"), "dropped 1 connection(s)");
  // The two ends learn of the closing separately, so the client's event is awaited here and the
  // server's connection count below.
  ASSERT_TRUE(f.rec.wait_for("link 1"));
  EXPECT_FALSE(f.session.connected());
  ASSERT_TRUE(test_support::wait_until([&] { return f.server.connection_count() == 0; }));
}

TEST(classroom_server, scripted_steps_follow_each_login) {
  classroom_settings s;
  // Each step is a delay in milliseconds and a command. With all delays at 0 the steps must still
  // run in the order given, after the login's answer.
  s.on_login = {{0, "push 41 <p>scripted</p>"}, {0, "gather"}, {0, "end"}};
  pupil_fixture f(s);
  // Waiting for the last step is enough: the full list is then compared, so a missing or misplaced
  // earlier step fails there.
  ASSERT_TRUE(f.rec.wait_for("ended"));
  EXPECT_EQ(f.rec.events, (std::vector<std::string>{"logged_in", "pushed", "gather", "ended"}));
  std::lock_guard<std::mutex> lock(f.questions.mutex);
  ASSERT_EQ(f.questions.seen.size(), 1u);
  EXPECT_NE(f.questions.seen[0].first.find("scripted"), std::string::npos);
}

TEST(classroom_server, skips_bad_frames_and_stays_in_step) {
  classroom_server server;
  ASSERT_TRUE(server.start("127.0.0.1", 0));
  if_socket_base raw;
  ASSERT_TRUE(raw.connect("127.0.0.1", server.port()));
  // First a pen frame whose body does not parse, then an empty frame of type 40. The ping behind
  // them is recognised only if the server took exactly the announced length of both.
  ASSERT_TRUE(raw.send_frame(std::string("\x0F\xFF\xFF", 3), PEN));
  ASSERT_TRUE(raw.send_frame("", 40));
  MSGProtocol ping;
  ping.mutable_ping()->set_uid(77);
  ASSERT_TRUE(raw.send_frame(ping.SerializeAsString(), PING));
  ASSERT_TRUE(test_support::wait_until([&] { return server.pupil(77).has_value(); }));
  EXPECT_EQ(server.pupil(77)->pings, 1);
  // Bad content costs the frame and not the connection.
  EXPECT_EQ(server.connection_count(), 1);
}

// A plain blocking socket connected to the server on loopback.
int raw_connect(int port) {
  // The caller owns the descriptor and closes it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  return fd;
}

// Frames as a socket delivers them: many in one read, or split anywhere.
TEST(classroom_server, takes_frames_however_the_bytes_arrive) {
  // The sizes set where the cuts fall: one byte splits even the header, while 7 and 4093 bytes cut
  // at places unrelated to the frames. TCP may still join pieces on the way, so these are the
  // sends and not necessarily the server's reads.
  const struct {
    const char* name;
    std::size_t piece;  // bytes a send; 0: all in one
  } cases[] = {{"all at once", 0}, {"a byte at a time", 1}, {"in pieces of 7", 7}, {"in pieces of 4093", 4093}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    classroom_server server;
    ASSERT_TRUE(server.start("127.0.0.1", 0));
    // The login and 2000 pen frames are joined into one string first, so that it can be cut
    // without regard to where a frame ends.
    std::string bytes;
    MSGProtocol login;
    login.mutable_login()->set_uid(9);
    bytes += test_support::frame(login.SerializeAsString(), LOGIN);
    constexpr std::uint32_t k_points = 2000;
    for (std::uint32_t i = 0; i < k_points; ++i) {
      MSGProtocol pen;
      pen.mutable_pen()->set_sid(9);
      pen.mutable_pen()->mutable_pen()->set_line(1);
      pen.mutable_pen()->mutable_pen()->set_x(i);
      pen.mutable_pen()->mutable_pen()->set_y(5);
      pen.mutable_pen()->mutable_pen()->set_page("p");
      bytes += test_support::frame(pen.SerializeAsString(), PEN);
    }
    const int raw = raw_connect(server.port());
    // Size 0 becomes the whole length, which makes the loop below run once.
    const std::size_t piece = c.piece == 0 ? bytes.size() : c.piece;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      // substr shortens the last piece to what is left.
      const std::string part = bytes.substr(at, piece);
      // MSG_NOSIGNAL turns a connection closed by the server into a failed check instead of a
      // signal that ends the test program.
      ASSERT_EQ(::send(raw, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
    }
    ASSERT_TRUE(test_support::wait_until([&] { return server.pen_point_count(9) == k_points; }));
    const auto p = server.pupil(9);
    // Checks the order as well as the number. ASSERT stops at the first wrong point, where EXPECT
    // could report up to 2000.
    for (std::uint32_t i = 0; i < k_points; ++i) ASSERT_EQ(p->pen_points[i].x, i);
    ::close(raw);
  }
}

// A pupil whose client reads nothing holds up no one: what it is sent waits
// (within a bound, then the link goes), and the others are served meanwhile.
TEST(classroom_server, a_pupil_who_reads_nothing_holds_up_no_one) {
  classroom_server server;
  ASSERT_TRUE(server.start("127.0.0.1", 0));
  const int stuck = raw_connect(server.port());  // never reads
  MSGProtocol login;
  login.mutable_login()->set_uid(1);
  const std::string frame = test_support::frame(login.SerializeAsString(), LOGIN);
  ASSERT_EQ(::send(stuck, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  // The pupil has to be in class before "to 1 push" can find them.
  ASSERT_TRUE(test_support::wait_until([&] { return server.logged_in_count() == 1; }));
  // Some 60 KB a question: the stuck pupil's socket fills, then the server's bound.
  const std::string html(60000, 'q');
  // The loop ends when the server gives the pupil up. The limit of 400 pushes, about 24 MB of
  // text, keeps the test finite; reaching it fails the check below, as it would mean that the
  // server went on storing without a bound.
  int sent = 0;
  while (server.logged_in_count() == 1 && sent < 400) server.execute("to 1 push " + std::to_string(++sent) + " " + html);
  EXPECT_LT(sent, 400);
  ASSERT_TRUE(test_support::wait_until([&] { return server.connection_count() == 0; }));
  // Another pupil is served as ever.
  if_socket_base other;
  const login_arrivals got = log_in(other, server.port(), 2);
  // The questions were addressed to pupil 1, so this login brings its answer and nothing else.
  EXPECT_EQ(got.types, std::vector<int>{RESPONSE});
  ::close(stuck);
}

TEST(classroom_server, serves_several_pupils_and_stops_with_them_connected) {
  classroom_server server;
  ASSERT_TRUE(server.start("127.0.0.1", 0));
  // Keeps the sockets open past stop(), so what the server sent last can be read afterwards.
  std::vector<std::unique_ptr<if_socket_base>> clients;
  for (int uid = 1; uid <= 3; ++uid) {
    clients.push_back(std::make_unique<if_socket_base>());
    ASSERT_TRUE(clients.back()->connect("127.0.0.1", server.port()));
    MSGProtocol login;
    login.mutable_login()->set_uid(uid);
    ASSERT_TRUE(clients.back()->send_frame(login.SerializeAsString(), LOGIN));
  }
  // Without this wait, end_class() could run before all three logins are handled and return less
  // than 3.
  ASSERT_TRUE(test_support::wait_until([&] { return server.logged_in_count() == 3; }));
  EXPECT_EQ(server.end_class(), 3);
  server.stop();
  // Stopping a second time has to be harmless.
  server.stop();
  for (auto& c : clients) {
    // Each gets its login answer, then the end of class (which cannot
    // overtake the answer, nor the stop cut it off), then the close.
    char h[4];
    std::vector<int> types;
    // Reads until the server's close makes a header come up short. Bytes sent before the close can
    // still be read, though the server has already stopped.
    while (c->recv_all(h, 4) == 4) {
      const frame_header fh = decode_frame_header(reinterpret_cast<unsigned char*>(h));
      std::string body(fh.body_length, '\0');
      if (fh.body_length > 0 && c->recv_all(body.data(), fh.body_length) != fh.body_length) break;
      types.push_back(fh.type);
    }
    EXPECT_EQ(types, (std::vector<int>{RESPONSE, END_CLASS}));
  }
  // An unusable address is reported through the return value.
  EXPECT_FALSE(server.start("not an address", 0));
}

TEST(classroom_settings, parsed_from_the_scenario_member) {
  Json::Value v;
  ASSERT_TRUE(Json::Reader().parse(
      R"({"loginResponse": 2, "onLogin": [{"afterMs": 500, "do": "push 1"}, {"do": "end"}]})", v));
  std::string error;
  auto s = classroom_sim::parse_classroom_settings(v, &error);
  ASSERT_TRUE(s.has_value()) << error;
  EXPECT_EQ(s->login_response_code, 2);
  ASSERT_EQ(s->on_login.size(), 2u);
  EXPECT_EQ(s->on_login[0].after_ms, 500);
  EXPECT_EQ(s->on_login[0].command, "push 1");
  // The second step gives no afterMs, which means no delay.
  EXPECT_EQ(s->on_login[1].after_ms, 0);

  // An explicit null is not the same as leaving the member out: null gives an empty code, so
  // logins go unanswered, while the missing member below gives code 0.
  ASSERT_TRUE(Json::Reader().parse(R"({"loginResponse": null})", v));
  s = classroom_sim::parse_classroom_settings(v, &error);
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->login_response_code.has_value());

  // A null value stands for a scenario without the member and yields the defaults instead of an
  // error.
  s = classroom_sim::parse_classroom_settings(Json::Value(), &error);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->login_response_code, 0);
  EXPECT_EQ(s->max_pen_points, classroom_settings::k_default_max_pen_points);
  EXPECT_TRUE(s->push_to_late_joiners);  // as a classroom does; a server made in code only when asked
  EXPECT_FALSE(classroom_settings{}.push_to_late_joiners);
  ASSERT_TRUE(Json::Reader().parse(R"({"lateJoiners": false})", v));
  s = classroom_sim::parse_classroom_settings(v, &error);
  ASSERT_TRUE(s.has_value()) << error;
  EXPECT_FALSE(s->push_to_late_joiners);

  ASSERT_TRUE(Json::Reader().parse(R"({"maxPenPoints": 3})", v));
  s = classroom_sim::parse_classroom_settings(v, &error);
  ASSERT_TRUE(s.has_value()) << error;
  EXPECT_EQ(s->max_pen_points, 3u);

  // Wrong types, a step without "do", a negative delay, and point bounds that are zero, negative,
  // fractional, a string or too large.
  for (const char* bad : {R"([])", R"({"loginResponse": "0"})", R"({"onLogin": {}})",
                          R"({"onLogin": [{"afterMs": 5}]})", R"({"onLogin": [{"afterMs": -1, "do": "end"}]})",
                          R"({"maxPenPoints": 0})", R"({"maxPenPoints": -4})", R"({"maxPenPoints": 2.5})",
                          R"({"maxPenPoints": "9"})", R"({"maxPenPoints": 1e12})", R"({"lateJoiners": 1})"}) {
    SCOPED_TRACE(bad);
    // Each row is valid JSON, so the refusal comes from the settings parser and not from the
    // reader.
    ASSERT_TRUE(Json::Reader().parse(bad, v));
    // Emptied for each row, so a text left by the row before cannot pass for this one's.
    error.clear();
    EXPECT_FALSE(classroom_sim::parse_classroom_settings(v, &error).has_value());
    EXPECT_FALSE(error.empty());
  }
}

// The program with its standard input and output on pipes, on free ports.
class sim_program : public test_support::child_process {
 public:
  explicit sim_program(const std::vector<std::string>& extra)
      : child_process("classroom_sim", with_free_ports(extra)) {}

 private:
  // Static because it runs to build the base class's argument, before this object exists. The
  // caller's arguments follow the port options.
  static std::vector<std::string> with_free_ports(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--web-port", "0", "--classroom-port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
};

TEST(classroom_sim_program, scenario_script_and_control_commands) {
  test_support::temp_dir dir;
  const std::string scenario = dir.path() + "/scenario.json";
  // A bound of one pen point lets two points show the dropping later on.
  test_support::write_file(scenario, R"({"classroom": {"loginResponse": 0, "maxPenPoints": 1,
      "onLogin": [{"afterMs": 0, "do": "push 5 <p>from the script</p>"}]}})");
  sim_program sim({"--scenario", scenario});
  ASSERT_GT(sim.pid(), 0);
  const std::string started = sim.line_with("classroom server on 127.0.0.1:");
  ASSERT_FALSE(started.empty());
  // The program was started with port 0, so the real one is read from its output: the digits after
  // the last colon.
  const int port = std::stoi(started.substr(started.rfind(':') + 1));

  recorder rec;
  classroom_session session;
  stored_question questions;
  // Set before the login, since the script pushes its question with no delay after it.
  session.set_question_handler(&store_question, &questions);
  ASSERT_TRUE(session.connect("127.0.0.1", port));
  ASSERT_TRUE(session.send_login("13800000000", "d", 1024, 101, 25));
  ASSERT_TRUE(rec.wait_for("pushed"));
  ASSERT_FALSE(sim.line_with("login uid 1024").empty());

  sim.command("gather");
  EXPECT_FALSE(sim.line_with("gather sent to 1 pupil").empty());
  ASSERT_TRUE(rec.wait_for("gather"));
  ASSERT_TRUE(session.send_pen(1024, 101, 25, 0, 10, 20, "p"));
  ASSERT_TRUE(session.send_pen(1024, 101, 25, 0, 11, 20, "p"));
  ASSERT_TRUE(session.send_question_end(1024, 101, 25));
  // Sent behind the two points on the same connection, so this line shows that both were taken
  // before the status is asked for.
  ASSERT_FALSE(sim.line_with("question end uid 1024").empty());
  sim.command("status");
  const std::string pupil = sim.line_with("pupil 1024:");
  // Two points against the bound of 1: one kept, one dropped.
  EXPECT_NE(pupil.find("pen points 1,"), std::string::npos) << pupil;
  EXPECT_NE(pupil.find("oldest pen points dropped 1"), std::string::npos) << pupil;
  sim.command("bogus");
  EXPECT_FALSE(sim.line_with("error: unknown command").empty());
  sim.command("quit");
  EXPECT_EQ(sim.wait(), 0);
  // The program's exit closes the connection, which the client reports like a drop.
  ASSERT_TRUE(rec.wait_for("link 1"));
  // questions is declared after session and so destroyed before it; the handler is taken back
  // while both still exist.
  session.set_question_handler(nullptr, nullptr);
  {
    std::lock_guard<std::mutex> lock(questions.mutex);
    ASSERT_EQ(questions.seen.size(), 1u);
    EXPECT_NE(questions.seen[0].first.find("from the script"), std::string::npos);
  }
}

TEST(classroom_sim_program, a_bad_classroom_member_is_refused_at_start) {
  test_support::temp_dir dir;
  const std::string scenario = dir.path() + "/scenario.json";
  // onLogin is a string here, where a list of steps is needed.
  test_support::write_file(scenario, R"({"classroom": {"onLogin": "push 1"}})");
  sim_program sim({"--scenario", scenario});
  ASSERT_GT(sim.pid(), 0);
  EXPECT_FALSE(sim.line_with("\"onLogin\" must be an array").empty());
  // A refused scenario ends the program with exit code 1, while "quit" in the test above gives 0.
  EXPECT_EQ(sim.wait(), 1);
}

}  // namespace
