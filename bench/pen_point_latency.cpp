// A pen point's time from the pen service's socket to the classroom server's
// decode, through the real pen window and main window with the question page
// up, and the client's CPU per point. The pen service here is an in-process
// stand-in speaking the real wire format, so that each point's send time is
// known; the classroom server is the simulator. Writes 2,000 points at 200 per
// second and prints p50, p99, max and the client's CPU per point (every
// thread of the process but the simulator's and the pen service's: the window
// thread, the client's workers and the OpenGL rasteriser's).
// Goals: p99 under 5 ms, CPU per point at most 0.3 ms.
// Run: build/bin/pen_point_latency [points]; bench/pen_point_latency.sh runs
// it offscreen and on a real X server (Xvfb).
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
// (x is the point's number) at 200 per second, noting each send time.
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
    for (int i = 1; i <= g_points && !stop_; ++i) {
      due += std::chrono::microseconds(5000);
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
  auto deadline = clock_type::now() + std::chrono::seconds(g_points / 100 + 30);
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
  std::vector<double> ms;
  {
    std::lock_guard<std::mutex> lock(m);
    for (int i = 1; i <= g_points; ++i) {
      ms.push_back(std::chrono::duration<double, std::milli>(got[static_cast<size_t>(i)] - service.sent(i)).count());
    }
  }
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))]; };
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  std::printf("pen point latency over %d points at 200/s (%s): p50 %.3f ms, p99 %.3f ms, max %.3f ms (goal: p99 < 5 ms)\n",
              g_points, platform != nullptr ? platform : "?", pct(0.50), pct(0.99), ms.back());
  std::printf("client CPU: %.3f ms per point (%.0f %% of a core over %.1f s) (goal: <= 0.3 ms per point)\n",
              cpu * 1000.0 / g_points, 100.0 * cpu / wall, wall);
  std::vector<std::pair<double, std::string>> threads;
  for (const auto& [name, seconds] : by_name) threads.emplace_back(seconds, name);
  std::sort(threads.rbegin(), threads.rend());
  for (size_t i = 0; i < threads.size() && i < 6 && threads[i].first > 0; ++i) {
    std::printf("  %-16s %.3f ms per point\n", threads[i].second.c_str(), threads[i].first * 1000.0 / g_points);
  }
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') g_points = std::max(10, std::atoi(argv[i]));
  }
  if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Skins and the simulator's scenario files come from the source tree.
  if (!std::getenv("LUMO_SOURCE_DIR")) ::setenv("LUMO_SOURCE_DIR", LUMO_BENCH_SOURCE_DIR, 1);
  return run_ui_main_tests(argc, argv, "pen_point_latency");
}
