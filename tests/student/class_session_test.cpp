// The class session without a window: a real classroom server on loopback
// (the simulator's), the session's own handle and timers on this thread's
// queue, and an owner that records what the session tells it.
#include "student/class_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/message_queue.h"
#include "student/classroom_session.h"
#include "student/startup_values.h"
#include "proto/mediaprotocol.pb.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/test_support.h"
#include "tools/classroom_sim/classroom_server.h"

namespace {

using namespace std::chrono_literals;

// A descriptor closed with its owner.
class owned_fd {
 public:
  explicit owned_fd(int fd) : fd_(fd) {}
  owned_fd(owned_fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  owned_fd(const owned_fd&) = delete;
  ~owned_fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};
using clock_type = std::chrono::steady_clock;

constexpr std::int64_t k_uid = 1024;

// The window's part: records the session's events and what it passes on.
class owner_window : public message_handler {
 public:
  owner_window() : hwnd(register_window_handle(this)) {}
  ~owner_window() override { unregister_window_handle(hwnd); }
  void handle_message(UINT msg, WPARAM wparam, LPARAM lparam) override {
    if (msg == WM_CLASS_SESSION) {
      events.push_back(static_cast<class_event>(wparam));
    } else {
      passed_on.push_back(msg);
      if (msg == WM_QUESTION_PUSHED || msg == WM_QUESTION_REPUSHED) resent_flags.push_back(lparam);
    }
  }
  int count(class_event e) const {
    int n = 0;
    for (class_event x : events) n += x == e;
    return n;
  }
  HWND hwnd;
  std::vector<class_event> events;
  std::vector<UINT> passed_on;
  std::vector<LPARAM> resent_flags;
};

lesson_info lesson_in_room(int room) {
  lesson_info l;
  l.classId = "101";
  l.roomId = std::to_string(room);
  l.lessonName = "数学";
  return l;
}

class class_session_test : public ::testing::Test {
 public:
  void SetUp() override { start_server(0); }

  void TearDown() override {
    session_.reset();
    class_session_wait_for_connect_threads();
    startup_values::set_notification_window(nullptr);
  }

  void start_server(int port, classroom_sim::classroom_settings settings = {}) {
    servers_.push_back(std::make_unique<classroom_sim::classroom_server>(settings));
    {
      std::lock_guard<std::mutex> lock(card_mutex_);
      card_.clear();
    }
    watch(*servers_.back());
    ASSERT_TRUE(servers_.back()->start("127.0.0.1", port));
    port_ = servers_.back()->port();
  }
  // What the teacher's card of the pupil holds: the points since the last
  // clear, over every server (a restarted one starts with an empty card).
  void watch(classroom_sim::classroom_server& s) {
    s.set_pen_observer([this](const classroom_sim::pen_point& p) {
      std::lock_guard<std::mutex> lock(card_mutex_);
      card_.push_back(p);
    });
    s.set_pupil_observer([this](const classroom_sim::pupil_change& c) {
      std::lock_guard<std::mutex> lock(card_mutex_);
      if (c.what == classroom_sim::pupil_change::kind::clear ||
          c.what == classroom_sim::pupil_change::kind::question) {
        card_.clear();
      }
    });
  }
  std::vector<classroom_sim::pen_point> card() {
    std::lock_guard<std::mutex> lock(card_mutex_);
    return card_;
  }
  classroom_sim::classroom_server& server() { return *servers_.back(); }

  void make_session(class_session_timing timing) {
    session_ = std::make_unique<class_session>(
        link_, owner_.hwnd, [this](const std::string&, const std::atomic<bool>&) { return no_address_.load() ? std::string() : "127.0.0.1"; },
        port_, timing);
    startup_values::set_notification_window(session_->handle());
  }

  void enter() {
    ASSERT_TRUE(session_->enter(lesson_in_room(25), std::to_string(k_uid), "13800000000", "digest"));
    ASSERT_TRUE(wait([&] { return owner_.count(class_event::entered) == 1; }));
    ASSERT_EQ(session_->state(), class_state::in_class);
  }

