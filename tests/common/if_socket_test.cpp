// Transport and framing of the classroom connection over real loopback sockets.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/if_socket_base.h"
#include "common/if_socket_json_packet.h"
#include "proto/mediaprotocol.pb.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

using test_support::frame;
using test_support::loopback_peer;

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

int open_descriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

// A loopback port on which nothing listens.
int refusing_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A loopback listener whose accept queue is full: a further connect to it
// stays pending (its SYN is dropped) until it times out minutes later.
class full_listener {
 public:
  full_listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(listener_.port()));
    // Fill the queue: fillers connect until one of them is left waiting.
    for (int i = 0; i < 8; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      fillers_.push_back(fd);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) continue;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 1000) == 0) break;  // still pending: the queue is full
    }
  }
  ~full_listener() {
    for (int fd : fillers_) ::close(fd);
  }
  int port() const { return listener_.port(); }

 private:
  loopback_peer listener_{0};
  std::vector<int> fillers_;
};

int bytes_waiting(int fd) {
  int n = 0;
  ::ioctl(fd, FIONREAD, &n);
  return n;
}

struct connected_pair {
  loopback_peer peer;
  if_socket_json_packet link;
  connected_pair() {
    EXPECT_TRUE(link.connect("127.0.0.1", peer.port()));
    EXPECT_TRUE(peer.accept_client());
  }
};

TEST(frame_header, encodes_length_then_type_big_endian) {
  struct row {
    std::size_t length;
    unsigned type;
    std::string bytes;
  };
  const std::vector<row> rows = {
      {300, 3, "01 2C 00 03"},
      {0, 7, "00 00 00 07"},
      {65535, 12, "FF FF 00 0C"},
      {1, 40, "00 01 00 28"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.bytes);
    unsigned char h[k_frame_header_size];
    encode_frame_header(r.length, r.type, h);
    EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(h), 4)), r.bytes);
    const frame_header back = decode_frame_header(h);
    EXPECT_EQ(back.body_length, r.length);
    EXPECT_EQ(back.type, r.type);
  }
}

TEST(if_socket_base, sends_header_then_body_of_a_pen_frame) {
  connected_pair c;
  EXPECT_TRUE(c.link.connected());
  const std::string body(300, '\x5A');
  ASSERT_TRUE(c.link.send_frame(body, PEN));
  const std::string got = c.peer.read(304);
  ASSERT_EQ(got.size(), 304u);
  EXPECT_EQ(hex(got.substr(0, 4)), "01 2C 00 03");
  EXPECT_EQ(got.substr(4), body);
}

TEST(if_socket_base, refuses_a_body_too_long_for_the_header) {
  connected_pair c;
  test_support::log_capture log;
  EXPECT_FALSE(c.link.send_frame(std::string(65536, 'x'), PEN));
  EXPECT_TRUE(log.has_line_starting("Frame body too long", google::GLOG_ERROR));
  // Nothing of the refused frame reached the wire: the next frame is the first the peer sees.
  const std::string longest(65535, 'y');
  ASSERT_TRUE(c.link.send_frame(longest, PING));
  const std::string got = c.peer.read(4 + 65535);
  ASSERT_EQ(got.size(), 4u + 65535u);
  EXPECT_EQ(hex(got.substr(0, 4)), "FF FF 00 02");
  EXPECT_EQ(got.substr(4), longest);
  EXPECT_TRUE(c.link.connected());
}

TEST(if_socket_base, reads_an_empty_frame_then_the_next_one) {
  connected_pair c;
  ASSERT_TRUE(c.peer.write(frame("", RESPONSE) + frame("hello", QUESTION)));
  frame_header h;
  std::string body = "stale";
  ASSERT_EQ(c.link.read_frame(h, body), if_socket_json_packet::frame_read::ok);
  EXPECT_EQ(h.type, RESPONSE);
  EXPECT_EQ(h.body_length, 0);
  EXPECT_EQ(body, "");
  ASSERT_EQ(c.link.read_frame(h, body), if_socket_json_packet::frame_read::ok);
  EXPECT_EQ(h.type, QUESTION);
  EXPECT_EQ(body, "hello");
}

