// A class of sixty: 60 client sessions (the real session code, no windows)
// sign into one simulator and each streams 200 pen points a second; a
// teacher's view reads the live events over HTTP on loopback. Reports whether
// the simulator recorded every point and every point reached the view, the
// rate achieved, and the time from a pupil's send to the view's event.
//
//   class_of_sixty                       a minute
//   LUMO_CLASS_SECONDS=10 class_of_sixty a shorter run
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "student/classroom_session.h"
#include "tools/classroom_sim/classroom_server.h"
#include "tools/classroom_sim/scenario.h"
#include "tools/classroom_sim/teacher_feed.h"
#include "tools/classroom_sim/web_service.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int k_pupils = 60;
constexpr int k_points_per_second = 200;
constexpr std::int32_t k_first_uid = 2000;
constexpr int k_sender_threads = 4;
const std::string k_page = "1536.12.34.56";

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count();
}

int run_seconds() {
  const char* text = std::getenv("LUMO_CLASS_SECONDS");
  const int n = text != nullptr ? std::atoi(text) : 60;
  return n > 0 ? n : 60;
}

// The view's side: reads the event stream and notes when each point arrived.
class view_reader {
 public:
  view_reader(int port, int points_per_pupil)
      : client_("127.0.0.1", port), per_pupil_(points_per_pupil),
        arrived_(static_cast<std::size_t>(k_pupils) * points_per_pupil) {
    client_.set_read_timeout(120, 0);
    thread_ = std::thread([this] {
      client_.Get("/teacher/events", [this](const char* data, std::size_t n) {
        buffer_.append(data, n);
        parse();
        return !stop_.load();
      });
    });
  }
  ~view_reader() {
    stop_ = true;
    client_.stop();
    thread_.join();
  }
  int points() const { return points_.load(std::memory_order_acquire); }
  bool started() const { return started_.load(); }
  std::int64_t arrived(int pupil, int seq) const {
    return arrived_[static_cast<std::size_t>(pupil) * per_pupil_ + seq];
  }

 private:
  void parse() {
    const std::int64_t now = now_ns();
    std::size_t pos = 0;
    for (;;) {
      const auto end = buffer_.find("\n\n", pos);
      if (end == std::string::npos) break;
      const std::string_view event(buffer_.data() + pos, end - pos);
      pos = end + 2;
      if (event.find("event: reset") != std::string_view::npos) started_ = true;
      if (event.rfind("event: point\n", 0) != 0) continue;
      const auto uid_at = event.find("\"uid\":");
      const auto x_at = event.find("\"x\":");
      if (uid_at == std::string_view::npos || x_at == std::string_view::npos) continue;
      const long uid = std::strtol(event.data() + uid_at + 6, nullptr, 10);
      const long x = std::strtol(event.data() + x_at + 4, nullptr, 10);
      const long pupil = uid - k_first_uid;
      if (pupil < 0 || pupil >= k_pupils || x < 0 || x >= per_pupil_) continue;
      arrived_[static_cast<std::size_t>(pupil) * per_pupil_ + x] = now;
      points_.fetch_add(1, std::memory_order_release);
    }
    buffer_.erase(0, pos);
  }