  // Pumps this thread's queue (the session's messages and timers) until done,
  // writing a pen point every 10 ms meanwhile when the pen is on.
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds deadline = 20s) {
    return test_support::wait_until(done, deadline, [&] {
      message_queue::current().dispatch_pending();
      write_due_points();
      std::this_thread::sleep_for(1ms);
    });
  }
  void write_due_points() {
    if (!pen_on_) return;
    while (clock_type::now() >= next_point_) {
      ++written_;
      session_->send_pen(static_cast<std::int32_t>(1 + written_ / 50), written_, 2 * written_, "page-7");
      next_point_ += 10ms;
    }
  }
  void pen_on() {
    pen_on_ = true;
    next_point_ = clock_type::now();
  }
  void pen_off() { pen_on_ = false; }

  // Every pen point the servers recorded for the pupil, in arrival order.
  std::vector<classroom_sim::pen_point> recorded() {
    std::vector<classroom_sim::pen_point> all;
    for (auto& s : servers_) {
      if (!s) continue;
      auto p = s->pupil(k_uid);
      if (p) all.insert(all.end(), p->pen_points.begin(), p->pen_points.end());
    }
    return all;
  }
  // The server goes away with its record kept.
  void stop_server() {
    server().stop();
    auto p = server().pupil(k_uid);
    if (p) stopped_points_.insert(stopped_points_.end(), p->pen_points.begin(), p->pen_points.end());
    servers_.back().reset();
  }

  classroom_session link_;
  owner_window owner_;
  std::mutex card_mutex_;
  std::vector<classroom_sim::pen_point> card_;
  // Read on the session's connect threads.
  std::atomic<bool> no_address_{false};
  int port_ = 0;
  std::vector<std::unique_ptr<classroom_sim::classroom_server>> servers_;
  std::vector<classroom_sim::pen_point> stopped_points_;
  std::unique_ptr<class_session> session_;
  bool pen_on_ = false;
  clock_type::time_point next_point_;
  std::uint32_t written_ = 0;
  // The first point written after the link's sending thread gave up.
  std::uint32_t first_after_close_ = 0;
};

// Every point written is recorded once, in writing order.
void expect_every_point_once_in_order(const std::vector<classroom_sim::pen_point>& got, std::uint32_t written) {
  ASSERT_EQ(got.size(), written);
  for (std::uint32_t i = 0; i < written; ++i) {
    ASSERT_EQ(got[i].x, i + 1) << "point " << i;
    ASSERT_EQ(got[i].y, 2 * (i + 1));
    ASSERT_EQ(got[i].line, static_cast<std::int32_t>(1 + (i + 1) / 50));
    ASSERT_EQ(got[i].page, "page-7");
    ASSERT_EQ(got[i].uid, k_uid);
  }
}

}  // namespace

TEST_F(class_session_test, enters_with_the_classroom_login_and_pings_while_in_class) {
  test_support::log_capture log;
  make_session({.login_deadline_ms = 5000, .ping_ms = 100});
  enter();
  auto pupil = server().pupil(k_uid);
  ASSERT_TRUE(pupil);
  EXPECT_EQ(pupil->logins, 1);
  EXPECT_EQ(pupil->class_id, 101);
  EXPECT_EQ(pupil->room_id, 25);
  EXPECT_EQ(pupil->user_name, "13800000000");
  EXPECT_TRUE(wait([&] { return server().pupil(k_uid)->pings >= 2; }));
  EXPECT_TRUE(log.has_line("socket 连接成功"));
  EXPECT_TRUE(log.has_line("socket 登录成功数学"));

  // Leaving says goodbye and closes the link; nothing is rejoined.
  session_->leave();
  EXPECT_TRUE(wait([&] { return server().pupil(k_uid)->byes == 1 && server().connection_count() == 0; }));
  EXPECT_EQ(session_->state(), class_state::idle);
  int pings = server().pupil(k_uid)->pings;
  EXPECT_FALSE(wait([&] { return server().pupil(k_uid)->pings > pings || server().connection_count() > 0; }, 1s));
}

