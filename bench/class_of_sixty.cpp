// A class (of sixty, or a whole school): client sessions (the real session
// code, no windows) sign into one simulator and each streams pen points at a
// steady rate; two teacher's views read the live events over HTTP on
// loopback: one as a browser does (batched every 50 ms), one asking for every
// event as it comes (batch=0). Reports whether the simulator recorded every
// point and every point reached both views, the rate achieved, the time from
// a pupil's send to each view's event, the simulator's CPU per point and the
// load average of the run.
//
//   class_of_sixty [PUPILS [POINTS_PER_SECOND]]   default 60 pupils at 200 a second, for a minute
//   LUMO_CLASS_SECONDS=10 class_of_sixty 600 100   a shorter run
#include <httplib.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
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

// A point is known by its pupil index and its sequence number: the uid is k_first_uid plus the
// index, x is the number, and both the senders' table and each view's arrival table keep it at
// index * points per pupil + number. main sets the two globals first; the benchmark then signs
// everyone in, waits until both views are open, and lets a few threads send on one fixed schedule.
// It waits for the server's count and both views' counts before it subtracts one table from the
// other and stops the parts.
int g_pupils = 60;
int g_points_per_second = 200;
constexpr std::int32_t k_first_uid = 2000;
constexpr int k_sender_threads = 4;
const std::string k_page = "1536.12.34.56";

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count();
}

// An unset, non-numeric, zero or negative value falls back to 60.
int run_seconds() {
  const char* text = std::getenv("LUMO_CLASS_SECONDS");
  const int n = text != nullptr ? std::atoi(text) : 60;
  return n > 0 ? n : 60;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// CPU seconds of this process's threads whose name starts with `prefix`
// (the simulator's are "sim-"; the classroom server's loop "sim-classroom").
double thread_cpu_seconds(const std::string& prefix) {
  double ticks = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm_file(base + "/comm");
    std::string comm;
    std::getline(comm_file, comm);
    // A thread that ended after it was listed gives an empty name and is passed over here.
    if (comm.rfind(prefix, 0) != 0) continue;
    std::ifstream stat_file(base + "/stat");
    std::string stat;
    std::getline(stat_file, stat);
    // The fields after the name (which is in parentheses): utime and stime are 14 and 15.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // The name may itself hold spaces or brackets, so counting starts after the last ')' and its
    // space, at field 3.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i >= 14) ticks += std::atof(field.c_str());
    }
  }
  ::closedir(dir);
  // At 100 ticks a second, 250 ticks are 2.5 s. Threads that have ended are no longer listed, so
  // their time is not in the sum.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A view's side: reads the event stream and notes when each point arrived.
class view_reader {
 public:
  // The request runs on its own thread, started in the body once the members it uses are
  // initialised. arrived_ begins zero-filled, and a zero goes on meaning that the point has not
  // come.
  view_reader(int port, const std::string& path, int points_per_pupil)
      : client_("127.0.0.1", port), per_pupil_(points_per_pupil),
        arrived_(static_cast<std::size_t>(g_pupils) * points_per_pupil) {
    client_.set_read_timeout(120, 0);
    thread_ = std::thread([this, path] {
      client_.Get(path.c_str(), [this](const char* data, std::size_t n) {
        buffer_.append(data, n);
        parse();
        // Returning false makes httplib end the request.
        return !stop_.load();
      });
    });
  }
  ~view_reader() {
    // The flag ends a stream that is still delivering, stop() one that is waiting for data. The
    // join comes last because the thread uses the members until it returns.
    stop_ = true;
    client_.stop();
    thread_.join();
  }
  // The acquire pairs with the release in parse(): once a point is in this count, another thread
  // can read its time through arrived().
  int points() const { return points_.load(std::memory_order_acquire); }
  long events() const { return events_.load(); }
  bool started() const { return started_.load(); }
  std::int64_t arrived(int pupil, int seq) const {
    return arrived_[static_cast<std::size_t>(pupil) * per_pupil_ + seq];
  }