TEST(if_socket_base, reads_a_header_split_across_two_segments) {
  connected_pair c;
  const std::string whole = frame("body!", END_CLASS);
  ASSERT_TRUE(c.peer.write(whole.substr(0, 2)));
  const int fd = c.link.native_handle();
  ASSERT_TRUE(test_support::wait_until([&] { return bytes_waiting(fd) == 2; }));

  auto reader = std::async(std::launch::async, [&] {
    char h[4] = {};
    const int count = c.link.recv_all(h, 4);
    return std::make_pair(count, std::string(h, 4));
  });
  // The reader has taken the first two bytes and waits for the rest.
  ASSERT_TRUE(test_support::wait_until([&] { return bytes_waiting(fd) == 0; }));
  ASSERT_TRUE(c.peer.write(whole.substr(2)));
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  const auto [count, header] = reader.get();
  EXPECT_EQ(count, 4);
  EXPECT_EQ(header, whole.substr(0, 4));
  char body[5];
  EXPECT_EQ(c.link.recv_all(body, 5), 5);
  EXPECT_EQ(std::string(body, 5), "body!");
}

TEST(if_socket_base, server_close_fails_the_read_with_zero) {
  connected_pair c;
  test_support::log_capture log;
  c.peer.close_client();
  char h[4];
  EXPECT_EQ(c.link.recv_all(h, 4), -1);
  EXPECT_TRUE(log.has_line("Recv Error: 0"));
  EXPECT_FALSE(c.link.connected());
  // The socket stays open until someone closes it.
  EXPECT_GE(c.link.native_handle(), 0);
  c.link.close();
  EXPECT_EQ(c.link.native_handle(), -1);
}

TEST(if_socket_base, nonpositive_lengths_read_nothing) {
  connected_pair c;
  char b[1];
  EXPECT_EQ(c.link.recv_all(b, 0), 0);
  EXPECT_EQ(c.link.recv_all(b, -3), 0);
  EXPECT_TRUE(c.link.connected());
}

TEST(if_socket_base, refused_connect_keeps_one_left_over_socket_at_most) {
  const int port = refusing_port();
  if_socket_base link;
  const int before = open_descriptors();
  EXPECT_FALSE(link.connect("127.0.0.1", port));
  EXPECT_FALSE(link.connected());
  EXPECT_GE(link.native_handle(), 0);
  EXPECT_EQ(open_descriptors(), before + 1);
  // The next connect closes the left-over socket before opening another.
  EXPECT_FALSE(link.connect("127.0.0.1", port));
  EXPECT_EQ(open_descriptors(), before + 1);

  loopback_peer peer;
  const int with_peer = open_descriptors();
  EXPECT_TRUE(link.connect("127.0.0.1", peer.port()));
  EXPECT_TRUE(link.connected());
  EXPECT_EQ(open_descriptors(), with_peer);  // left-over closed, connected one opened
  link.close();
  EXPECT_FALSE(link.connected());
  EXPECT_EQ(open_descriptors(), with_peer - 1);
}

TEST(if_socket_base, refuses_addresses_that_are_not_dotted_ipv4) {
  for (const char* address : {"", "localhost", "::1", "127.0.0.1.5", "127.0.0.1 "}) {
    SCOPED_TRACE(address);
    if_socket_base link;
    EXPECT_FALSE(link.connect(address, 34567));
    EXPECT_FALSE(link.connected());
  }
}