TEST_F(class_session_test, a_failed_entry_is_reported_and_not_retried) {
  struct row {
    const char* name;
    bool no_address;
    bool answer_login;
  } rows[] = {
      {"no address", true, true},
      {"nobody listening", false, true},
      {"no login answer", false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    classroom_sim::classroom_settings silent;
    silent.login_response_code.reset();
    servers_.clear();
    servers_.push_back(std::make_unique<classroom_sim::classroom_server>(r.answer_login ? classroom_sim::classroom_settings{} : silent));
    ASSERT_TRUE(servers_.back()->start("127.0.0.1", 0));
    port_ = std::string(r.name) == "nobody listening" ? 1 : servers_.back()->port();
    no_address_ = r.no_address;
    owner_.events.clear();
    make_session({.login_deadline_ms = 300, .ping_ms = 100, .first_wait_ms = 50});
    ASSERT_TRUE(session_->enter(lesson_in_room(25), std::to_string(k_uid), "13800000000", "digest"));
    ASSERT_TRUE(wait([&] { return owner_.count(class_event::entry_failed) == 1; }));
    EXPECT_FALSE(wait([&] { return owner_.events.size() > 1; }, 500ms));
    EXPECT_FALSE(session_->in_class());
    session_.reset();
    class_session_wait_for_connect_threads();
  }
}

TEST_F(class_session_test, the_waits_between_rejoin_attempts_grow_to_15_s) {
  make_session({});
  enter();
  no_address_ = true;  // every attempt fails at once
  std::vector<unsigned> waits;
  ASSERT_EQ(server().drop_connections(), 1);
  ASSERT_TRUE(wait([&] { return owner_.count(class_event::rejoining) == 1; }));
  // Each failed attempt schedules the next; "重新连接" runs the scheduled one at once.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(wait([&] { return session_->scheduled_wait_ms() != 0; }));
    waits.push_back(session_->scheduled_wait_ms());
    ASSERT_TRUE(session_->rejoin_now());
  }
  EXPECT_EQ(waits, (std::vector<unsigned>{1000, 2000, 4000, 8000, 15000, 15000}));
  EXPECT_EQ(session_->state(), class_state::rejoining);
}

TEST_F(class_session_test, after_60_s_without_the_link_lost_is_told_and_rejoining_goes_on) {
  make_session({.first_wait_ms = 50, .longest_wait_ms = 100, .lost_after_ms = 600});
  enter();
  stop_server();
  ASSERT_TRUE(wait([&] { return owner_.count(class_event::lost) == 1; }));
  EXPECT_EQ(session_->state(), class_state::lost);
  start_server(port_);
  ASSERT_TRUE(wait([&] { return owner_.count(class_event::rejoined) == 1; }));
  EXPECT_EQ(session_->state(), class_state::in_class);
  EXPECT_EQ(server().pupil(k_uid)->logins, 1);
}