  httplib::Client client_;
  const int per_pupil_;
  std::vector<std::int64_t> arrived_;
  std::string buffer_;
  std::atomic<int> points_{0};
  std::atomic<bool> started_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool wait(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = clock_type::now() + limit;
  while (!done()) {
    if (clock_type::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void BM_class_of_sixty(benchmark::State& state) {
  const int seconds = run_seconds();
  const int per_pupil = seconds * k_points_per_second;
  for (auto _ : state) {
    classroom_sim::classroom_server server;
    classroom_sim::teacher_feed feed(server);
    classroom_sim::web_service web(classroom_sim::scenario{});
    web.serve_teacher_view(server, feed);
    if (!server.start("127.0.0.1", 0) || !web.start("127.0.0.1", 0)) {
      state.SkipWithError("cannot start the simulator");
      return;
    }
    std::vector<std::unique_ptr<classroom_session>> sessions;
    for (int i = 0; i < k_pupils; ++i) {
      auto s = std::make_unique<classroom_session>();
      if (!s->connect("127.0.0.1", server.port()) ||
          !s->send_login("138" + std::to_string(10000000 + i), "e10adc3949ba59abbe56e057f20f883e",
                         k_first_uid + i, 101, 25)) {
        state.SkipWithError("a pupil could not sign in");
        return;
      }
      sessions.push_back(std::move(s));
    }
    if (!wait([&] { return server.logged_in_count() == k_pupils; }, std::chrono::seconds(30))) {
      state.SkipWithError("not every pupil got into class");
      return;
    }
    view_reader view(web.port(), per_pupil);
    if (!wait([&] { return view.started(); }, std::chrono::seconds(30))) {
      state.SkipWithError("the view did not open");
      return;
    }

    // Each sender thread owns every k-th session and sends one point for each
    // of them every 5 ms, on a fixed schedule.
    std::vector<std::int64_t> sent(static_cast<std::size_t>(k_pupils) * per_pupil);
    std::atomic<int> failed{0};
    std::atomic<long> late_ticks{0};
    const auto start = clock_type::now() + std::chrono::milliseconds(50);
    const auto interval = std::chrono::microseconds(1000000 / k_points_per_second);
    std::vector<std::thread> senders;
    for (int t = 0; t < k_sender_threads; ++t) {
      senders.emplace_back([&, t] {
        auto due = start;
        for (int seq = 0; seq < per_pupil; ++seq) {
          std::this_thread::sleep_until(due);
          if (clock_type::now() - due > interval) late_ticks.fetch_add(1);
          for (int p = t; p < k_pupils; p += k_sender_threads) {
            sent[static_cast<std::size_t>(p) * per_pupil + seq] = now_ns();
            if (!sessions[p]->send_pen(k_first_uid + p, 101, 25, 1 + seq / 100, static_cast<std::uint32_t>(seq),
                                       1000 + static_cast<std::uint32_t>(seq % 100) * 10, k_page)) {
              failed.fetch_add(1);
            }
          }
          due += interval;
        }
      });
    }
    for (auto& t : senders) t.join();
    const auto sent_all = clock_type::now();
    const int expected = k_pupils * per_pupil;
    auto recorded = [&] {
      std::size_t n = 0;
      for (int p = 0; p < k_pupils; ++p) n += server.pen_point_count(k_first_uid + p);
      return n;
    };
    const bool all_recorded = wait([&] { return recorded() == static_cast<std::size_t>(expected); },
                                   std::chrono::seconds(60));
    const bool all_seen = wait([&] { return view.points() >= expected; }, std::chrono::seconds(60));
    const auto finished = clock_type::now();

    std::vector<std::int64_t> latency;
    latency.reserve(expected);
    for (int p = 0; p < k_pupils; ++p) {
      for (int seq = 0; seq < per_pupil; ++seq) {
        const std::int64_t at = view.arrived(p, seq);
        if (at != 0) latency.push_back(at - sent[static_cast<std::size_t>(p) * per_pupil + seq]);
      }
    }
    std::sort(latency.begin(), latency.end());
    auto percentile = [&](double q) {
      return latency.empty() ? 0.0 : latency[std::min(latency.size() - 1, static_cast<std::size_t>(latency.size() * q))] / 1e3;
    };
    const double send_seconds = std::chrono::duration<double>(sent_all - start).count();
    state.counters["pupils"] = k_pupils;
    state.counters["points_sent"] = expected - failed.load();
    state.counters["points_recorded"] = static_cast<double>(recorded());
    state.counters["points_seen"] = view.points();
    state.counters["sent_per_s"] = (expected - failed.load()) / send_seconds;
    state.counters["late_ticks"] = static_cast<double>(late_ticks.load());
    state.counters["p50_us"] = percentile(0.5);
    state.counters["p99_us"] = percentile(0.99);
    state.counters["max_us"] = latency.empty() ? 0.0 : latency.back() / 1e3;
    state.counters["drain_ms"] = std::chrono::duration<double, std::milli>(finished - sent_all).count();
    if (failed.load() != 0 || !all_recorded || !all_seen) {
      state.SkipWithError("points were lost (see the counters)");
    }
    web.stop();
    for (auto& s : sessions) s->disconnect();
    server.stop();
  }
}
BENCHMARK(BM_class_of_sixty)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
