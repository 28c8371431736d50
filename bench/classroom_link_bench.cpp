// Pen points through send_pen to the simulator's classroom server over loopback,
// beside a plain loop writing the same pre-built frames to the same socket.
// Reports points per second (first send to last decode) and the time from a
// point's send to the server having decoded it.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/if_socket_base.h"
#include "proto/mediaprotocol.pb.h"
#include "student/classroom_session.h"
#include "tools/classroom_sim/classroom_server.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Each point is timed by its x: a benchmark claims a fresh range of x values, stamps sent[i] and
// sends x = base + i, and the observer in the server turns x back into i and stamps decoded[i].
// One fixture, made on first use, carries the connection for the three benchmarks. Each calls
// reset() with its base, sends, then calls report(), which waits for the decodes before it reads
// the stamps. main compares the two unpaced rates and shuts the link down.
constexpr std::int32_t k_uid = 1024;
constexpr std::int32_t k_class = 101;
constexpr std::int32_t k_room = 25;
// Also the length of both stamp tables, so a benchmark must not run more iterations than this.
constexpr int k_points = 200000;
// Paced at five times a fast pen, to see the time per point without a backlog.
constexpr int k_paced_points = 2000;
constexpr auto k_paced_interval = std::chrono::microseconds(1000);
const std::string k_page = "1536.12.34.56";

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count();
}

// The server and a logged-in client session, shared by every benchmark.
struct link_fixture {
  classroom_sim::classroom_server server;
  classroom_session session;
  std::vector<std::int64_t> sent;
  std::vector<std::int64_t> decoded;
  std::atomic<int> decoded_count{0};
  // Points below this x belong to an earlier run and are not counted.
  std::atomic<std::uint32_t> base{0};

  link_fixture() : sent(k_points), decoded(k_points) {
    // Set before start(), so the observer is in place for the first point.
    server.set_pen_observer([this](const classroom_sim::pen_point& p) {
      // The subtraction is unsigned: with base 200,000 a late x of 199,999 becomes 4,294,967,295
      // and fails the test below, so one comparison rejects points on both sides of the range.
      const std::uint32_t i = p.x - base.load();
      if (i < decoded.size()) {
        decoded[i] = now_ns();
        // Counted after the stamp and with release, so that the acquire in wait_decoded() makes
        // the stamp readable on the benchmark's thread.
        decoded_count.fetch_add(1, std::memory_order_release);
      }
    });
    if (!server.start("127.0.0.1", 0) || !session.connect("127.0.0.1", server.port()) ||
        !session.send_login("13800000000", "e14fcd72fc01736928c70c08a0328de5", k_uid, k_class, k_room)) {
      std::fprintf(stderr, "cannot set up the classroom link\n");
      std::abort();
    }
  }

  void reset(std::uint32_t next_base) {
    // The base moves first. In the other order a late point of the last run could still be counted
    // after the zero.
    base = next_base;
    decoded_count = 0;
  }

