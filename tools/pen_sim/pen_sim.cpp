// The pen service for development, tests and demos: serves pen events on a
// Unix socket, replaying stroke files or writing generated handwriting.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QGuiApplication>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/settings.h"
#include "student/pen/pen_protocol.h"
#include "tools/pen_sim/handwriting.h"
#include "tools/pen_sim/stroke_file.h"

namespace {

// Builds one list of timed strokes from the command line, then listens on a Unix socket and plays
// that list to clients as pen protocol lines. The list is complete before listening starts and is
// only read afterwards, so the session threads share it without a lock. With --once the main
// thread serves its one client itself; otherwise each accepted client gets a thread. The signal
// handlers only change two atomics that the loops check, and the mutex-guarded set of client
// sockets lets the main thread wake sessions blocked on a socket at the end.
const char* const k_usage =
    "usage: pen_sim [options]\n"
    "  --socket PATH       where to listen (default: the pen socket setting)\n"
    "  --replay FILE       replay the strokes of a stroke file (may repeat)\n"
    "  --write TEXT        write TEXT as generated handwriting after the replays\n"
    "  --font FAMILY       font of the handwriting (default DejaVu Sans)\n"
    "  --line N            ruled line the handwriting sits on (default 0)\n"
    "  --speed X           pace: 1 real time, 2 twice as fast, 0 as fast as possible\n"
    "  --pen NAME          the pen's name in its events (default pen-sim)\n"
    "  --stay              keep the pen connected after the strokes (no disconnect event)\n"
    "  --on-signal         connect the pen but write only on SIGUSR1, each signal once\n"
    "                      more to every client; the pen stays connected\n"
    "  --once              serve one client (until it leaves), then end; otherwise\n"
    "                      every client gets its own session until SIGINT or SIGTERM\n"
    "  --save FILE         write the strokes to FILE as a stroke file and end (no serving)\n"
    "  --help              this text\n";

struct options {
  std::string socket_path;
  std::vector<std::string> replays;
  std::string write_text;
  handwriting::options hand;
  double speed = 1.0;
  std::string pen = "pen-sim";
  bool stay = false;
  bool on_signal = false;
  bool once = false;
  std::string save;
};

std::atomic<bool> g_stop{false};
// A count rather than a flag: each session compares it with its own last seen value, so one signal
// reaches every client and no session can clear it for another.
std::atomic<unsigned> g_write_requests{0};
std::mutex g_clients_mutex;
// Sockets of the clients being served. A session takes its own out before closing it, so the
// shutdown at the end of main cannot hit a descriptor number that has been reused.
std::set<int> g_clients;

void on_signal(int) { g_stop.store(true); }
void on_write_signal(int) { g_write_requests.fetch_add(1); }

// False for an unknown option, a missing value or a value out of range. A repeated option replaces
// its earlier value, except --replay, which adds to the list.
bool parse_args(int argc, char** argv, options& o) {
  o.socket_path = settings::pen_socket_path();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves `i` past the value as well, so the loop does not read the value as the next option.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--socket") {
      if (!value(o.socket_path)) return false;
    } else if (a == "--replay") {
      if (!value(v)) return false;
      o.replays.push_back(v);
    } else if (a == "--write") {
      if (!value(o.write_text)) return false;
    } else if (a == "--font") {
      if (!value(o.hand.font_family)) return false;
    } else if (a == "--line") {
      if (!value(v)) return false;
      o.hand.line = std::atoi(v.c_str());
      if (o.hand.line < 0 || o.hand.line > 20) return false;
    } else if (a == "--speed") {
      if (!value(v)) return false;
      char* end = nullptr;
      o.speed = std::strtod(v.c_str(), &end);
      // The whole word must be a number: "2x" stops at the "x" and is refused.
      if (end == v.c_str() || *end != '\0' || o.speed < 0) return false;
    } else if (a == "--pen") {
      if (!value(o.pen) || o.pen.empty() || o.pen.find(' ') != std::string::npos ||
          o.pen.size() > pen_protocol::k_max_word) {
        return false;
      }
    } else if (a == "--stay") {
      o.stay = true;
    } else if (a == "--on-signal") {
      o.on_signal = true;
    } else if (a == "--once") {
      o.once = true;
    } else if (a == "--save") {
      if (!value(o.save)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// The strokes to play: the replays in order, then the handwriting after them.
bool collect_strokes(int argc, char** argv, const options& o, std::vector<stroke_file::stroke>& out) {
  // Where the next source starts on the common timeline, in milliseconds.
  std::int64_t offset = 0;
  for (const auto& path : o.replays) {
    std::string error;
    auto strokes = stroke_file::read(path, &error);
    if (!strokes) {
      std::fprintf(stderr, "pen_sim: %s: %s\n", path.c_str(), error.c_str());
      return false;
    }
    // Starts at the offset, so a file without points still has a defined end.
    std::int64_t last = offset;
    for (auto& s : *strokes) {
      for (auto& p : s.points) {
        p.t += offset;
        last = std::max(last, p.t);
      }
      out.push_back(std::move(s));
    }
    // A 200 ms gap between sources: if the first file ends at 1500, a point at 0 in the second is
    // moved to 1700.
    offset = last + 200;
  }
  if (!o.write_text.empty()) {
    // Font outlines need a GUI application; no display is needed for them.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Lives only for this block; the strokes it helps to make are plain data and outlast it.
    QGuiApplication app(argc, argv);
    handwriting::options hand = o.hand;
    hand.start_ms = offset;
    auto written = handwriting::write_text(o.write_text, hand);
    for (auto& s : written) out.push_back(std::move(s));
  }
  return true;
}

bool send_line(int fd, const std::string& line) {
  size_t sent = 0;
  while (sent < line.size()) {
    // A stream socket may take only part of the line, hence the loop. MSG_NOSIGNAL turns a
    // departed client into an error return instead of a SIGPIPE.
    ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Plays the strokes to one client; false when the client went away.
bool play(int fd, const options& o, const std::vector<stroke_file::stroke>& strokes) {
  using clock = std::chrono::steady_clock;
  // Each wait is measured from this one instant, so small delays do not add up over a long replay.
  const auto start = clock::now();
  auto wait_for = [&](std::int64_t t) {
    if (o.speed <= 0) return;
    // At speed 2 a point at t = 1000 is due 500,000 microseconds after the start.
    auto due = start + std::chrono::microseconds(static_cast<std::int64_t>(t * 1000.0 / o.speed));
    while (!g_stop.load() && clock::now() < due) {
      // Sleeps in slices of at most 50 ms, so a stop request is noticed even during a long pause.
      std::this_thread::sleep_for(std::min<clock::duration>(due - clock::now(), std::chrono::milliseconds(50)));
    }
  };
  auto ms = [&] {
    // Events carry the time really elapsed since the start of this play, not the stroke's own
    // time: at speed 2 the point at 1000 is stamped about 500.
    return static_cast<std::int32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count());
  };
  pen_protocol::message m;
  m.pen = o.pen;
  for (const auto& s : strokes) {
    // The line below takes the first point, which an empty stroke does not have.
    if (s.points.empty()) continue;
    wait_for(s.points.front().t);
    m.what = pen_protocol::kind::down;
    m.t = ms();
    if (!send_line(fd, pen_protocol::format_line(m))) return false;
    for (const auto& p : s.points) {
      wait_for(p.t);
      // The wait ends early on a stop, so look again before sending. The false result also makes
      // the caller skip the disconnect event and the hold.
      if (g_stop.load()) return false;
      m.what = pen_protocol::kind::coord;
      m.t = ms();
      m.x = p.x;
      m.y = p.y;
      m.force = 400;
      m.page = s.page.empty() ? "0.0.0.0" : s.page;
      if (!send_line(fd, pen_protocol::format_line(m))) return false;
    }
    m.what = pen_protocol::kind::up;
    m.t = ms();
    if (!send_line(fd, pen_protocol::format_line(m))) return false;
  }
  return true;
}

// Waits until the client closes its side (or a signal ends the service).
void hold(int fd) {
  char buf[256];
  while (!g_stop.load()) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Received bytes are discarded; only the end of the stream or a real error matters. The
    // shutdown in main also ends a blocked recv here.
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

// Plays the strokes each time SIGUSR1 asks for them, until the client leaves
// (or a signal ends the service).
void write_on_request(int fd, const options& o, const std::vector<stroke_file::stroke>& strokes, unsigned done) {
  while (!g_stop.load()) {
    if (g_write_requests.load() != done) {
      done = g_write_requests.load();
      if (!play(fd, o, strokes)) return;
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    // The 50 ms limit brings the loop back to the request count, while a readable socket shows at
    // once that the client has left.
    if (::poll(&p, 1, 50) == 1) {
      char buf[256];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EINTR)) return;
    }
  }
}

// One client's session: the pen connects, writes, disconnects (unless told
// to stay), and the link is held until the client leaves: a client that came
// back at once would otherwise be served the same strokes again and again.
void serve(int client, const options& o, const std::vector<stroke_file::stroke>& strokes) {
  pen_protocol::message m;
  m.pen = o.pen;
  m.what = pen_protocol::kind::connect;
  if (o.on_signal) {
    // Counted before the pen connects: a request sent as soon as the client sees
    // the pen must not be taken for one already served.
    unsigned done = g_write_requests.load();
    if (send_line(client, pen_protocol::format_line(m))) write_on_request(client, o, strokes, done);
    std::lock_guard<std::mutex> lock(g_clients_mutex);
    g_clients.erase(client);
    ::close(client);
    return;
  }
  bool alive = send_line(client, pen_protocol::format_line(m)) && play(client, o, strokes);
  if (alive && !o.stay && !g_stop.load()) {
    m.what = pen_protocol::kind::disconnect;
    alive = send_line(client, pen_protocol::format_line(m));
  }
  // Reached with or without --stay; that option only leaves out the disconnect event.
  if (alive) hold(client);
  {
    std::lock_guard<std::mutex> lock(g_clients_mutex);
    g_clients.erase(client);
  }
  ::close(client);
}

int listen_on(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero, which the zeroed address already supplies.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "pen_sim: socket path too long: %s\n", path.c_str());
    return -1;
  }
  // The folder is the per-user runtime folder (or a test's own); make it private if missing.
  auto slash = path.find_last_of('/');
  // Makes only the last folder of the path. The result is ignored because an existing folder is
  // the usual case; a folder still missing shows up as a bind error.
  if (slash != std::string::npos && slash > 0) ::mkdir(path.substr(0, slash).c_str(), 0700);
  struct stat st{};
  // lstat does not follow links, so a symbolic link is refused even when it points to a socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      std::fprintf(stderr, "pen_sim: %s exists and is not a socket\n", path.c_str());
      return -1;
    }
    ::unlink(path.c_str());  // a stale socket of an earlier run
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Takes the mode down to 0600 from the moment bind creates the socket, so only its owner can
  // connect. The umask belongs to the whole process, so the old one is put back right after.
  mode_t old = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::listen(fd, 4) != 0) {
    std::fprintf(stderr, "pen_sim: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  // Looked for before parsing, so --help works even beside an invalid option.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(k_usage, stdout);
      return 0;
    }
  }
  options o;
  if (!parse_args(argc, argv, o)) {
    std::fputs(k_usage, stderr);
    return 2;
  }
  std::vector<stroke_file::stroke> strokes;
  if (!collect_strokes(argc, argv, o, strokes)) return 1;
  if (!o.save.empty()) {
    if (!stroke_file::write(o.save, strokes)) {
      std::fprintf(stderr, "pen_sim: cannot write %s\n", o.save.c_str());
      return 1;
    }
    return 0;
  }

