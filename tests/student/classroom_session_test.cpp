// Classroom messaging against a real loopback peer: what the senders put on the
// wire and what the receive routine posts for each frame the server sends.
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/code_page.h"
#include "platform/message_queue.h"
#include "proto/mediaprotocol.pb.h"
#include "student/classroom_session.h"
#include "student/startup_values.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

// The server end: accepts one client, reads and writes whole frames.
class peer_server : public test_support::loopback_peer {
 public:
  // The frame type and the envelope are passed separately, so a test can pair a type with a member
  // that does not belong to it, such as QUESTION with a response.
  void write_envelope(unsigned type, const MSGProtocol& envelope) {
    write_frame(type, envelope.SerializeAsString());
  }
};

// Records posted messages in order, with the events the question handler adds.
class recorder : public message_handler {
 public:
  // The handle comes first, because it is what gets published as the notification window. hwnd_ is
  // declared last, so events and on_event are already constructed when the object registers
  // itself.
  recorder() : hwnd_(register_window_handle(this)) {
    startup_values::set_notification_window(hwnd_);
  }
  // Undoes the constructor in reverse: the window is withdrawn from startup_values while its
  // handle is still registered, then the handle goes.
  ~recorder() override {
    startup_values::set_notification_window(nullptr);
    unregister_window_handle(hwnd_);
  }
  // The name is stored before the hook runs, so on_event finds its own event at the end of events.
  // The hook gets a reference into that vector and must not add to it, since growth could move the
  // string.
  void handle_message(UINT msg, WPARAM wparam, LPARAM) override {
    events.push_back(name(msg, wparam));
    if (on_event) on_event(events.back());
  }
  // Turns a message into text that tests can compare as whole lists. WM_CLASSROOM_LINK keeps its
  // wparam, so a lost link reads "link 1"; an unknown message keeps its number and shows up in a
  // failed comparison.
  static std::string name(UINT msg, WPARAM wparam) {
    switch (msg) {
      case WM_CLASSROOM_LOGGED_IN: return "logged_in";
      case WM_GATHER_ANSWER: return "gather";
      case WM_CLASSROOM_LINK: return "link " + std::to_string(wparam);
      case WM_QUESTION_PUSHED: return "pushed";
      case WM_QUESTION_REPUSHED: return "repushed";
      case WM_CLASS_ENDED: return "ended";
      case WM_SYSCOMMAND: return wparam == SC_RESTORE ? "restore" : "syscommand";
      default: return "message " + std::to_string(msg);
    }
  }
  // Pumps this thread's queue until `n` events are in.
  bool wait_events(std::size_t n) {
    // Handlers run inside dispatch_pending on this thread, so events needs no lock. One dispatch
    // may deliver several messages, hence >= and not ==; tests that care about extra events
    // compare the whole list afterwards.
    return test_support::wait_until([&] { return events.size() >= n; }, 10s,
                                    [] {
                                      message_queue::current().dispatch_pending();
                                      std::this_thread::sleep_for(1ms);
                                    });
  }
  std::vector<std::string> events;
  // Optional hook, run on the pumping thread. A test whose lambda captures locals has to clear it
  // before they go out of scope, because the fixture outlives the test body.
  std::function<void(const std::string&)> on_event;

 private:
  HWND hwnd_;
};

// A session connected to a peer, with its messages recorded.
struct session_fixture : ::testing::Test {
  // Members are destroyed in reverse order, so the session goes first, then the peer, and the
  // recorder last. The window is therefore still registered while the session shuts down.
  recorder rec;
  peer_server peer;
  classroom_session session;
  void SetUp() override {
    // Both ends run on one thread: connect completes against the listening socket before
    // accept_client picks the connection up, so this order does not block.
    ASSERT_TRUE(session.connect("127.0.0.1", peer.port()));
    ASSERT_TRUE(peer.accept_client());
  }
  // END_CLASS marks the end of what a test sends: every frame before it has been handled.
  std::vector<std::string> events_until_end_class() {
    // Works because frames of one connection are handled in the order sent and their messages are
    // posted in that order. It clears nothing: rec.events keeps the "ended" that is removed from
    // the returned copy, so a second call needs rec.events emptied first.
    peer.write_frame(END_CLASS, "");
    // The last event is tested and not a count, since a caller may expect no events at all before
    // the marker.
    const bool ended = test_support::wait_until(
        [&] { return !rec.events.empty() && rec.events.back() == "ended"; }, 10s, [] {
          message_queue::current().dispatch_pending();
          std::this_thread::sleep_for(1ms);
        });
    EXPECT_TRUE(ended);
    auto out = rec.events;
    // After a timeout the last entry is a real event and stays in the result, which makes the
    // failure easier to read.
    if (ended) out.pop_back();
    return out;
  }
};