// The pen writes 100 points a second through each fault; after the rejoin
// the teacher's card of the pupil holds every point once, in writing order,
// with no click: the answer goes again whole from the journal, so what died
// in the link's queue, the socket buffers or a hung server's is not missed.
TEST_F(class_session_test, link_faults_lose_no_point_and_repeat_none) {
  struct row {
    const char* name;
    std::function<void(class_session_test&)> fault;
    std::chrono::milliseconds stall_limit{10000};
  } rows[] = {
      {"dropped by the server", [](class_session_test& t) { ASSERT_EQ(t.server().drop_connections(), 1); }},
      {"server killed and restarted on the same ports",
       [](class_session_test& t) {
         t.stop_server();
         t.start_server(t.port_);
       }},
      {"server frozen 20 s",
       [](class_session_test& t) {
         t.server().freeze(20s);
         auto until = clock_type::now() + 20s;
         t.wait([&] { return clock_type::now() >= until; }, 21s);
       }},
      {"connections refused for 30 s",
       [](class_session_test& t) {
         t.stop_server();
         auto until = clock_type::now() + 30s;
         t.wait([&] { return clock_type::now() >= until; }, 31s);
         t.start_server(t.port_);
       }},
      {"server frozen, low stall limit, a burst larger than the socket buffers",
       [](class_session_test& t) {
         t.server().freeze(3s);
         // Written faster than anything drains; the link gives up midway and
         // the rest of the burst meets a closed link.
         for (int i = 0; i < 400000; ++i) {
           ++t.written_;
           t.session_->send_pen(static_cast<std::int32_t>(1 + t.written_ / 50), t.written_, 2 * t.written_, "page-7");
           if (!t.link_.connected() && t.first_after_close_ == 0) t.first_after_close_ = t.written_;
           if (t.first_after_close_ != 0 && t.written_ > t.first_after_close_ + 1000) break;
         }
         ASSERT_NE(t.first_after_close_, 0u) << "the link never gave up";
       },
       300ms},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    servers_.clear();
    stopped_points_.clear();
    start_server(0);
    owner_.events.clear();
    written_ = 0;
    first_after_close_ = 0;
    link_.connection().set_stall_limit(r.stall_limit);
    // The real waits between attempts; the lost page would come after 60 s.
    make_session({});
    enter();
    session_->open_answer(7, "<p>7</p>");
    pen_on();
    ASSERT_TRUE(wait([&] { return written_ >= 100; }));
    r.fault(*this);
    ASSERT_TRUE(wait([&] { return session_->state() == class_state::in_class && written_ >= 300 && card().size() > 250; }, 60s));
    std::uint32_t target = written_ + 100;
    ASSERT_TRUE(wait([&] { return written_ >= target; }));
    pen_off();
    // Up to the whole burst goes again: the simulator takes a while over it.
    ASSERT_TRUE(wait([&] { return card().size() >= written_; }, 60s)) << card().size() << " of " << written_;
    expect_every_point_once_in_order(card(), written_);
    EXPECT_EQ(owner_.count(class_event::lost), 0);
    session_.reset();
    class_session_wait_for_connect_threads();
  }
  link_.connection().set_stall_limit(10s);
}

TEST_F(class_session_test, a_clear_and_the_question_end_written_while_down_leave_the_card_as_the_page_is) {
  make_session({.first_wait_ms = 50, .resend_wait_ms = 100});
  enter();
  session_->open_answer(7, "<p>7</p>");
  session_->send_pen(1, 5, 6, "p");
  stop_server();
  session_->send_pen(1, 10, 20, "p");
  session_->send_clear();
  session_->send_pen(2, 30, 40, "p");
  session_->send_question_end();
  ASSERT_EQ(session_->open_answer_record()->messages.size(), 5u);
  EXPECT_TRUE(session_->open_answer_record()->submitted());
  start_server(port_);
  ASSERT_TRUE(wait([&] { return owner_.count(class_event::rejoined) == 1; }));
  ASSERT_TRUE(wait([&] { auto p = server().pupil(k_uid); return p && p->question_ends == 1; }));
  auto p = server().pupil(k_uid);
  ASSERT_EQ(p->pen_points.size(), 1u);
  EXPECT_EQ(p->pen_points[0].x, 30u);
  EXPECT_EQ(p->clears, 1);
  EXPECT_EQ(card().size(), 1u);
}