  struct sigaction sa{};
  sa.sa_handler = on_signal;  // no SA_RESTART: blocking calls return so the service can end
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  struct sigaction write_sa{};
  // Also without SA_RESTART: accept returns with EINTR and the loop goes on, since g_stop is still
  // false.
  write_sa.sa_handler = on_write_signal;
  ::sigaction(SIGUSR1, &write_sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  int listener = listen_on(o.socket_path);
  if (listener < 0) return 1;
  std::printf("pen_sim: listening on %s\n", o.socket_path.c_str());
  // Output to a pipe is buffered, and a program waiting for this line would not see it otherwise.
  std::fflush(stdout);

  // Every client gets its own pen session, as each pen window links on its own.
  std::vector<std::thread> sessions;
  while (!g_stop.load()) {
    int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      break;
    }
    {
      std::lock_guard<std::mutex> lock(g_clients_mutex);
      // Entered before the session starts; otherwise a quick session could erase its socket first
      // and leave a stale entry.
      g_clients.insert(client);
    }
    if (o.once) {
      serve(client, o, strokes);
      break;
    }
    // Signals stay with the main thread, whose accept they interrupt.
    sigset_t block, old;
    // A new thread inherits the mask of its creator, so the signals are blocked before it is made
    // and restored afterwards.
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &old);
    // The options and strokes go by reference; they stay alive because main joins each session
    // before returning.
    sessions.emplace_back([client, &o, &strokes] { serve(client, o, strokes); });
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  // Needed when the loop ended without a signal, after --once or an accept error.
  g_stop.store(true);
  {
    std::lock_guard<std::mutex> lock(g_clients_mutex);
    // Wakes sessions blocked in recv or send; closing is left to them. The lock is released before
    // the joins because each session needs it to remove its socket.
    for (int fd : g_clients) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : sessions) t.join();
  ::close(listener);
  ::unlink(o.socket_path.c_str());
  return 0;
}