  bool wait_decoded(int n) {
    const auto end = clock_type::now() + std::chrono::seconds(60);
    while (decoded_count.load(std::memory_order_acquire) < n) {
      if (clock_type::now() > end) return false;
      // The sleep does not blur the figures, since they come from the stamps and not from when
      // this loop ends.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

  // Counters: points per second from first send to last decode, and latency percentiles.
  void report(benchmark::State& state, int n, double* rate_out) {
    // On a timeout *rate_out is left as it was.
    if (!wait_decoded(n)) {
      state.SkipWithError("the server did not decode every point");
      return;
    }
    std::vector<std::int64_t> latency(n);
    for (int i = 0; i < n; ++i) latency[i] = decoded[i] - sent[i];
    std::sort(latency.begin(), latency.end());
    const std::int64_t last = *std::max_element(decoded.begin(), decoded.begin() + n);
    const double seconds = static_cast<double>(last - sent[0]) / 1e9;
    const double rate = n / seconds;
    if (rate_out != nullptr) *rate_out = rate;
    state.counters["points_per_s"] = rate;
    // n must be above zero. Of 2,000 sorted latencies p50 is element 1,000 and p99 element 1,980.
    state.counters["p50_us"] = latency[n / 2] / 1e3;
    state.counters["p99_us"] = latency[static_cast<std::size_t>(n * 0.99)] / 1e3;
    state.counters["max_us"] = latency.back() / 1e3;
  }
};

std::unique_ptr<link_fixture> g_fixture;

link_fixture& fixture() {
  // Made on first use, so a run that selects no benchmark opens no connection.
  if (!g_fixture) g_fixture = std::make_unique<link_fixture>();
  return *g_fixture;
}

// The first x not yet claimed. When each benchmark runs once, in order of registration, they take
// 0 to 199,999, then 200,000 to 399,999, then 400,000 to 401,999.
std::uint32_t g_next_base = 0;
double g_send_pen_rate = 0;
double g_raw_rate = 0;

void BM_send_pen(benchmark::State& state) {
  auto& f = fixture();
  const std::uint32_t base = g_next_base;
  g_next_base += k_points;
  f.reset(base);
  int i = 0;
  for (auto _ : state) {
    f.sent[i] = now_ns();
    if (!f.session.send_pen(k_uid, k_class, k_room, 1, base + i, 5670, k_page)) {
      state.SkipWithError("send_pen failed");
      return;
    }
    ++i;
  }
  f.report(state, i, &g_send_pen_rate);
}
BENCHMARK(BM_send_pen)->Iterations(k_points)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_raw_prebuilt_frames(benchmark::State& state) {
  auto& f = fixture();
  const std::uint32_t base = g_next_base;
  g_next_base += k_points;
  // The same frames send_pen builds, made before the clock starts.
  std::vector<std::string> frames(k_points);
  for (int i = 0; i < k_points; ++i) {
    MSGProtocol env;
    MSGPen* m = env.mutable_pen();
    m->set_msgtype(PEN);
    m->set_usertype("student");
    m->set_sid(k_uid);
    m->set_clsid(k_class);
    m->set_roomid(k_room);
    m->mutable_pen()->set_x(base + i);
    m->mutable_pen()->set_y(5670);
    m->mutable_pen()->set_page(k_page);
    m->mutable_pen()->set_line(1);
    const std::string body = env.SerializeAsString();
    // Room for the header comes first because it is encoded in place; the body is then appended
    // behind it.
    frames[i].resize(k_frame_header_size);
    encode_frame_header(body.size(), PEN, reinterpret_cast<unsigned char*>(frames[i].data()));
    frames[i] += body;
  }
  // Writing to the session's own socket reaches the server over the connection that is already
  // logged in.
  const int fd = f.session.connection().native_handle();
  f.reset(base);
  int i = 0;
  for (auto _ : state) {
    f.sent[i] = now_ns();
    // A short write counts as a failure, because the next frame would begin in the middle of this
    // one. MSG_NOSIGNAL turns a closed connection into an error here instead of a SIGPIPE that
    // ends the process.
    if (::send(fd, frames[i].data(), frames[i].size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(frames[i].size())) {
      state.SkipWithError("send failed");
      return;
    }
    ++i;
  }
  f.report(state, i, &g_raw_rate);
}
BENCHMARK(BM_raw_prebuilt_frames)->Iterations(k_points)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_send_pen_paced(benchmark::State& state) {
  auto& f = fixture();
  const std::uint32_t base = g_next_base;
  g_next_base += k_paced_points;
  f.reset(base);
  int i = 0;
  auto next = clock_type::now();
  for (auto _ : state) {
    std::this_thread::sleep_until(next);
    // Stepped from the schedule, so one late wake-up does not push the later sends back: 2,000
    // points take about 2 s.
    next += k_paced_interval;
    f.sent[i] = now_ns();
    if (!f.session.send_pen(k_uid, k_class, k_room, 1, base + i, 5670, k_page)) {
      state.SkipWithError("send_pen failed");
      return;
    }
    ++i;
  }
  f.report(state, i, nullptr);
}
BENCHMARK(BM_send_pen_paced)->Iterations(k_paced_points)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Empty if no benchmark asked for the fixture. The client leaves while the server still runs.
  if (g_fixture) {
    g_fixture->session.disconnect();
    g_fixture->server.stop();
  }
  // A filter can leave one of the two out, and then there is no ratio to print. The second line
  // divides by the upper 200: a rate of 400,000 prints as 2000 times over.
  if (g_send_pen_rate > 0 && g_raw_rate > 0) {
    std::printf("send_pen / raw pre-built frames, points per second: %.0f / %.0f = %.2f\n",
                g_send_pen_rate, g_raw_rate, g_send_pen_rate / g_raw_rate);
    std::printf("a real pen gives 75 to 200 points a second: send_pen keeps up %.0f times over\n",
                g_send_pen_rate / 200.0);
  }
  return 0;
}