// After a login with the answer open, the classroom's push says whether the
// answer still has its question: the same one (or none pushed) gets it whole
// again; another one never gets any of it.
TEST_F(class_session_test, a_rejoin_sends_the_open_answer_only_into_its_own_question) {
  struct row {
    const char* name;
    std::optional<std::int32_t> pushed_after_rejoin;
    unsigned resend_wait_ms;
    bool resent;
  } rows[] = {
      {"the same question pushed", 7, 60000, true},
      {"nothing pushed", std::nullopt, 300, true},
      {"the next question pushed", 8, 60000, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    servers_.clear();
    start_server(0);
    owner_.events.clear();
    owner_.passed_on.clear();
    owner_.resent_flags.clear();
    make_session({.first_wait_ms = 50, .resend_wait_ms = r.resend_wait_ms});
    enter();
    // The question as the window opens it when its page shows.
    ASSERT_EQ(server().push_question(7, "<p>7</p>"), 1);
    ASSERT_TRUE(wait([&] { return owner_.resent_flags.size() == 1; }));
    session_->open_answer(7, "<p>7</p>");
    for (std::uint32_t i = 1; i <= 50; ++i) session_->send_pen(1, i, 2 * i, "page-7");
    ASSERT_TRUE(wait([&] { return card().size() == 50; }));
    stop_server();
    for (std::uint32_t i = 51; i <= 80; ++i) session_->send_pen(2, i, 2 * i, "page-7");
    start_server(port_);
    ASSERT_TRUE(wait([&] { return owner_.count(class_event::rejoined) == 1; }));
    // Nothing of the answer goes out before the classroom says which question is open.
    EXPECT_TRUE(card().empty());
    if (r.pushed_after_rejoin) {
      ASSERT_EQ(server().push_question(*r.pushed_after_rejoin, "<p>x</p>"), 1);
    }
    if (r.resent) {
      ASSERT_TRUE(wait([&] { return card().size() >= 80; }, 5s)) << card().size();
      std::vector<classroom_sim::pen_point> got = card();
      ASSERT_EQ(got.size(), 80u);
      for (std::uint32_t i = 0; i < 80; ++i) ASSERT_EQ(got[i].x, i + 1);
      EXPECT_TRUE(session_->answer_matches(7));
    } else {
      ASSERT_TRUE(wait([&] { return owner_.resent_flags.size() == 2; }));
      EXPECT_FALSE(wait([&] { return !card().empty(); }, 500ms));
      EXPECT_EQ(session_->open_answer_record(), nullptr);
    }
    if (r.pushed_after_rejoin) {
      ASSERT_TRUE(wait([&] { return owner_.resent_flags.size() == 2; }));
      EXPECT_EQ(owner_.resent_flags[1], r.resent ? 1 : 0);
    }
    session_.reset();
    class_session_wait_for_connect_threads();
  }
}

// After a restart the answer comes back from the journal: entering its
// lesson and the push of its question send it whole.
TEST_F(class_session_test, an_answer_read_back_after_a_restart_goes_out_whole_into_its_question) {
  test_support::temp_dir dir;
  make_session({.first_wait_ms = 50, .resend_wait_ms = 60000});
  session_->set_answer_folder(dir.path());
  enter();
  session_->open_answer(7, "<p>7</p>");
  for (std::uint32_t i = 1; i <= 40; ++i) session_->send_pen(static_cast<std::int32_t>(i / 10), i, i, "page-7");
  session_->flush_answer();
  // The process dies with the link down: the classroom saw none of it.
  stop_server();
  session_.reset();
  class_session_wait_for_connect_threads();
  start_server(port_);
  auto open = find_open_answer(dir.path(), std::to_string(k_uid));
  ASSERT_TRUE(open);
  ASSERT_EQ(open->second.messages.size(), 40u);
  owner_.events.clear();
  make_session({.first_wait_ms = 50, .resend_wait_ms = 60000});
  session_->set_answer_folder(dir.path());
  session_->adopt_answer(open->first, open->second);
  enter();
  EXPECT_TRUE(card().empty());
  ASSERT_EQ(server().push_question(7, "<p>7</p>"), 1);
  ASSERT_TRUE(wait([&] { return card().size() == 40 && !owner_.resent_flags.empty(); }));
  EXPECT_EQ(owner_.resent_flags.back(), 1);
  // Writing goes on into the same journal.
  session_->send_pen(9, 99, 99, "page-7");
  session_->flush_answer();
  auto again = read_answer_journal(open->first);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->messages.size(), 41u);
}

// A hung server: once the classroom answered a ping on this link, three
// unanswered in a row lose it; a server that never answers pings is left be.
TEST_F(class_session_test, three_unanswered_pings_lose_a_link_whose_pings_were_answered) {
  make_session({.ping_ms = 100, .first_wait_ms = 50});
  enter();
  ASSERT_TRUE(wait([&] { return server().pupil(k_uid)->pings >= 2 && link_.ping_answers() >= 2; }));
  test_support::log_capture log;
  const auto hung_at = clock_type::now();
  server().freeze(3s);
  ASSERT_TRUE(wait([&] { return owner_.count(class_event::rejoining) == 1; }, 3s));
  // Three beats of 100 ms, and the fourth that finds them unanswered.
  EXPECT_LT(clock_type::now() - hung_at, 1500ms);
  EXPECT_TRUE(log.has_line("连续 3 次心跳无应答, 断开重连"));
  ASSERT_TRUE(wait([&] { return owner_.count(class_event::rejoined) == 1; }, 10s));
}