TEST(if_socket_base, close_from_another_thread_wakes_a_blocked_receive) {
  connected_pair c;
  std::atomic<int> result{1};
  std::thread reader([&] {
    char h[4];
    result = c.link.recv_all(h, 4);
  });
  // Two of four bytes: once they are taken, the reader is blocked waiting for the rest.
  const int fd = c.link.native_handle();
  ASSERT_TRUE(c.peer.write("ab"));
  ASSERT_TRUE(test_support::wait_until([&] { return bytes_waiting(fd) == 0 && result.load() == 1; }));
  c.link.close();
  EXPECT_TRUE(test_support::wait_until([&] { return result.load() != 1; }, 10s));
  reader.join();
  EXPECT_EQ(result.load(), -1);
  EXPECT_FALSE(c.link.connected());
}

TEST(if_socket_base, close_from_another_thread_ends_a_pending_connect) {
  full_listener listener;
  if_socket_base link;
  auto connecting = std::async(std::launch::async, [&] { return link.connect("127.0.0.1", listener.port()); });
  // The socket is made before the connect starts; the connect then waits.
  ASSERT_TRUE(test_support::wait_until([&] { return link.native_handle() >= 0; }));
  ASSERT_EQ(connecting.wait_for(200ms), std::future_status::timeout);
  link.close();
  ASSERT_EQ(connecting.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(connecting.get());
  EXPECT_FALSE(link.connected());
  EXPECT_EQ(link.native_handle(), -1);
}

TEST(if_socket_base, a_connect_that_gets_no_answer_gives_up_at_its_limit) {
  full_listener listener;
  if_socket_base link;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(link.connect("127.0.0.1", listener.port()));
  EXPECT_GE(std::chrono::steady_clock::now() - started, if_socket_base::k_connect_limit - 100ms);
  EXPECT_FALSE(link.connected());
}

TEST(if_socket_base, sending_on_a_closed_link_fails) {
  connected_pair c;
  c.link.close();
  EXPECT_FALSE(c.link.send_frame("x", PING));
  EXPECT_FALSE(c.link.connected());
}

TEST(if_socket_base, failed_send_closes_the_socket) {
  connected_pair c;
  c.peer.close_client();
  // The first sends may still be accepted by the system; the reset turns a later one into a failure.
  bool failed = false;
  for (int i = 0; i < 1000 && !failed; ++i) failed = !c.link.send_frame(std::string(100, 'p'), PEN);
  EXPECT_TRUE(failed);
  EXPECT_FALSE(c.link.connected());
  EXPECT_EQ(c.link.native_handle(), -1);
}

TEST(if_socket_json_packet, envelope_goes_out_as_one_frame_of_its_type) {
  connected_pair c;
  MSGProtocol env;
  env.mutable_ping()->set_msgtype(PING);
  env.mutable_ping()->set_uid(7);
  ASSERT_TRUE(c.link.send_envelope(env, PING));
  const std::string expected = env.SerializeAsString();
  const std::string got = c.peer.read(4 + expected.size());
  EXPECT_EQ(got, frame(expected, PING));
}

TEST(if_socket_json_packet, connect_starts_the_receive_routine_and_disconnect_ends_it) {
  struct state {
    std::atomic<int> runs{0};
    std::atomic<bool> ended{false};
  } st;
  auto routine = [](if_socket_json_packet* self, void* ctx) -> unsigned {
    auto* s = static_cast<state*>(ctx);
    ++s->runs;
    frame_header h;
    std::string body;
    while (self->read_frame(h, body) == if_socket_json_packet::frame_read::ok) {
    }
    s->ended = true;
    return 0;
  };
  loopback_peer peer;
  test_support::log_capture log;
  if_socket_json_packet link(routine, &st);
  ASSERT_TRUE(link.connect("127.0.0.1", peer.port()));
  EXPECT_TRUE(log.has_line("Connect 127.0.0.1"));
  EXPECT_TRUE(log.has_line(" Connect success"));
  ASSERT_TRUE(test_support::wait_until([&] { return st.runs.load() == 1; }));
  link.disconnect();  // returns only after the routine has ended
  EXPECT_TRUE(st.ended.load());
  EXPECT_FALSE(link.connected());

  // A failed connect starts no routine and logs no success.
  log.clear();
  EXPECT_FALSE(link.connect("127.0.0.1", refusing_port()));
  EXPECT_FALSE(log.has_line(" Connect success"));
  EXPECT_EQ(st.runs.load(), 1);
}

// A receive routine that reads until the link fails and then says so.
struct routine_end {
  std::atomic<bool> ended{false};
  static unsigned run(if_socket_json_packet* self, void* ctx) {
    frame_header h;
    std::string body;
    while (self->read_frame(h, body) == if_socket_json_packet::frame_read::ok) {
    }
    static_cast<routine_end*>(ctx)->ended = true;
    return 0;
  }
};

// A notice envelope of about `size` bytes: big frames fill the system's
// buffers of a peer that reads nothing in a few hundred calls.
MSGProtocol big_envelope(std::size_t size, int sequence = 0) {
  MSGProtocol env;
  env.mutable_notice()->set_action(std::to_string(sequence) + std::string(size, 'n'));
  return env;
}

TEST(if_socket_json_packet, queued_frames_go_out_in_order_and_closing_after_sending_lets_them_out) {
  loopback_peer peer;
  routine_end end;
  if_socket_json_packet link(&routine_end::run, &end);
  ASSERT_TRUE(link.connect("127.0.0.1", peer.port()));
  ASSERT_TRUE(peer.accept_client());
  constexpr int k_frames = 5000;
  for (int i = 0; i < k_frames; ++i) ASSERT_TRUE(link.send_envelope(big_envelope(i % 7 == 0 ? 3000 : 10, i), NOTICE));
  link.close_after_sending(10s);
  // Nothing more is taken once the link is closing.
  EXPECT_FALSE(link.send_envelope(big_envelope(1), NOTICE));
  for (int i = 0; i < k_frames; ++i) {
    const auto [type, body] = peer.read_frame();
    ASSERT_EQ(type, NOTICE) << i;
    MSGProtocol env;
    ASSERT_TRUE(env.ParseFromString(body));
    ASSERT_EQ(env.notice().action().rfind(std::to_string(i), 0), 0u) << i;
  }
  // Then the link closes: the peer reads the end, the routine ends by itself.
  EXPECT_EQ(peer.read_frame().first, -1);
  EXPECT_TRUE(test_support::wait_until([&] { return end.ended.load(); }));
  EXPECT_FALSE(link.connected());
}

TEST(if_socket_json_packet, frames_sent_while_the_sender_waits_arrive_whole_when_the_system_takes_only_part) {
  // While the sending thread has nothing in hand a frame goes out at once;
  // once the peer's buffers fill, the system takes part of one, and the rest
  // must follow before anything else.
  loopback_peer peer;
  if_socket_json_packet link;
  link.set_stall_limit(std::chrono::minutes(1));
  ASSERT_TRUE(link.connect("127.0.0.1", peer.port()));
  ASSERT_TRUE(peer.accept_client());
  // Each round fills the buffers from an idle sender, whose first frame the
  // system takes in part (or not at all), then drains them.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    constexpr int k_frames = 300;  // 18 MB: far more than the system buffers
    const std::size_t size = 60000 - static_cast<std::size_t>(round) * 997;
    for (int i = 0; i < k_frames; ++i) ASSERT_TRUE(link.send_envelope(big_envelope(size, i), NOTICE)) << i;
    for (int i = 0; i < k_frames; ++i) {
      const auto [type, body] = peer.read_frame();
      ASSERT_EQ(type, NOTICE) << i;
      MSGProtocol env;
      ASSERT_TRUE(env.ParseFromString(body)) << i;
      ASSERT_EQ(env.notice().action(), std::to_string(i) + std::string(size, 'n')) << i;
    }
  }
  link.disconnect();
}

