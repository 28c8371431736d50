// A pen point's time from the pen service's socket to the classroom server's
// decode, through the real pen window and main window with the question page
// up, and the client's CPU per point. The pen service here is an in-process
// stand-in speaking the real wire format, so that each point's send time is
// known; the classroom server is the simulator. Writes 2,000 points at the
// pen's rate (200 a second unless given; a real pen sends 88 to 100) and
// prints p50, p99, max and the client's CPU per point (every
// thread of the process but the simulator's and the pen service's: the window
// thread, the client's workers and the OpenGL rasteriser's).
// Goals: p99 under 5 ms; CPU per point at most 0.3 ms at 200 a second and
// 0.25 ms at 100 a second.
// Run: build/bin/pen_point_latency [points] [points a second];
// bench/pen_point_latency.sh runs it offscreen and on a real X server (Xvfb).
#include <dirent.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <QEventLoop>
#include <QTimer>

#include "student/pen/pen_protocol.h"
#include "tests/support/ui_main_fixture.h"

using namespace ui_main_support;
using clock_type = std::chrono::steady_clock;

namespace {

int g_points = 2000;
int g_rate = 200;

struct thread_ticks {
  std::string name;
  long long ticks = 0;
};

// CPU time (user + system, in clock ticks) of each thread of this process, by
// thread id, leaving out the services' threads (named "sim-*" and "bench-pen").
std::map<int, thread_ticks> client_thread_ticks() {
  std::map<int, thread_ticks> out;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return out;
  while (dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::string name;
    std::getline(std::ifstream(base + "/comm"), name);
    if (name.rfind("sim-", 0) == 0 || name == "bench-pen") continue;
    std::string stat;
    std::getline(std::ifstream(base + "/stat"), stat);
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
    long long utime = 0, stime = 0;
    fields >> utime >> stime;
    out[std::atoi(e->d_name)] = {name, utime + stime};
  }
  ::closedir(tasks);
  return out;
}

// CPU seconds the client's threads spent between two samples, in all and by
// thread name (a thread that ended in between is not counted).
double client_cpu_between(const std::map<int, thread_ticks>& before, const std::map<int, thread_ticks>& after,
                          std::map<std::string, double>* by_name) {
  const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  long long ticks = 0;
  for (const auto& [tid, t] : after) {
    auto was = before.find(tid);
    long long spent = t.ticks - (was == before.end() ? 0 : was->second.ticks);
    ticks += spent;
    (*by_name)[tid == ::getpid() ? std::string("(window thread)") : t.name] += static_cast<double>(spent) * tick;
  }
  return static_cast<double>(ticks) * tick;
}

// Listens on the pen socket; once told to, writes one stroke of numbered points
// (x is the point's number) at g_rate a second, noting each send time.
class pen_service {
 public:
  explicit pen_service(const std::string& path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 1) != 0) {
      std::fprintf(stderr, "cannot listen on %s\n", path.c_str());
      std::exit(1);
    }
    sent_.resize(static_cast<size_t>(g_points) + 1);
    thread_ = std::thread([this] { run(); });
  }
  ~pen_service() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    if (client_ >= 0) ::close(client_);
  }
  void start_writing() { go_ = true; }
  bool done() const { return done_; }
  clock_type::time_point sent(int n) const { return sent_[static_cast<size_t>(n)]; }

 private:
  void send(const pen_protocol::message& m) {
    std::string line = pen_protocol::format_line(m);
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::send(client_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  void run() {
    ::pthread_setname_np(::pthread_self(), "bench-pen");
    client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client_ < 0) return;
    pen_protocol::message m;
    m.pen = "bench-pen";
    m.what = pen_protocol::kind::connect;
    send(m);
    while (!go_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    m.what = pen_protocol::kind::down;
    send(m);
    auto due = clock_type::now();
    const auto step = std::chrono::microseconds(1000000 / g_rate);
    for (int i = 1; i <= g_points && !stop_; ++i) {
      due += step;
      std::this_thread::sleep_until(due);
      m.what = pen_protocol::kind::coord;
      m.x = i;
      m.y = 2000;
      m.force = 400;
      m.page = "0.0.0.1";
      sent_[static_cast<size_t>(i)] = clock_type::now();
      send(m);
    }
    done_ = true;
  }

  int listener_ = -1;
  int client_ = -1;
  std::vector<clock_type::time_point> sent_;
  std::atomic<bool> go_{false}, stop_{false}, done_{false};
  std::thread thread_;
};

// Notes when the pen window hands each point on (x is the point's number),
// then passes it to the main window: the latency splits there.
class handed_on_recorder : public IPenPathInterface {
 public:
  handed_on_recorder(IPenPathInterface* next, std::vector<clock_type::time_point>* at) : next_(next), at_(at) {}
  int penPath(std::int32_t line, std::int32_t x, std::int32_t y, std::string page) override {
    if (x >= 1 && static_cast<size_t>(x) < at_->size()) (*at_)[static_cast<size_t>(x)] = clock_type::now();
    return next_->penPath(line, x, y, std::move(page));
  }

 private:
  IPenPathInterface* next_;
  std::vector<clock_type::time_point>* at_;
};

class pen_point_latency : public ui_main_test {};

}  // namespace