TEST_F(class_session_test, a_server_that_never_answers_pings_keeps_the_link) {
  test_support::loopback_peer peer;
  ASSERT_NE(peer.port(), 0);
  port_ = peer.port();
  make_session({.ping_ms = 50, .first_wait_ms = 50});
  std::atomic<int> pings{0};
  std::atomic<bool> done{false};
  std::thread server([&] {
    if (!peer.accept_client()) return;
    auto login = peer.read_frame();
    if (login.first != 0) return;
    MSGProtocol answer;
    answer.mutable_response()->set_code(0);
    answer.mutable_response()->set_msgtype(0);
    peer.write_frame(7, answer.SerializeAsString());
    // Reads everything (so nothing stalls) and answers no ping.
    while (!done.load()) {
      auto f = peer.read_frame();
      if (f.first < 0) break;
      if (f.first == 2) ++pings;
    }
  });
  ASSERT_TRUE(session_->enter(lesson_in_room(25), std::to_string(k_uid), "13800000000", "digest"));
  ASSERT_TRUE(wait([&] { return owner_.count(class_event::entered) == 1; }));
  // Twenty beats unanswered, far past three.
  ASSERT_TRUE(wait([&] { return pings.load() >= 20; }, 5s));
  EXPECT_EQ(owner_.events.size(), 1u);
  EXPECT_EQ(session_->state(), class_state::in_class);
  done = true;
  // The client's goodbye and close end the peer's reading.
  session_.reset();
  class_session_wait_for_connect_threads();
  server.join();
}

TEST_F(class_session_test, after_the_end_of_class_the_pings_go_on_until_the_pupil_leaves_with_a_goodbye) {
  make_session({.ping_ms = 100, .first_wait_ms = 50});
  enter();
  ASSERT_EQ(server().push_question(7, "<p>1</p>"), 1);
  ASSERT_TRUE(wait([&] {
    for (UINT m : owner_.passed_on) if (m == WM_QUESTION_PUSHED) return true;
    return false;
  }));
  ASSERT_EQ(server().end_class(), 1);
  ASSERT_TRUE(wait([&] { return !owner_.passed_on.empty() && owner_.passed_on.back() == WM_CLASS_ENDED; }));
  EXPECT_FALSE(session_->in_class());
  EXPECT_EQ(session_->state(), class_state::ended);
  // The link stays and is kept alive: a server may count presence by pings.
  const int pings = server().pupil(k_uid)->pings;
  EXPECT_TRUE(wait([&] { return server().pupil(k_uid)->pings >= pings + 3; }));
  EXPECT_EQ(server().connection_count(), 1);
  EXPECT_EQ(server().pupil(k_uid)->byes, 0);
  // The back button: goodbye, then the link closes and the pings stop.
  session_->leave();
  EXPECT_TRUE(wait([&] { return server().pupil(k_uid)->byes == 1 && server().connection_count() == 0; }));
  EXPECT_EQ(session_->state(), class_state::idle);
  const int after = server().pupil(k_uid)->pings;
  EXPECT_FALSE(wait([&] { return server().pupil(k_uid)->pings > after || server().connection_count() > 0; }, 500ms));
}

TEST_F(class_session_test, a_link_lost_after_the_end_of_class_is_not_rejoined) {
  make_session({.ping_ms = 100, .first_wait_ms = 50});
  enter();
  ASSERT_EQ(server().end_class(), 1);
  ASSERT_TRUE(wait([&] { return session_->state() == class_state::ended; }));
  ASSERT_EQ(server().drop_connections(), 1);
  ASSERT_TRUE(wait([&] { return session_->state() == class_state::idle; }));
  EXPECT_FALSE(wait([&] { return server().connection_count() > 0 || owner_.events.size() > 1; }, 1s));
  EXPECT_EQ(server().pupil(k_uid)->logins, 1);
}