TEST(if_socket_json_packet, a_peer_that_takes_nothing_loses_the_link_after_the_stall_limit) {
  loopback_peer peer;
  routine_end end;
  if_socket_json_packet link(&routine_end::run, &end);
  // Long enough for a slow (sanitized) build to queue every frame before it passes.
  link.set_stall_limit(2s);
  test_support::log_capture log;
  // Far more than the system buffers: every frame is still taken at once.
  std::vector<MSGProtocol> frames(400, big_envelope(60000));
  ASSERT_TRUE(link.connect("127.0.0.1", peer.port()));
  ASSERT_TRUE(peer.accept_client());
  for (size_t i = 0; i < frames.size(); ++i) ASSERT_TRUE(link.send_envelope(frames[i], NOTICE)) << i;
  ASSERT_TRUE(test_support::wait_until([&] { return end.ended.load(); }, 30s));
  EXPECT_FALSE(link.connected());
  EXPECT_TRUE(log.has_line_starting("Send Stalled!", google::GLOG_ERROR));
  // The sending thread closes the socket first, then drops what it held.
  EXPECT_TRUE(test_support::wait_until([&] { return link.queued_bytes() == 0u; }));
  EXPECT_FALSE(link.send_envelope(big_envelope(1), NOTICE));
}

TEST(if_socket_json_packet, disconnect_waits_for_a_peer_that_takes_nothing_only_its_grace) {
  loopback_peer peer;
  routine_end end;
  if_socket_json_packet link(&routine_end::run, &end);
  test_support::log_capture log;
  ASSERT_TRUE(link.connect("127.0.0.1", peer.port()));
  ASSERT_TRUE(peer.accept_client());
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(link.send_envelope(big_envelope(60000), NOTICE));
  // The sending thread is stuck on the full socket before the closing starts.
  ASSERT_TRUE(test_support::wait_until([&] { return link.queued_bytes() < 400u * 60000u; }));
  const auto started = std::chrono::steady_clock::now();
  link.disconnect(300ms);
  // Far below the 10 s stall limit: the grace ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(end.ended.load());
  EXPECT_FALSE(link.connected());
  EXPECT_TRUE(log.has_line_starting("Closing with "));
}