 private:
  // event: points\ndata: {"uid":2001,"page":"...","points":[[1,0,1000],[1,1,1010]]}
  void parse() {
    // One time for the whole chunk, so points that come together in a batch share their arrival
    // time.
    const std::int64_t now = now_ns();
    std::size_t pos = 0;
    for (;;) {
      const auto end = buffer_.find("\n\n", pos);
      // An event cut off by the end of the chunk stays in buffer_ until a later chunk completes
      // it.
      if (end == std::string::npos) break;
      const std::string_view event(buffer_.data() + pos, end - pos);
      pos = end + 2;
      // The benchmark holds back the first point until both views have seen this event.
      if (event.find("event: reset") != std::string_view::npos) started_ = true;
      if (event.rfind("event: points\n", 0) != 0) continue;
      events_.fetch_add(1);
      const auto uid_at = event.find("\"uid\":");
      const auto points_at = event.find("\"points\":[");
      if (uid_at == std::string_view::npos || points_at == std::string_view::npos) continue;
      const long pupil = std::strtol(event.data() + uid_at + 6, nullptr, 10) - k_first_uid;
      // A uid of 2001 gives pupil 1. One outside the class is ignored, which keeps the table index
      // below in range.
      if (pupil < 0 || pupil >= g_pupils) continue;
      const char* at = event.data() + points_at + 10;
      const char* stop = event.data() + event.size();
      int taken = 0;
      // For [[1,0,1000],[1,1,1010]] `at` begins on the first inner '['. Each strtol leaves `next`
      // on the comma or bracket after its number, so next + 1 is where the following field starts;
      // the outer ']' ends the loop.
      while (at < stop && *at == '[') {
        char* next = nullptr;
        std::strtol(at + 1, &next, 10);  // the line
        const long x = std::strtol(next + 1, &next, 10);
        std::strtol(next + 1, &next, 10);  // y
        at = next + 1;  // past ']'
        if (at < stop && *at == ',') ++at;
        // `at` is already past this point, so skipping it cannot stall the loop.
        if (x < 0 || x >= per_pupil_) continue;
        arrived_[static_cast<std::size_t>(pupil) * per_pupil_ + x] = now;
        ++taken;
      }
      points_.fetch_add(taken, std::memory_order_release);
    }
    // Erased once per chunk, not per event, so the unread rest is moved only once.
    buffer_.erase(0, pos);
  }