TEST_F(class_session_test, entering_another_lesson_after_the_end_says_goodbye_to_the_old_one_first) {
  make_session({.ping_ms = 100});
  enter();
  ASSERT_EQ(server().end_class(), 1);
  ASSERT_TRUE(wait([&] { return session_->state() == class_state::ended; }));
  ASSERT_TRUE(session_->enter(lesson_in_room(26), std::to_string(k_uid), "13800000000", "digest"));
  ASSERT_TRUE(wait([&] { return owner_.count(class_event::entered) == 2; }));
  auto p = server().pupil(k_uid);
  EXPECT_EQ(p->byes, 1);
  EXPECT_EQ(p->logins, 2);
  EXPECT_EQ(p->room_id, 26);
  EXPECT_TRUE(wait([&] { return server().connection_count() == 1; }));
}

TEST_F(class_session_test, no_pings_go_out_while_a_rejoin_waits_for_its_login_answer) {
  make_session({.login_deadline_ms = 1500, .ping_ms = 100, .first_wait_ms = 50});
  enter();
  ASSERT_TRUE(wait([&] { return server().pupil(k_uid)->pings >= 2; }));
  // The same port again, but a server that never answers a login.
  stop_server();
  classroom_sim::classroom_settings silent;
  silent.login_response_code.reset();
  servers_.push_back(std::make_unique<classroom_sim::classroom_server>(silent));
  ASSERT_TRUE(servers_.back()->start("127.0.0.1", port_));
  ASSERT_TRUE(wait([&] { auto p = server().pupil(k_uid); return p && p->logins == 1; }));
  // The whole wait for the answer: the deadline then closes that attempt.
  EXPECT_FALSE(wait([&] { return server().pupil(k_uid)->pings > 0; }, 1400ms));
  EXPECT_EQ(session_->state(), class_state::rejoining);
}

// The pupil leaves while the connect thread is stuck; what it was about to
// open becomes possible right after. Nothing of the lesson stays open.
TEST_F(class_session_test, leaving_during_a_stalled_connect_leaves_no_link_behind) {
  struct row {
    const char* name;
    bool stall_address;  // else the TCP connect stalls (the server's backlog is full)
  } rows[] = {{"connect stalled", false}, {"address request stalled and answered after the leave", true}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A listener that accepts nothing and has one connection queued: a new
    // connect gets no answer to its SYN until the queue is read.
    owned_fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    owned_fd filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(filler.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    std::atomic<bool> asked{false}, answer{false};
    owner_.events.clear();
    session_ = std::make_unique<class_session>(
        link_, owner_.hwnd,
        [&](const std::string&, const std::atomic<bool>&) {
          asked = true;
          // Deaf to the abort: the answer comes when the test says so.
          while (r.stall_address && !answer.load()) std::this_thread::sleep_for(1ms);
          return std::string("127.0.0.1");
        },
        port_, class_session_timing{});
    startup_values::set_notification_window(session_->handle());
    ASSERT_TRUE(session_->enter(lesson_in_room(25), std::to_string(k_uid), "13800000000", "digest"));
    ASSERT_TRUE(wait([&] { return asked.load(); }));
    // Well into the connect's wait (or the address request's).
    wait([] { return false; }, 200ms);
    const auto before = clock_type::now();
    session_->leave();
    EXPECT_LT(clock_type::now() - before, 1s) << "leave held the window";
    answer = true;
    // The queue is read: the connect could now come up.
    std::vector<owned_fd> accepted;
    bool open_link = false;
    wait([&] {
      int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) accepted.emplace_back(fd);
      open_link = open_link || link_.connected();
      return false;
    }, 2500ms);
    EXPECT_FALSE(open_link);
    EXPECT_FALSE(link_.connected());
    EXPECT_EQ(session_->state(), class_state::idle);
    // Past the filler, any connection the client made is closed by now.
    for (std::size_t i = 1; i < accepted.size(); ++i) {
      char byte;
      pollfd p{accepted[i].get(), POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 2000), 1);
      EXPECT_EQ(::recv(accepted[i].get(), &byte, 1, 0), 0) << "a connection of the left lesson is still open";
    }
    EXPECT_EQ(owner_.events.size(), 0u);
    session_.reset();
    class_session_wait_for_connect_threads();
  }
}