using classroom_session_messages = session_fixture;
using classroom_session_questions = session_fixture;

// Builds the envelope of one push. The question id is 32 bits wide while class and room are 64,
// which the classification table relies on for its wide class id.
MSGProtocol question(std::int32_t qid, std::int64_t cls, std::int64_t room,
                     const std::string& text = "{}", std::int64_t time = 0) {
  MSGProtocol env;
  MSGQuestion* q = env.mutable_question();
  q->set_msgtype(QUESTION);
  q->set_qid(qid);
  q->set_clsid(cls);
  q->set_roomid(room);
  q->set_question(text);
  q->set_currenttime(time);
  return env;
}

// Each row sends one message, reads one frame back, compares its type and then checks the fields.
// The ids 1024, 101 and 25 differ from one another, so swapped arguments would show.
TEST_F(classroom_session_messages, senders_put_their_messages_on_the_wire) {
  struct row {
    const char* name;
    std::function<bool()> send;
    int type;
    std::function<void(const MSGProtocol&)> check;
  };
  const std::vector<row> rows = {
      {"login", [&] { return session.send_login("13800000000", "e14fcd72fc01736928c70c08a0328de5", 1024, 101, 25); },
       LOGIN,
       [](const MSGProtocol& e) {
         ASSERT_TRUE(e.has_login());
         const MSGLOGIN& m = e.login();
         // Presence is checked apart from the values: an unset field reads as its default, so a
         // missing msgtype would pass the comparison with 0 below.
         EXPECT_TRUE(m.has_msgtype() && m.has_usertype() && m.has_uid() && m.has_username() &&
                     m.has_password() && m.has_clsid() && m.has_roomid());
         EXPECT_EQ(m.msgtype(), 0u);
         EXPECT_EQ(m.usertype(), "student");
         EXPECT_EQ(m.uid(), 1024);
         EXPECT_EQ(m.username(), "13800000000");
         EXPECT_EQ(m.password(), "e14fcd72fc01736928c70c08a0328de5");
         EXPECT_EQ(m.clsid(), 101);
         EXPECT_EQ(m.roomid(), 25);
       }},
      {"bye", [&] { return session.send_bye(1024, 101, 25); }, BYE,
       [](const MSGProtocol& e) {
         ASSERT_TRUE(e.has_bye());
         EXPECT_EQ(e.bye().msgtype(), 1u);
         EXPECT_EQ(e.bye().usertype(), "student");
         EXPECT_EQ(e.bye().uid(), 1024);
         EXPECT_EQ(e.bye().clsid(), 101);
         EXPECT_EQ(e.bye().roomid(), 25);
       }},
      {"ping", [&] { return session.send_ping(1024, 101, 25); }, PING,
       [](const MSGProtocol& e) {
         ASSERT_TRUE(e.has_ping());
         EXPECT_EQ(e.ping().msgtype(), 2u);
         EXPECT_EQ(e.ping().usertype(), "student");
         EXPECT_EQ(e.ping().uid(), 1024);
         EXPECT_TRUE(e.ping().has_clsid() && e.ping().has_roomid());
       }},
      {"pen", [&] { return session.send_pen(1024, 101, 25, 3, 4010, 5670, "0.1.2.3"); }, PEN,
       [](const MSGProtocol& e) {
         ASSERT_TRUE(e.has_pen());
         const MSGPen& m = e.pen();
         EXPECT_EQ(m.msgtype(), 3u);
         EXPECT_EQ(m.usertype(), "student");
         EXPECT_EQ(m.sid(), 1024);
         EXPECT_EQ(m.clsid(), 101);
         EXPECT_EQ(m.roomid(), 25);
         ASSERT_TRUE(m.has_pen());
         EXPECT_TRUE(m.pen().has_x() && m.pen().has_y() && m.pen().has_page() && m.pen().has_line());
         EXPECT_EQ(m.pen().x(), 4010u);
         EXPECT_EQ(m.pen().y(), 5670u);
         EXPECT_EQ(m.pen().page(), "0.1.2.3");
         EXPECT_EQ(m.pen().line(), 3);
       }},
      {"question end", [&] { return session.send_question_end(1024, 101, 25); }, QUESTIONEND,
       [](const MSGProtocol& e) {
         ASSERT_TRUE(e.has_questionend());
         const MSGQuestionEnd& m = e.questionend();
         EXPECT_EQ(m.msgtype(), 8u);
         EXPECT_EQ(m.usertype(), "student");
         EXPECT_EQ(m.uid(), 1024);
         EXPECT_TRUE(m.has_clsid() && m.has_roomid());
         // The sender leaves the timestamp out altogether; a timestamp set to 0 would fail here.
         EXPECT_FALSE(m.has_timestamp());
       }},
      {"clear", [&] { return session.send_clear_pen_path(1024, 101, 25); }, CLEAR_PEN_PATH,
       [](const MSGProtocol& e) {
         ASSERT_TRUE(e.has_clearpath());
         const MSGClearPenPath& m = e.clearpath();
         EXPECT_EQ(m.msgtype(), 10u);
         EXPECT_EQ(m.uid(), 1024);
         EXPECT_EQ(m.clsid(), 101);
         EXPECT_EQ(m.roomid(), 25);
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A refused send puts no frame on the wire, so the row must stop here and not go on to read
    // one.
    ASSERT_TRUE(r.send());
    const auto [type, body] = peer.read_frame();
    EXPECT_EQ(type, r.type);
    MSGProtocol env;
    ASSERT_TRUE(env.ParseFromString(body));
    // Exactly one member is set: the message of the frame's type.
    std::vector<const google::protobuf::FieldDescriptor*> set;
    env.GetReflection()->ListFields(env, &set);
    EXPECT_EQ(set.size(), 1u);
    // A fatal assertion inside the lambda returns from that lambda alone, so the remaining rows
    // still run.
    r.check(env);
  }
}

TEST_F(classroom_session_messages, negative_uid_and_zero_ids_keep_their_encoding) {
  ASSERT_TRUE(session.send_login("p", "d", -1, 0, 0));
  const auto [type, body] = peer.read_frame();
  ASSERT_EQ(type, LOGIN);
  MSGProtocol env;
  ASSERT_TRUE(env.ParseFromString(body));
  // The login is encoded again by itself, so the searches below see its own fields without the
  // envelope's tag and length in front.
  const std::string login = env.login().SerializeAsString();
  // uid (field 3, tag 0x18) is the 64-bit -1: a ten-byte varint.
  EXPECT_NE(login.find(std::string("\x18\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 11)),
            std::string::npos);
  // clsId (field 6) and roomId (field 7) are present with the value 0.
  EXPECT_NE(login.find(std::string("\x30\x00", 2)), std::string::npos);
  // The tag is 7 << 3 = 0x38 with wire type 0. The length 2 is given explicitly because the second
  // byte is zero and would otherwise end the literal.
  EXPECT_NE(login.find(std::string("\x38\x00", 2)), std::string::npos);
  EXPECT_EQ(env.login().uid(), -1);
  EXPECT_TRUE(env.login().has_clsid());
  EXPECT_TRUE(env.login().has_roomid());

  // Ids are widened with their sign everywhere.
  ASSERT_TRUE(session.send_pen(-2, -3, -4, -5, 0xFFFFFFFFu, 0, ""));
  const auto [pen_type, pen_body] = peer.read_frame();
  ASSERT_EQ(pen_type, PEN);
  // env can be reused: parsing clears it first, so nothing of the login remains.
  ASSERT_TRUE(env.ParseFromString(pen_body));
  EXPECT_EQ(env.pen().sid(), -2);
  EXPECT_EQ(env.pen().clsid(), -3);
  EXPECT_EQ(env.pen().roomid(), -4);
  EXPECT_EQ(env.pen().pen().line(), -5);
  // The coordinate is unsigned, so its largest value must come back as 4294967295 and not turn
  // into -1.
  EXPECT_EQ(env.pen().pen().x(), 0xFFFFFFFFu);
}

TEST_F(classroom_session_messages, a_pen_point_too_long_for_a_frame_is_refused_whole) {
  // A frame states its body length in two bytes, at most 65535, so a page of 70000 characters
  // cannot fit. The sender reports false and leaves the link up.
  EXPECT_FALSE(session.send_pen(1, 2, 3, 4, 5, 6, std::string(70000, 'p')));
  EXPECT_TRUE(session.connected());
  ASSERT_TRUE(session.send_ping(1, 2, 3));
  // The first frame the peer sees is the ping, which proves that no part of the refused point was
  // sent.
  EXPECT_EQ(peer.read_frame().first, PING);
}

// Without a connection each sender returns false. All but the pen also log one error; the pen
// stays silent, so a stroke made while the link is down does not fill the log with a line per
// point.
TEST(classroom_session, senders_while_the_link_is_down) {
  classroom_session session;
  test_support::log_capture log;
  struct row {
    const char* name;
    std::function<bool()> send;
    bool logs;
  };
  const std::vector<row> rows = {
      {"login", [&] { return session.send_login("p", "d", 1, 2, 3); }, true},
      {"bye", [&] { return session.send_bye(1, 2, 3); }, true},
      {"ping", [&] { return session.send_ping(1, 2, 3); }, true},
      {"pen", [&] { return session.send_pen(1, 2, 3, 0, 1, 1, "p"); }, false},
      {"question end", [&] { return session.send_question_end(1, 2, 3); }, true},
      {"clear", [&] { return session.send_clear_pen_path(1, 2, 3); }, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Lines from the previous row would otherwise break the count of exactly one.
    log.clear();
    EXPECT_FALSE(r.send());
    const auto lines = log.lines();
    if (r.logs) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].severity, google::GLOG_ERROR);
      // rfind with position 0 is a prefix test: what follows the fixed text is left open.
      EXPECT_EQ(lines[0].text.rfind("Error: Connect Failed!", 0), 0u);
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

// A response counts as the login's answer when its msgtype is 0, and as acceptance when its code
// is 0 too. An envelope without a member reads as both defaults, 0 and 0, and so also posts
// "logged_in". Code 3 is logged but posts nothing; msgtype 2, the ping's, is passed over without a
// log line.
TEST_F(classroom_session_messages, responses_to_the_login) {
  struct row {
    const char* name;
    std::function<void(MSGProtocol&)> fill;
    std::vector<std::string> events;
    const char* log_line;  // null: no "JsonRecvRoutine" line
  };
  const std::vector<row> rows = {
      {"accepted", [](MSGProtocol& e) { e.mutable_response()->set_code(0); e.mutable_response()->set_msgtype(0); },
       {"logged_in"}, "JsonRecvRoutine   0"},
      {"no member", [](MSGProtocol&) {}, {"logged_in"}, "JsonRecvRoutine   0"},
      {"refused", [](MSGProtocol& e) { e.mutable_response()->set_code(3); e.mutable_response()->set_msgtype(0); },
       {}, "JsonRecvRoutine   3"},
      {"other request", [](MSGProtocol& e) { e.mutable_response()->set_code(0); e.mutable_response()->set_msgtype(2); },
       {}, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    test_support::log_capture log;
    // The list still ends with the previous row's "ended", which would satisfy the next wait
    // before the new frames were handled.
    rec.events.clear();
    MSGProtocol env;
    r.fill(env);
    peer.write_envelope(RESPONSE, env);
    // This wait also orders the log check: once END_CLASS has been handled, the response before it
    // has been handled and logged as well.
    EXPECT_EQ(events_until_end_class(), r.events);
    bool any = false;
    for (const auto& t : log.texts()) any = any || t.rfind("JsonRecvRoutine", 0) == 0;
    if (r.log_line != nullptr) {
      EXPECT_TRUE(log.has_line(r.log_line));
    } else {
      EXPECT_FALSE(any);
    }
  }
}

// Neither message depends on the body: GATHER_ANSWER is sent empty here, and END_CLASS posts
// "ended" with a filled envelope just as it does with the empty body used elsewhere.
TEST_F(classroom_session_messages, gather_and_end_of_class_are_posted) {
  peer.write_frame(GATHER_ANSWER, "");
  MSGProtocol env;
  env.mutable_end_class()->set_teacher_id(9);
  peer.write_envelope(END_CLASS, env);
  ASSERT_TRUE(rec.wait_events(2));
  EXPECT_EQ(rec.events, (std::vector<std::string>{"gather", "ended"}));
}

TEST_F(classroom_session_messages, unhandled_and_undecodable_frames_are_skipped_in_step) {
  MSGProtocol notice;
  notice.mutable_notice()->set_action("something");
  // These types carry a valid envelope but post nothing. Their bodies still have to be read in
  // full, or the next header would be taken from the middle of one.
  for (unsigned type : {5u, 6u, 8u, 11u, 40u, 0xFFFFu}) peer.write_envelope(type, notice);
  // Not an envelope: a field with wire type 7 does not exist.
  peer.write_frame(RESPONSE, std::string("\x0F\x01\x02\x03garbage", 10));
  // Each 0xFF byte announces another byte of the same varint, so the data ends inside the first
  // tag and parsing fails.
  peer.write_frame(QUESTION, std::string("\xFF\xFF\xFF", 3));
  peer.write_frame(GATHER_ANSWER, "");
  // The broken RESPONSE must not count as an accepted login, although an empty one does: a failed
  // parse is skipped, not read with defaults.
  EXPECT_EQ(events_until_end_class(), (std::vector<std::string>{"gather"}));
  EXPECT_TRUE(session.connected());
}

TEST_F(classroom_session_messages, server_close_reports_the_lost_link) {
  test_support::log_capture log;
  peer.close_client();
  // The receive routine runs on its own thread, so the test waits for its message before looking
  // at the log and the link state.
  ASSERT_TRUE(rec.wait_events(1));
  EXPECT_EQ(rec.events, (std::vector<std::string>{"link 1"}));
  EXPECT_TRUE(log.has_line("Recv Error: 0"));
  EXPECT_TRUE(log.has_line("Time out -1  0"));
  EXPECT_FALSE(session.connected());
}

TEST_F(classroom_session_messages, a_body_cut_short_reports_the_lost_link_twice) {
  test_support::log_capture log;
  // The header gives type 0x000A and length 4, but three body bytes follow: 4 + 3 = 7 bytes in
  // all. The literal is split because a, b and c are hex digits and would be read as part of \x04.
  peer.write(std::string("\x00\x0A\x00\x04" "abc", 7));
  peer.close_client();
  ASSERT_TRUE(rec.wait_events(2));
  // A close between frames posts one lost-link message, a close inside a body posts two, so a
  // window must cope with a repeated "link 1".
  EXPECT_EQ(rec.events, (std::vector<std::string>{"link 1", "link 1"}));
  EXPECT_TRUE(log.has_line(" Recv body error"));
}

TEST_F(classroom_session_messages, disconnect_ends_the_receive_routine) {
  session.disconnect();
  // The link reads as down as soon as disconnect returns, and closing from this side still posts
  // the same "link 1" as a loss caused by the server.
  EXPECT_FALSE(session.connected());
  ASSERT_TRUE(rec.wait_events(1));
  EXPECT_EQ(rec.events, (std::vector<std::string>{"link 1"}));
  // A later connect works again and starts a new routine.
  peer_server second;
  ASSERT_TRUE(session.connect("127.0.0.1", second.port()));
  ASSERT_TRUE(second.accept_client());
  second.write_frame(END_CLASS, "");
  // The count runs on from the first connection: "link 1" is already there, and "ended" from the
  // new link makes two.
  ASSERT_TRUE(rec.wait_events(2));
  EXPECT_EQ(rec.events.back(), "ended");
}

TEST_F(classroom_session_messages, reconnecting_ends_the_previous_routine_first) {
  peer_server second;
  // connect is called while the first link is still up, without a disconnect. It must finish the
  // old routine itself, or its late "link 1" could follow the new link's messages and look like a
  // loss of the new link.
  ASSERT_TRUE(session.connect("127.0.0.1", second.port()));
  ASSERT_TRUE(second.accept_client());
  // The old routine has already reported its link lost; frames of the new link reach the window.
  ASSERT_TRUE(rec.wait_events(1));
  EXPECT_EQ(rec.events[0], "link 1");
  second.write_frame(GATHER_ANSWER, "");
  ASSERT_TRUE(rec.wait_events(2));
  EXPECT_EQ(rec.events, (std::vector<std::string>{"link 1", "gather"}));
}

// A classroom server that accepts the pupil and then reads nothing.
TEST(classroom_session_stalled_peer, the_pen_keeps_drawing_and_the_link_drops_after_10_s) {
  recorder rec;
  peer_server peer;
  classroom_session session;
  test_support::log_capture log;
  ASSERT_TRUE(session.connect("127.0.0.1", peer.port()));
  ASSERT_TRUE(peer.accept_client());
  ASSERT_TRUE(session.send_login("13800000000", "e14fcd72fc01736928c70c08a0328de5", 1024, 101, 25));
  const auto started = std::chrono::steady_clock::now();
  // A burst that fills the system's buffers, then points at a pen's pace and
  // beyond: each call returns at once, so the window's thread keeps handling
  // its messages while the socket is full.
  std::uint32_t x = 0;
  // Counts points refused although the link was still up; it has to stay 0, since a full socket
  // must not make the pen lose points.
  int refused_while_up = 0;
  for (; x < 300000; ++x) ASSERT_TRUE(session.send_pen(1024, 101, 25, 1, x, x, "12.0.3.7"));
  // Sending goes on while waiting, 20 points per round, and the queue is pumped in the same loop
  // because the lost-link message reaches events in no other way.
  const bool lost = test_support::wait_until(
      [&] { return !rec.events.empty(); }, 60s, [&] {
        for (int i = 0; i < 20; ++i, ++x) {
          // The send comes first and the link is checked after it: a refusal caused by the link
          // dropping in between finds connected() false and is not counted.
          if (!session.send_pen(1024, 101, 25, 1, x, x, "12.0.3.7") && session.connected()) ++refused_while_up;
        }
        message_queue::current().dispatch_pending();
        std::this_thread::sleep_for(1ms);
      });
  ASSERT_TRUE(lost);
  EXPECT_EQ(rec.events.front(), "link 1");
  // The clock started before the burst, so the time until the drop includes the filling of the
  // buffers and can only be longer than the stall itself.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(refused_while_up, 0);
  EXPECT_TRUE(log.has_line_starting("Send Stalled!", google::GLOG_ERROR));
  EXPECT_FALSE(session.connected());
}

TEST(classroom_session_stalled_peer, the_goodbye_on_closing_waits_at_most_1_s) {
  recorder rec;
  peer_server peer;
  classroom_session session;
  ASSERT_TRUE(session.connect("127.0.0.1", peer.port()));
  ASSERT_TRUE(peer.accept_client());
  // Enough points to fill the system's buffers of a peer that reads nothing.
  for (std::uint32_t x = 0; x < 300000; ++x) ASSERT_TRUE(session.send_pen(1024, 101, 25, 1, x, x, "12.0.3.7"));
  // The goodbye is accepted although the peer reads nothing: true means that it was taken for
  // sending, not that it has left.
  ASSERT_TRUE(session.send_bye(1024, 101, 25));
  const auto started = std::chrono::steady_clock::now();
  session.disconnect(1s);
  // The limit passed is 1 s; the test allows 2 s, leaving room for a slow machine while still
  // catching a wait for the full 10 s stall.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE(session.connected());
  ASSERT_TRUE(rec.wait_events(1));
  EXPECT_EQ(rec.events, (std::vector<std::string>{"link 1"}));
}

TEST_F(classroom_session_messages, leaving_lets_the_goodbye_out_before_the_link_closes) {
  for (std::uint32_t x = 0; x < 100; ++x) ASSERT_TRUE(session.send_pen(1024, 101, 25, 1, x, x, "p"));
  ASSERT_TRUE(session.send_bye(1024, 101, 25));
  // The peer has read nothing yet, so the points and the goodbye may still be pending. They must
  // go out in order before the close, within the 5 s given.
  session.close_after_sending(5s);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(peer.read_frame().first, PEN) << i;
  EXPECT_EQ(peer.read_frame().first, BYE);
  // A type of -1 is how read_frame reports that no further frame came, so the goodbye was the last
  // thing sent.
  EXPECT_EQ(peer.read_frame().first, -1);
  ASSERT_TRUE(rec.wait_events(1));
  EXPECT_EQ(rec.events, (std::vector<std::string>{"link 1"}));
}

// The repeat classification, one fresh session per case.
TEST(classroom_session_classification, repeat_table) {
  struct push {
    std::int32_t qid;
    std::int64_t cls;
    std::int64_t room;
    bool submit_before = false;  // the window finished (101, 25, qid) just before the push
    bool reset_before = false;   // the teacher gathered the answers just before the push
  };
  struct row {
    const char* name;
    std::vector<push> pushes;
    std::vector<std::string> events;       // of the last push
    std::vector<std::string> log_lines;    // of the last push, in order
  };
  // 7 * 2^32 + 101 = 30064771173, whose low 32 bits are 101. Its row submits class 101 and still
  // expects "finished", so the class comparison uses the low 32 bits.
  const std::int64_t wide_cls = (std::int64_t{7} << 32) | 101;
  // A push repeats when its id equals the last pushed one. It is then announced again unless
  // class, room and question all match the last submission: room 26 after a submission for room 25
  // is still "repushed". A new session remembers -1, so a first question with id -1 already counts
  // as a repeat. "restore" comes in each case, even when a finished question is not announced.
  const std::vector<row> rows = {
      {"new question", {{5, 101, 25}}, {"restore", "pushed"}, {"正常推题"}},
      {"repeat not finished", {{5, 101, 25}, {5, 101, 25}}, {"restore", "repushed"},
       {"重复推题", "未提交过"}},
      {"repeat finished", {{5, 101, 25}, {5, 101, 25, true}}, {"restore"}, {"重复推题", "提交过"}},
      {"finished, then gathered", {{5, 101, 25}, {5, 101, 25, true, true}}, {"restore", "repushed"},
       {"重复推题", "未提交过"}},
      {"finished another room", {{5, 101, 25}, {5, 101, 26, true}}, {"restore", "repushed"},
       {"重复推题", "未提交过"}},
      {"first question with id -1", {{-1, 101, 25}}, {"restore", "repushed"}, {"重复推题", "未提交过"}},
      {"class id beyond 32 bits", {{5, wide_cls, 25}, {5, wide_cls, 25, true}}, {"restore"},
       {"重复推题", "提交过"}},
      {"another question after one", {{5, 101, 25}, {6, 101, 25}}, {"restore", "pushed"}, {"正常推题"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    recorder rec;
    peer_server peer;
    classroom_session session;
    ASSERT_TRUE(session.connect("127.0.0.1", peer.port()));
    ASSERT_TRUE(peer.accept_client());
    test_support::log_capture log;
    for (const auto& p : r.pushes) {
      // Clearing before each push leaves the events and log lines of the last one for the
      // comparison.
      rec.events.clear();
      log.clear();
      if (p.submit_before) session.set_last_submitted(101, 25, p.qid);
      // The reset follows the submission, so a row with both flags ends with nothing recorded as
      // submitted.
      if (p.reset_before) session.reset_last_submitted();
      peer.write_envelope(QUESTION, question(p.qid, p.cls, p.room));
      peer.write_frame(END_CLASS, "");
      // Each push is handled to its end before the next begins; otherwise the submit and reset
      // calls of the next push could take effect while this one is being classified.
      ASSERT_TRUE(test_support::wait_until(
          [&] { return !rec.events.empty() && rec.events.back() == "ended"; }, 10s, [] {
            message_queue::current().dispatch_pending();
            std::this_thread::sleep_for(1ms);
          }));
      rec.events.pop_back();
    }
    EXPECT_EQ(rec.events, r.events);
    std::vector<std::string> lines;
    for (const auto& t : log.texts()) {
      // Whole strings are compared because "提交过" is also the tail of "未提交过"; a substring search
      // would confuse the two outcomes.
      if (t == "正常推题" || t == "重复推题" || t == "提交过" || t == "未提交过") lines.push_back(t);
    }
    EXPECT_EQ(lines, r.log_lines);
  }
}

// What the question handler stored, written on the receive thread.
struct handler_log {
  std::mutex mutex;
  int calls = 0;
  std::string text;
  std::int64_t time = 0;
  // Count and text are copied under one lock, so they belong to the same push even if another
  // arrives meanwhile.
  std::pair<int, std::string> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return {calls, text};
  }
};

// The context must be the handler_log given to set_question_handler; the cast does not check it.
// The count rises under the same lock as the text.
void record_question(const std::string& text, std::int64_t time, void* context) {
  auto* h = static_cast<handler_log*>(context);
  std::lock_guard<std::mutex> lock(h->mutex);
  h->text = text;
  h->time = time;
  ++h->calls;
}

TEST_F(classroom_session_questions, handler_has_stored_each_push_before_its_message_arrives) {
  handler_log h;
  session.set_question_handler(&record_question, &h);
  int question_messages = 0;
  std::vector<int> calls_seen;
  rec.on_event = [&](const std::string& e) {
    if (e == "pushed" || e == "repushed") {
      ++question_messages;
      // Stores how far the handler is ahead of the window. If both pushes are stored before the
      // first message is handled, this gives 2 - 1 = 1 and then 2 - 2 = 0; a negative value would
      // mean a message overtook its question.
      calls_seen.push_back(h.snapshot().first - question_messages);
    }
  };
  peer.write_envelope(QUESTION, question(9, 101, 25, "{\"questionId\": 9}", 1700000000));
  peer.write_envelope(QUESTION, question(9, 101, 25, "{\"questionId\": 9}", 1700000001));
  // Each push posts two messages, "restore" and then its own, so two pushes give four.
  ASSERT_TRUE(rec.wait_events(4));
  EXPECT_EQ(rec.events, (std::vector<std::string>{"restore", "pushed", "restore", "repushed"}));
  // When the window handles the k-th message, the handler has run at least k times.
  ASSERT_EQ(calls_seen.size(), 2u);
  EXPECT_GE(calls_seen[0], 0);
  EXPECT_GE(calls_seen[1], 0);
  EXPECT_EQ(h.snapshot(), std::make_pair(2, std::string("{\"questionId\": 9}")));
  EXPECT_EQ(h.time, 1700000001);
  EXPECT_EQ(session.last_pushed_question_id(), 9);
  // The session belongs to the fixture and outlives h, so the handler is removed before its
  // context disappears.
  session.set_question_handler(nullptr, nullptr);
  rec.on_event = nullptr;
}

TEST_F(classroom_session_questions, question_text_arrives_in_the_ansi_code_page) {
  // The setting is outside the session and outlives this test, so it is made before the push and
  // set back at the end.
  code_page::set_ansi(code_page::k_gbk);
  handler_log h;
  session.set_question_handler(&record_question, &h);
  peer.write_envelope(QUESTION, question(3, 1, 1, "题"));
  ASSERT_TRUE(rec.wait_events(2));
  // The character takes three bytes in UTF-8, as protobuf carries it, and two in GBK, so an
  // unconverted text would fail here.
  EXPECT_EQ(h.snapshot().second, "\xCC\xE2");  // GBK
  session.set_question_handler(nullptr, nullptr);
  code_page::set_ansi(0);
}

// Stands for a handler that cannot read its question. An exception leaving a std::thread's
// function would end the process, so the receive routine has to stop it on the way.
void throwing_handler(const std::string&, std::int64_t, void*) { throw std::runtime_error("bad question"); }

TEST_F(classroom_session_questions, a_failing_handler_does_not_end_the_routine) {
  session.set_question_handler(&throwing_handler, nullptr);
  peer.write_envelope(QUESTION, question(11, 1, 1, "not json"));
  // The question is announced even though its handler failed, and the END_CLASS after it is still
  // handled.
  EXPECT_EQ(events_until_end_class(), (std::vector<std::string>{"restore", "pushed"}));
  EXPECT_TRUE(session.connected());
  session.set_question_handler(nullptr, nullptr);
}

TEST_F(classroom_session_questions, a_question_member_of_the_wrong_shape_is_read_with_defaults) {
  // A QUESTION frame that carries a response member instead.
  MSGProtocol env;
  env.mutable_response()->set_code(1);
  peer.write_envelope(QUESTION, env);
  EXPECT_EQ(events_until_end_class(), (std::vector<std::string>{"restore", "pushed"}));
  // An absent question member reads as an empty one, so the id is 0. That differs from the -1 a
  // new session starts with, which is why the event is "pushed" and not "repushed".
  EXPECT_EQ(session.last_pushed_question_id(), 0);
}

}  // namespace