TEST_F(pen_point_latency, from_the_pen_socket_to_the_classroom_server) {
  pen_service service(pen_socket_);
  start_services(scenario_json({lesson_json("数学", 25)}));
  std::mutex m;
  std::vector<clock_type::time_point> got(static_cast<size_t>(g_points) + 1);
  std::atomic<int> count{0};
  room_->set_pen_observer([&](const classroom_sim::pen_point& p) {
    auto now = clock_type::now();
    std::lock_guard<std::mutex> lock(m);
    if (p.x >= 1 && p.x <= static_cast<std::uint32_t>(g_points)) got[p.x] = now;
    ++count;
  });
  open_window();
  ASSERT_TRUE(wait_for([&] { return page() == ui_main::k_page_schedule; }));
  click(u"btnEntry0");
  ASSERT_TRUE(wait_for([&] { return page() == ui_main::k_page_waiting; }));
  ASSERT_EQ(room_->push_question(1, "<p>bench</p>"), 1);
  ASSERT_TRUE(wait_for([&] { return page() == ui_main::k_page_question; }));

  std::vector<clock_type::time_point> handed(static_cast<size_t>(g_points) + 1);
  handed_on_recorder recorder(window_, &handed);
  window_->pen_window()->SetPathListener(&recorder);

  // Let the page settle first: its load is not the pen's cost.
  {
    QEventLoop settle;
    QTimer::singleShot(1500, &settle, &QEventLoop::quit);
    settle.exec();
  }
  auto cpu_before = client_thread_ticks();
  auto wall_before = clock_type::now();
  service.start_writing();
  // The real event loop, as the program runs it (a polling pump would add its own delay).
  QEventLoop loop;
  QTimer poll;
  auto deadline = clock_type::now() + std::chrono::seconds(2 * g_points / g_rate + 30);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (count.load() >= g_points || clock_type::now() > deadline) loop.quit();
  });
  poll.start(100);
  loop.exec();
  auto cpu_after = client_thread_ticks();
  double wall = std::chrono::duration<double>(clock_type::now() - wall_before).count();
  std::map<std::string, double> by_name;
  double cpu = client_cpu_between(cpu_before, cpu_after, &by_name);
  ASSERT_GE(count.load(), g_points);
  window_->pen_window()->SetPathListener(window_);
  std::vector<double> ms, to_window, from_window;
  {
    std::lock_guard<std::mutex> lock(m);
    for (int i = 1; i <= g_points; ++i) {
      auto at = [](clock_type::time_point a, clock_type::time_point b) {
        return std::chrono::duration<double, std::milli>(b - a).count();
      };
      ms.push_back(at(service.sent(i), got[static_cast<size_t>(i)]));
      to_window.push_back(at(service.sent(i), handed[static_cast<size_t>(i)]));
      from_window.push_back(at(handed[static_cast<size_t>(i)], got[static_cast<size_t>(i)]));
    }
  }
  for (auto* v : {&ms, &to_window, &from_window}) std::sort(v->begin(), v->end());
  auto pct_of = [](const std::vector<double>& v, double q) {
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
  };
  auto pct = [&](double q) { return pct_of(ms, q); };
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  std::printf("pen point latency over %d points at %d/s (%s): p50 %.3f ms, p99 %.3f ms, max %.3f ms (goal: p99 < 5 ms)\n",
              g_points, g_rate, platform != nullptr ? platform : "?", pct(0.50), pct(0.99), ms.back());
  std::printf("  split: pen socket to the window's hand-over p50 %.3f, p99 %.3f ms; from there to the server p50 %.3f, p99 %.3f ms\n",
              pct_of(to_window, 0.5), pct_of(to_window, 0.99), pct_of(from_window, 0.5), pct_of(from_window, 0.99));
  std::printf("client CPU: %.3f ms per point (%.0f %% of a core over %.1f s) (goal: <= %.2f ms per point)\n",
              cpu * 1000.0 / g_points, 100.0 * cpu / wall, wall, g_rate <= 100 ? 0.25 : 0.3);
  std::vector<std::pair<double, std::string>> threads;
  for (const auto& [name, seconds] : by_name) threads.emplace_back(seconds, name);
  std::sort(threads.rbegin(), threads.rend());
  for (size_t i = 0; i < threads.size() && i < 6 && threads[i].first > 0; ++i) {
    std::printf("  %-16s %.3f ms per point\n", threads[i].second.c_str(), threads[i].first * 1000.0 / g_points);
  }
}

int main(int argc, char** argv) {
  // Positional: points, then points a second; options go to the test runner.
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') continue;
    if (positional++ == 0) {
      g_points = std::max(10, std::atoi(argv[i]));
    } else {
      g_rate = std::clamp(std::atoi(argv[i]), 1, 1000);
    }
  }
  if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Skins and the simulator's scenario files come from the source tree.
  if (!std::getenv("LUMO_SOURCE_DIR")) ::setenv("LUMO_SOURCE_DIR", LUMO_BENCH_SOURCE_DIR, 1);
  return run_ui_main_tests(argc, argv, "pen_point_latency");
}