TEST(if_socket_json_packet, two_hours_of_pen_points_queue_while_the_peer_reads_nothing) {
  loopback_peer peer;
  if_socket_json_packet link;
  link.set_stall_limit(std::chrono::minutes(10));
  ASSERT_TRUE(link.connect("127.0.0.1", peer.port()));
  ASSERT_TRUE(peer.accept_client());
  MSGProtocol env;
  MSGPen* pen = env.mutable_pen();
  pen->set_msgtype(PEN);
  pen->set_usertype("student");
  pen->set_sid(1024);
  pen->set_clsid(101);
  pen->set_roomid(25);
  pen->mutable_pen()->set_page("12.0.3.7");
  pen->mutable_pen()->set_line(1);
  constexpr int k_points = 2 * 3600 * 200;
  for (int i = 0; i < k_points; ++i) {
    pen->mutable_pen()->set_x(4000 + static_cast<std::uint32_t>(i % 3000));
    pen->mutable_pen()->set_y(5000 + static_cast<std::uint32_t>(i % 2000));
    ASSERT_TRUE(link.send_envelope(env, PEN)) << i;
  }
  EXPECT_GT(link.queued_bytes(), 0u);
  link.disconnect();
  EXPECT_FALSE(link.connected());
}

TEST(if_socket_json_packet, question_handler_is_called_with_its_context_until_cleared) {
  if_socket_json_packet link;
  EXPECT_FALSE(link.call_question_handler("q", 1));
  struct seen {
    std::string text;
    std::int64_t time = 0;
  } s;
  link.set_question_handler(
      [](const std::string& text, std::int64_t t, void* ctx) {
        auto* p = static_cast<seen*>(ctx);
        p->text = text;
        p->time = t;
      },
      &s);
  EXPECT_TRUE(link.call_question_handler("question", -5));
  EXPECT_EQ(s.text, "question");
  EXPECT_EQ(s.time, -5);
  link.set_question_handler(nullptr, nullptr);
  EXPECT_FALSE(link.call_question_handler("again", 2));
  EXPECT_EQ(s.text, "question");
}

}  // namespace