  httplib::Client client_;
  const int per_pupil_;
  std::vector<std::int64_t> arrived_;
  std::string buffer_;
  std::atomic<int> points_{0};
  std::atomic<long> events_{0};
  std::atomic<bool> started_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The condition is tested before the clock, so it is tried at least once, and one that already
// holds returns without sleeping.
bool wait(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = clock_type::now() + limit;
  while (!done()) {
    if (clock_type::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// All three stay zero when no point arrived.
struct latency_figures {
  double p50_us = 0;
  double p99_us = 0;
  double max_us = 0;
};

latency_figures latency_of(const view_reader& view, const std::vector<std::int64_t>& sent, int per_pupil) {
  std::vector<std::int64_t> latency;
  latency.reserve(sent.size());
  for (int p = 0; p < g_pupils; ++p) {
    for (int seq = 0; seq < per_pupil; ++seq) {
      const std::int64_t at = view.arrived(p, seq);
      // A zero slot is a point that never came. It is left out of the latencies and shows in the
      // points_seen counters instead.
      if (at != 0) latency.push_back(at - sent[static_cast<std::size_t>(p) * per_pupil + seq]);
    }
  }
  std::sort(latency.begin(), latency.end());
  // Takes the element at n * q, held to the last one: of 720,000 latencies p50 is element 360,000.
  // The division turns nanoseconds into microseconds.
  auto percentile = [&](double q) {
    return latency.empty() ? 0.0
                           : latency[std::min(latency.size() - 1, static_cast<std::size_t>(latency.size() * q))] / 1e3;
  };
  return {percentile(0.5), percentile(0.99), latency.empty() ? 0.0 : latency.back() / 1e3};
}

void BM_class_of_sixty(benchmark::State& state) {
  const int seconds = run_seconds();
  const int pupils = g_pupils;
  // 60 s at 200 a second is 12,000 points a pupil, or 720,000 for 60 pupils.
  const int per_pupil = seconds * g_points_per_second;
  for (auto _ : state) {
    // An early return destroys these in reverse order: the views end first, then the sessions,
    // then web, feed and server.
    classroom_sim::classroom_server server;
    classroom_sim::teacher_feed feed(server);
    classroom_sim::web_service web(classroom_sim::scenario{});
    web.serve_teacher_view(server, feed);
    // Port 0 lets the system pick a free port, so port() has a meaning only after start().
    if (!server.start("127.0.0.1", 0) || !web.start("127.0.0.1", 0)) {
      state.SkipWithError("cannot start the simulator");
      return;
    }
    std::vector<std::unique_ptr<classroom_session>> sessions;
    for (int i = 0; i < pupils; ++i) {
      auto s = std::make_unique<classroom_session>();
      // Each pupil needs a uid of its own, because a view finds the pupil of a point by it. The
      // send_pen call below repeats the same uid, 101 and 25.
      if (!s->connect("127.0.0.1", server.port()) ||
          !s->send_login("138" + std::to_string(10000000 + i), "e10adc3949ba59abbe56e057f20f883e",
                         k_first_uid + i, 101, 25)) {
        state.SkipWithError("a pupil could not sign in");
        return;
      }
      sessions.push_back(std::move(s));
    }
    // A login that was sent is not yet a pupil in class, so the server's own count decides.
    if (!wait([&] { return server.logged_in_count() == pupils; }, std::chrono::seconds(60))) {
      state.SkipWithError("not every pupil got into class");
      return;
    }
    view_reader browser(web.port(), "/teacher/events", per_pupil);
    view_reader at_once(web.port(), "/teacher/events?batch=0", per_pupil);
    if (!wait([&] { return browser.started() && at_once.started(); }, std::chrono::seconds(30))) {
      state.SkipWithError("the views did not open");
      return;
    }

    // Each sender thread owns every k-th session and sends one point for each
    // of them every tick, on a fixed schedule.
    std::vector<std::int64_t> sent(static_cast<std::size_t>(pupils) * per_pupil);
    std::atomic<int> failed{0};
    std::atomic<long> late_ticks{0};
    const std::string load_before = load_average();
    const double sim_cpu_before = thread_cpu_seconds("sim-");
    // The classroom server's own threads (one loop; a thread a pupil before it).
    auto classroom_cpu_now = [] { return thread_cpu_seconds("sim-classroom") + thread_cpu_seconds("sim-serve"); };
    // Both prefixes begin with "sim-", so this is a part of the simulator's total, not an addition
    // to it.
    const double classroom_cpu_before = classroom_cpu_now();
    // Set 50 ms ahead to give the threads time to be up before the first tick falls due.
    const auto start = clock_type::now() + std::chrono::milliseconds(50);
    // 200 a second gives 5,000 microseconds. Other rates round down: 300 gives 3,333.
    const auto interval = std::chrono::microseconds(1000000 / g_points_per_second);
    std::vector<std::thread> senders;
    for (int t = 0; t < k_sender_threads; ++t) {
      senders.emplace_back([&, t] {
        auto due = start;
        for (int seq = 0; seq < per_pupil; ++seq) {
          std::this_thread::sleep_until(due);
          // Each thread counts its own late ticks, so a tick that is late for the whole machine
          // can count k_sender_threads times.
          if (clock_type::now() - due > interval) late_ticks.fetch_add(1);
          // With 10 pupils, thread 1 takes 1, 5 and 9. No two threads share a session or a slot of
          // `sent`, so the slots need no lock.
          for (int p = t; p < pupils; p += k_sender_threads) {
            // Stamped before the call, so the latency includes the time spent in send_pen.
            sent[static_cast<std::size_t>(p) * per_pupil + seq] = now_ns();
            if (!sessions[p]->send_pen(k_first_uid + p, 101, 25, 1 + seq / 100, static_cast<std::uint32_t>(seq),
                                       1000 + static_cast<std::uint32_t>(seq % 100) * 10, k_page)) {
              failed.fetch_add(1);
            }
          }
          // Stepped from the schedule, not from the present time: after a delay sleep_until
          // returns at once until the thread has caught up, so the average rate holds.
          due += interval;
        }
      });
    }
    for (auto& t : senders) t.join();
    const auto sent_all = clock_type::now();
    const int expected = pupils * per_pupil;
    auto recorded = [&] {
      std::size_t n = 0;
      for (int p = 0; p < pupils; ++p) n += server.pen_point_count(k_first_uid + p);
      return n;
    };
    const bool all_recorded = wait([&] { return recorded() == static_cast<std::size_t>(expected); },
                                   std::chrono::seconds(60));
    const bool all_seen = wait([&] { return browser.points() >= expected && at_once.points() >= expected; },
                               std::chrono::seconds(60));
    // Both waits poll every 5 ms, which limits how finely drain_ms can tell.
    const auto finished = clock_type::now();
    // Read before anything is stopped, because the time of a thread that has ended would drop out
    // of the sum.
    const double sim_cpu = thread_cpu_seconds("sim-") - sim_cpu_before;
    const double classroom_cpu = classroom_cpu_now() - classroom_cpu_before;
    const std::string load_after = load_average();

    const latency_figures batched = latency_of(browser, sent, per_pupil);
    const latency_figures unbatched = latency_of(at_once, sent, per_pupil);
    const double send_seconds = std::chrono::duration<double>(sent_all - start).count();
    state.counters["pupils"] = pupils;
    state.counters["points_sent"] = expected - failed.load();
    state.counters["points_recorded"] = static_cast<double>(recorded());
    state.counters["points_seen"] = browser.points();
    state.counters["points_seen_at_once"] = at_once.points();
    // With the defaults the last tick falls due 59.995 s after the start, so a run on time shows
    // about 12,001.
    state.counters["sent_per_s"] = (expected - failed.load()) / send_seconds;
    state.counters["late_ticks"] = static_cast<double>(late_ticks.load());
    state.counters["p50_us"] = batched.p50_us;
    state.counters["p99_us"] = batched.p99_us;
    state.counters["max_us"] = batched.max_us;
    state.counters["events"] = static_cast<double>(browser.events());
    state.counters["at_once_p50_us"] = unbatched.p50_us;
    state.counters["at_once_p99_us"] = unbatched.p99_us;
    state.counters["at_once_max_us"] = unbatched.max_us;
    state.counters["at_once_events"] = static_cast<double>(at_once.events());
    // Both views' writing included; the pupils' side (this process's client
    // sessions) is not.
    state.counters["sim_cpu_us_per_point"] = sim_cpu * 1e6 / expected;
    state.counters["classroom_cpu_us_per_point"] = classroom_cpu * 1e6 / expected;
    state.counters["drain_ms"] = std::chrono::duration<double, std::milli>(finished - sent_all).count();
    state.SetLabel("load " + load_before + " -> " + load_after);
    if (failed.load() != 0 || !all_recorded || !all_seen) {
      // This marks the run as failed but does not leave the function, so the shutdown below still
      // happens.
      state.SkipWithError("points were lost (see the counters)");
    }
    // The teacher's side stops while the classroom server it was given still runs, and the pupils
    // leave before that server stops.
    web.stop();
    for (auto& s : sessions) s->disconnect();
    server.stop();
  }
}
// One iteration is a whole class. Real time is used because much of the work is on other threads,
// where this thread's CPU time would not show it.
BENCHMARK(BM_class_of_sixty)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // The class's size and pace come first, before the benchmark's own flags.
  std::vector<char*> rest = {argv[0]};
  std::vector<int> numbers;
  for (int i = 1; i < argc; ++i) {
    // The first two arguments without a leading dash are taken as numbers; everything else is
    // passed to the benchmark library.
    if (argv[i][0] != '-' && numbers.size() < 2) {
      numbers.push_back(std::atoi(argv[i]));
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (numbers.size() >= 1 && numbers[0] > 0) g_pupils = numbers[0];
  // The limit keeps the tick interval at 1 ms or more. Zero, text or a larger number leaves the
  // default pace.
  if (numbers.size() >= 2 && numbers[1] > 0 && numbers[1] <= 1000) g_points_per_second = numbers[1];
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
