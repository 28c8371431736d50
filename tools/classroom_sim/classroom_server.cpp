// The classroom server of the simulator over POSIX sockets: one epoll loop
// reads every pupil's connection, many frames a read.
#include "tools/classroom_sim/classroom_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <sstream>

#include "common/if_socket_base.h"
#include "proto/mediaprotocol.pb.h"

namespace classroom_sim {
namespace {

// Gives a failing parser its message and its false in one step. A caller that passes a null error
// simply gets no text.
bool fail(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return false;
}

// Wall-clock time since the epoch, because the value travels to clients. Deadlines inside the
// server use steady_clock instead, which a change of the system time does not move.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What a pupil's socket may hold back of what the server sends (pushes,
// answers) before the pupil counts as gone: a client that reads nothing.
constexpr std::size_t k_max_unsent = 4u << 20;
// One read takes up to this much: some 6,000 pen frames.
constexpr std::size_t k_read_chunk = 256u << 10;

// Text of nothing but blanks gives an empty string. Past that test some other character exists, so
// the second search cannot fail.
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The push of a question, as the teacher's push and a late joiner's alike.
void fill_question(MSGProtocol& env, std::int64_t uid, std::int64_t class_id, std::int64_t room_id,
                   std::int32_t question_id, const std::string& document) {
  MSGQuestion* m = env.mutable_question();
  m->set_msgtype(4);
  m->set_usertype("teacher");
  m->set_uid(uid);
  m->set_clsid(class_id);
  m->set_roomid(room_id);
  m->set_qid(question_id);
  m->set_question(document);
  m->set_qtype(0);
  // In seconds and taken at each send, whereas the document's pushTime is in milliseconds and
  // keeps the moment of the original push, even on a repush.
  m->set_currenttime(now_ms() / 1000);
}

const char* k_help =
    "commands:\n"
    "  push <questionId> [html]  push a question to every pupil in class\n"
    "  repush                    push the last question again\n"
    "  gather                    collect the answers\n"
    "  end                       end the class\n"
    "  drop                      close every pupil's connection\n"
    "  freeze <seconds>          read nothing from any pupil for a while\n"
    "  status                    connections and what each pupil sent\n"
    "  points                    every pen point so far, in arrival order\n"
    "  to <uid> <command>        push, repush, gather, end or drop for one pupil\n"
    "  help                      this text";

}  // namespace

// Starts from the defaults and overrides just the keys present, so a null value yields the
// defaults unchanged. The first key of a wrong type or range ends the parse with nullopt and a
// message; unknown keys pass unnoticed.
std::optional<classroom_settings> parse_classroom_settings(const Json::Value& classroom,
                                                           std::string* error) {
  classroom_settings s;
  s.push_to_late_joiners = true;
  if (classroom.isNull()) return s;
  if (!classroom.isObject()) {
    fail(error, "\"classroom\" must be an object");
    return std::nullopt;
  }
  if (classroom.isMember("loginResponse")) {
    const Json::Value& v = classroom["loginResponse"];
    if (v.isNull()) {
      // An explicit null means that logins get no answer at all. That differs from a missing key,
      // which keeps the default code.
      s.login_response_code.reset();
    } else if (v.isInt()) {
      s.login_response_code = v.asInt();
    } else {
      fail(error, "\"classroom\".\"loginResponse\" must be an integer or null");
      return std::nullopt;
    }
  }
  if (classroom.isMember("onLogin")) {
    const Json::Value& steps = classroom["onLogin"];
    if (!steps.isArray()) {
      fail(error, "\"classroom\".\"onLogin\" must be an array");
      return std::nullopt;
    }
    for (const auto& step : steps) {
      // "do" is required and "afterMs" is optional, counting as 0. The command's text is not
      // checked here: a wrong one shows up when the script runs it, as an error reply in the
      // event.
      if (!step.isObject() || !step["do"].isString() ||
          (step.isMember("afterMs") && (!step["afterMs"].isInt() || step["afterMs"].asInt() < 0))) {
        fail(error, "each \"onLogin\" step must be {\"afterMs\": <ms >= 0>, \"do\": \"<command>\"}");
        return std::nullopt;
      }
      s.on_login.push_back({step.get("afterMs", 0).asInt(), step["do"].asString()});
    }
  }
  if (classroom.isMember("lateJoiners")) {
    if (!classroom["lateJoiners"].isBool()) {
      fail(error, "\"classroom\".\"lateJoiners\" must be true or false");
      return std::nullopt;
    }
    s.push_to_late_joiners = classroom["lateJoiners"].asBool();
  }
  if (classroom.isMember("maxPenPoints")) {
    const Json::Value& v = classroom["maxPenPoints"];
    if (!v.isIntegral() || !v.isUInt64() || v.asUInt64() < 1 || v.asUInt64() > 1000000000) {
      fail(error, "\"classroom\".\"maxPenPoints\" must be an integer from 1 to 1000000000");
      return std::nullopt;
    }
    s.max_pen_points = static_cast<std::size_t>(v.asUInt64());
  }
  return s;
}

// Builds the compact JSON text a question travels as. For id 7, html "Hi" and time 1000 it is
// {"pushTime":1000,"question":{"question":[{"question":"Hi"}]},"questionId":7}.
std::string question_document(std::int32_t question_id, const std::string& html,
                              std::int64_t push_time_ms) {
  Json::Value item;
  item["question"] = html;
  Json::Value doc;
  doc["question"]["question"].append(item);
  doc["pushTime"] = Json::Int64(push_time_ms);
  doc["questionId"] = question_id;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  // The client converts the whole text from UTF-8 to its code page before
  // parsing; \u escapes would slip through that conversion.
  writer["emitUTF8"] = true;
  return Json::writeString(writer, doc);
}

// One pupil's socket, shared between the loop and the threads that send. Two locks divide its
// state: write_lock covers the outgoing side and the descriptor's life, the server's mutex covers
// the login state. handle() takes the mutex while holding write_lock, so code that holds the mutex
// must never take a write_lock, or two threads could block each other.
struct classroom_server::connection {
  int fd = -1;
  int epoll_fd = -1;
  std::string peer;
  // Epoll hands back a bare pointer; through this the loop regains shared ownership while it
  // handles frames. It is weak because a shared one would keep the object alive for ever.
  std::weak_ptr<connection> self;
  // Set once the descriptor is closed, shortly before the connection leaves the list. Atomic, as
  // it is written without the server's mutex; counts and lookups use it to skip such entries.
  std::atomic<bool> done{false};
  std::string in;  // the loop's: bytes of a frame not yet whole

  std::mutex write_lock;
  bool closed = false;       // under write_lock: fd is no longer ours to use
  std::string unsent;        // under write_lock: what the socket has not taken yet
  bool watching_out = false;  // under write_lock: the loop is told when it can take more

  // Under the server's mutex.
  bool logged_in = false;
  // Stays true after a BYE or a refused login, unlike logged_in, so the closing is still reported
  // for that uid and a drop by uid still finds the link.
  bool had_login = false;
  std::int64_t uid = 0;
  std::int64_t class_id = 0;
  std::int64_t room_id = 0;
  // The first refused pen frame of each kind is logged; the rest only counted.
  bool told_not_in_class = false;
  bool told_other_id = false;

  // True means the frame was sent or queued, not that the pupil received it. Takes write_lock, so
  // it must not be called by a thread that already holds it or the server's mutex.
  bool send(unsigned type, const MSGProtocol& envelope) {
    std::lock_guard<std::mutex> lock(write_lock);
    return send_locked(type, envelope);
  }

  // write_lock is held. Frames go out in the order sent: what the socket
  // does not take at once waits, and the loop sends it when it can.
  bool send_locked(unsigned type, const MSGProtocol& envelope) {
    std::string bytes(k_frame_header_size, '\0');
    const std::string body = envelope.SerializeAsString();
    encode_frame_header(body.size(), type, reinterpret_cast<unsigned char*>(bytes.data()));
    bytes += body;
    if (closed) return false;
    std::size_t sent = 0;
    // Direct writing is tried only when nothing waits, otherwise this frame would overtake older
    // bytes. If the socket takes 60 of 100 bytes, the last 40 are queued; with a queue already
    // there, sent stays 0 and all 100 are.
    if (unsent.empty() && !write_some(bytes.data(), bytes.size(), sent)) return false;
    if (sent == bytes.size()) return true;
    unsent.append(bytes, sent, std::string::npos);
    if (unsent.size() > k_max_unsent) {
      // The pupil takes nothing: let the link go, as a stalled client would.
      ::shutdown(fd, SHUT_RDWR);
      return false;
    }
    watch_out(true);
    return true;
  }

  // On the loop, when the socket can take more.
  void flush() {
    std::lock_guard<std::mutex> lock(write_lock);
    if (closed) return;
    std::size_t sent = 0;
    if (!write_some(unsent.data(), unsent.size(), sent)) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    // Once the queue is empty the interest in EPOLLOUT must go. Epoll is level-triggered here, so
    // an idle socket with room would otherwise wake the loop without pause.
    unsent.erase(0, sent);
    if (unsent.empty()) watch_out(false);
  }

  // Sends without waiting; false on a broken link.
  bool write_some(const char* data, std::size_t size, std::size_t& sent) {
    while (sent < size) {
      // MSG_NOSIGNAL turns a write to a closed link into an error instead of a SIGPIPE that would
      // end the process. MSG_DONTWAIT keeps a slow pupil from blocking the sending thread.
      const ssize_t r = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r > 0) {
        sent += static_cast<std::size_t>(r);
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // A full socket is no failure: the caller sees sent below size and keeps the remainder.
        return true;
      } else {
        return false;
      }
    }
    return true;
  }

  // write_lock is held.
  void watch_out(bool on) {
    if (watching_out == on) return;
    watching_out = on;
    epoll_event e{};
    // EPOLL_CTL_MOD replaces the whole registration, so the read events and the pointer have to be
    // given again along with the change.
    e.events = EPOLLIN | EPOLLRDHUP | (on ? EPOLLOUT : 0u);
    e.data.ptr = this;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &e);
  }

  // Ends the link; the loop then closes the descriptor.
  void shut() {
    std::lock_guard<std::mutex> lock(write_lock);
    if (!closed) ::shutdown(fd, SHUT_RDWR);
  }
};

classroom_server::classroom_server(classroom_settings settings) : settings_(std::move(settings)) {}

classroom_server::~classroom_server() { stop(); }

// Opens the listening socket, registers it and the wake descriptor with epoll, and starts the loop
// and script threads last, when all they use is in place. False when already running or when a
// step fails, with the descriptors closed again. The host must be a numeric IPv4 address, as
// inet_pton resolves no names.
bool classroom_server::start(const std::string& host, int port) {
  if (running_) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // A whole school may connect at once.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 1024) != 0) {
    ::close(fd);
    return false;
  }
  // Reads the address back, since port 0 lets the system choose one; port_ then holds the real
  // number.
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event listen_event{};
  listen_event.events = EPOLLIN;
  // The addresses of the two members serve as tags. The loop compares them with the event's
  // pointer to tell these descriptors from connections, whose events carry the connection's own
  // address.
  listen_event.data.ptr = &listen_fd_;
  epoll_event wake_event{};
  wake_event.events = EPOLLIN;
  wake_event.data.ptr = &wake_fd_;
  if (epoll_fd_ < 0 || wake_fd_ < 0 || ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &listen_event) != 0 ||
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake_event) != 0) {
    ::close(fd);
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    epoll_fd_ = wake_fd_ = -1;
    return false;
  }
  port_ = ntohs(a.sin_port);
  listen_fd_ = fd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
  }
  running_ = true;
  loop_thread_ = std::thread(&classroom_server::loop, this);
  script_thread_ = std::thread(&classroom_server::script_loop, this);
  return true;
}

// Ends both threads and then closes the descriptors, in that order, because the threads use them
// until they are joined. Does nothing when not running. It must not be called from an observer
// that runs on the loop or script thread: a thread cannot join itself.
void classroom_server::stop() {
  if (!running_) return;
  running_ = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so that the script thread cannot miss it between its test and its wait.
    // Steps not yet run are discarded.
    stopping_ = true;
    script_.clear();
  }
  script_wake_.notify_all();
  wake();
  loop_thread_.join();
  script_thread_.join();
  ::close(listen_fd_);
  ::close(epoll_fd_);
  ::close(wake_fd_);
  listen_fd_ = epoll_fd_ = wake_fd_ = -1;
}

// Adds 1 to the eventfd's counter, which makes it readable and ends the loop's wait. Several wakes
// before the loop reads merge into one. eventfd accepts only 8-byte writes, hence the 64-bit
// value.
void classroom_server::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t r = ::write(wake_fd_, &one, sizeof(one));
}

void classroom_server::loop() {
  // Named so that a benchmark in the same process can tell its CPU from the client's.
  ::pthread_setname_np(::pthread_self(), "sim-classroom");
  std::vector<epoll_event> ready(256);
  std::vector<char> chunk(k_read_chunk);
  // Each round looks at stopping_ and the freeze deadline first. Whoever changes either must call
  // wake(), since epoll_wait below has no timeout.
  for (;;) {
    std::chrono::steady_clock::time_point frozen_until;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
      frozen_until = frozen_until_;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < frozen_until) {
      // A frozen server reads nothing: what the pupils send waits in their
      // sockets. New connections are still taken.
      pollfd p[2] = {{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      // Rounded up, so that a remainder under a millisecond does not become a timeout of 0 and a
      // busy spin. The wait is capped at 1000 ms, after which the deadline is read again.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(frozen_until - now);
      if (::poll(p, 2, static_cast<int>(std::min<long long>(left.count(), 1000))) > 0) {
        std::uint64_t n;
        if (p[0].revents != 0) [[maybe_unused]] const ssize_t r = ::read(wake_fd_, &n, sizeof(n));
        if (p[1].revents != 0) accept_all();
      }
      continue;
    }
    const int n = ::epoll_wait(epoll_fd_, ready.data(), static_cast<int>(ready.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      void* const tag = ready[static_cast<std::size_t>(i)].data.ptr;
      if (tag == &wake_fd_) {
        std::uint64_t count;
        [[maybe_unused]] const ssize_t r = ::read(wake_fd_, &count, sizeof(count));
        continue;
      }
      if (tag == &listen_fd_) {
        accept_all();
        continue;
      }
      // The bare pointer is good here because connections are closed on this thread alone and each
      // one appears at most once in a batch of events.
      auto* c = static_cast<connection*>(tag);
      const std::uint32_t events = ready[static_cast<std::size_t>(i)].events;
      // Writing comes first: read_from may close and free the connection, while flush at worst
      // shuts the socket down and leaves the object in place.
      if (events & EPOLLOUT) c->flush();
      if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) read_from(*c, chunk);
    }
  }

  // Stopping: what each pupil has still to get goes out (for a second at
  // most, all told), then every connection closes.
  std::list<std::shared_ptr<connection>> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy of the list, because close_connection removes entries from connections_; the copied
    // pointers also keep each connection alive meanwhile.
    all = connections_;
  }
  // One deadline shared by all pupils. If the first uses 700 ms, the rest have 300 ms between
  // them, so a stuck pupil cannot hold up stop() for longer than that second.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (auto& c : all) {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(c->write_lock);
        if (c->unsent.empty() || c->closed) break;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{c->fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      c->flush();
    }
  }
  for (auto& c : all) close_connection(*c);
}

// Accepts until the queue is empty, which accept4 reports as an error on this non-blocking socket.
// Runs on the loop thread, during a freeze as well.
void classroom_server::accept_all() {
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // An interrupted call or a client that gave up while queued concerns one attempt only, so
      // the next is tried at once.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: the waiting connections stay queued a while.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    auto c = std::make_shared<connection>();
    c->fd = fd;
    c->epoll_fd = epoll_fd_;
    c->self = c;
    char ip[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
    c->peer = std::string(ip) + ":" + std::to_string(ntohs(from.sin_port));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The list takes ownership before epoll gets the bare pointer; without it the connection
      // would be destroyed at the end of this iteration while events still pointed to it.
      connections_.push_back(c);
    }
    epoll_event e{};
    e.events = EPOLLIN | EPOLLRDHUP;
    e.data.ptr = c.get();
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &e) != 0) {
      close_connection(*c);
      continue;
    }
    event("connection from " + c->peer);
  }
}

// Takes one read per event, so a pupil who sends much cannot starve the others; level-triggered
// epoll reports the rest again. Complete frames are handled at once and an incomplete tail is kept
// in c.in for the next read.
void classroom_server::read_from(connection& c, std::vector<char>& chunk) {
  bool ended = false;
  ssize_t r;
  do {
    r = ::recv(c.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ended = true;
  if (r > 0) {
    const auto got = static_cast<std::size_t>(r);
    if (c.in.empty()) {
      // Most reads hold whole frames: taken straight from the read's buffer.
      std::size_t used = 0;
      take_frames(c, chunk.data(), got, used);
      c.in.assign(chunk.data() + used, got - used);
    } else {
      c.in.append(chunk.data(), got);
      std::size_t used = 0;
      // Bytes of an earlier read wait here, so the new ones are joined to them first. With 10
      // bytes kept, 50 read and 45 used, 15 remain for the next round.
      take_frames(c, c.in.data(), c.in.size(), used);
      c.in.erase(0, used);
    }
  }
  // Must stay last: closing may free the connection, so c cannot be touched afterwards.
  if (ended) close_connection(c);
}

// Handles every whole frame in the buffer and reports through used how many bytes they took; the
// caller keeps what follows. It stops at the first header or body that is not complete yet.
void classroom_server::take_frames(connection& c, const char* data, std::size_t size, std::size_t& used) {
  const std::shared_ptr<connection> self = c.self.lock();
  while (size - used >= k_frame_header_size) {
    const frame_header header = decode_frame_header(reinterpret_cast<const unsigned char*>(data + used));
    // The lengths are subtracted rather than added: the loop condition has shown that the header
    // fits, so this cannot wrap, while adding a large body length might.
    if (size - used - k_frame_header_size < header.body_length) break;
    const char* body = data + used + k_frame_header_size;
    // Advanced before parsing, so a frame that cannot be decoded or whose handling throws is
    // skipped and the next header is read from the right place.
    used += k_frame_header_size + header.body_length;
    MSGProtocol envelope;
    if (!envelope.ParseFromArray(body, static_cast<int>(header.body_length))) {
      event("undecodable frame of type " + std::to_string(header.type) + " from " + c.peer);
      continue;
    }
    try {
      handle(self, header.type, envelope);
    } catch (const std::exception& e) {
      event(std::string("frame dropped: ") + e.what());
    }
  }
}

// Closes the descriptor and takes the connection off the list, on the loop thread. A second call
// returns at the closed test. Threads that still hold the pointer are unharmed: their sends find
// closed set and return false.
void classroom_server::close_connection(connection& c) {
  bool had_login = false;
  std::int64_t uid = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared first, so that targets() stops choosing this connection and tell() below reports the
    // pupil as in class only if another connection of the same uid still is.
    c.logged_in = false;
    had_login = c.had_login;
    uid = c.uid;
  }
  {
    std::lock_guard<std::mutex> lock(c.write_lock);
    if (c.closed) return;
    // Set under write_lock together with the close: the system may reuse the number at once, and a
    // sender without this mark could write into someone else's socket.
    c.closed = true;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
  }
  event("connection closed " + c.peer);
  if (had_login) tell(pupil_change::kind::closed, uid);
  c.done = true;
  std::lock_guard<std::mutex> lock(mutex_);
  connections_.remove_if([&](const std::shared_ptr<connection>& k) { return k.get() == &c; });
}

// Finds or creates the pupil's entry, so any uid a frame names gets a record. The caller holds
// mutex_ and must not use the reference after releasing it.
pupil_record& classroom_server::record(std::int64_t uid) {
  pupil_record& r = pupils_[uid].record;
  r.uid = uid;
  return r;
}

// The points are kept apart from the record, in a container that can drop its oldest, and are
// joined to it only in this copy. Its cost grows with the number of points, and callers hold
// mutex_ throughout.
pupil_record classroom_server::copy_of(const pupil_entry& e) const {
  pupil_record r = e.record;
  r.pen_points.assign(e.points.begin(), e.points.end());
  return r;
}

// Only a pupil in class writes, and only under the id they logged in with:
// anything else would let one connection draw on another pupil's page.
void classroom_server::take_pen(connection& c, const pen_point& p) {
  // The message and the observer are only prepared under the lock and used after it. event() takes
  // the same non-recursive mutex, and an observer may call back into the server.
  std::string refusal;
  std::function<void(const pen_point&)> observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!c.logged_in) {
      ++refused_pen_.not_in_class;
      if (!c.told_not_in_class) {
        c.told_not_in_class = true;
        refusal = "pen frame of uid " + std::to_string(p.uid) + " dropped: " + c.peer + " is not in class";
      }
    } else if (p.uid != c.uid) {
      ++refused_pen_.other_id;
      if (!c.told_other_id) {
        c.told_other_id = true;
        refusal = "pen frame of uid " + std::to_string(p.uid) + " dropped: " + c.peer + " logged in as uid " +
                  std::to_string(c.uid);
      }
    } else {
      pupil_entry& e = pupils_[p.uid];
      e.record.uid = p.uid;
      e.points.push_back(p);
      // Keeps the newest points. With a limit of 3, the fourth point pushes out the first: 3
      // remain, the drop count becomes 1 and points() numbers them 2 to 4.
      if (e.points.size() > settings_.max_pen_points) {
        e.points.pop_front();
        ++e.record.pen_points_dropped;
      }
      observer = pen_observer_;
    }
  }
  if (!refusal.empty()) event(refusal + " (further ones are only counted in status)");
  if (observer) observer(p);
}

// Acts on one decoded frame, on the loop thread. Records change under mutex_, while events,
// observers and ordinary sends come after it is released. Apart from pen frames, requests are
// booked under the uid the frame states, not the one the connection logged in with.
void classroom_server::handle(const std::shared_ptr<connection>& self, unsigned type,
                              const MSGProtocol& envelope) {
  connection& c = *self;
  switch (type) {
    case 0: {  // LOGIN
      const MSGLOGIN& m = envelope.login();
      // The pupil joins the class and gets the answer under the write lock, so
      // that no push, gather or end of class (nor a drop) overtakes the answer.
      std::unique_lock<std::mutex> writing(c.write_lock);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        pupil_record& r = record(m.uid());
        ++r.logins;
        r.user_name = m.username();
        r.password = m.password();
        r.class_id = m.clsid();
        r.room_id = m.roomid();
        c.uid = m.uid();
        c.class_id = m.clsid();
        c.room_id = m.roomid();
        // An unset code compares unequal to 0, so without an answer the pupil is not in class,
        // just as after a refusal. A new login on the same connection replaces its ids.
        c.logged_in = settings_.login_response_code == 0;
        c.had_login = true;
      }
      std::ostringstream line;
      line << "login uid " << m.uid() << " user " << m.username() << " class " << m.clsid()
           << " room " << m.roomid() << " answer "
           << (settings_.login_response_code ? std::to_string(*settings_.login_response_code)
                                             : std::string("none"));
      if (settings_.login_response_code) {
        MSGProtocol answer;
        MSGResponse* r = answer.mutable_response();
        r->set_code(*settings_.login_response_code);
        r->set_msgtype(0);
        r->set_msg(*settings_.login_response_code == 0 ? "ok" : "refused");
        c.send_locked(7, answer);
      }
      // A pupil who comes in while a question is open gets it, as the
      // others did, right after the login's answer.
      std::optional<last_question> late;
      if (settings_.login_response_code == 0 && settings_.push_to_late_joiners) {
        std::lock_guard<std::mutex> lock(mutex_);
        late = question_for_late_joiner(m.uid());
      }
      bool late_sent = false;
      if (late) {
        MSGProtocol push;
        fill_question(push, m.uid(), m.clsid(), m.roomid(), late->id,
                      question_document(late->id, late->html, late->push_time_ms));
        late_sent = c.send_locked(4, push);
        if (late_sent) {
          std::lock_guard<std::mutex> lock(mutex_);
          // Noted only when the push was accepted, so that a failed send leaves the question to be
          // offered at the next login.
          pupils_[m.uid()].open = *late;
        }
      }
      // Released before the observers run: one that sends to this pupil from here would otherwise
      // wait for a lock its own thread holds.
      writing.unlock();
      event(line.str());
      tell(pupil_change::kind::login, m.uid());
      if (late_sent) {
        event("question " + std::to_string(late->id) + " pushed to uid " + std::to_string(m.uid()) +
              ", who came in while it was open");
        tell(pupil_change::kind::question, m.uid(), late->id);
      }
      // Scheduled last, so the script's first step cannot come ahead of the login's answer or a
      // late question.
      if (settings_.login_response_code == 0 && !settings_.on_login.empty()) schedule_script(self);
      break;
    }
    case 1: {  // BYE
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++record(envelope.bye().uid()).byes;
        // Leaves the class but not the link: the socket stays open until the pupil or a drop ends
        // it, and pen frames arriving meanwhile are refused.
        c.logged_in = false;
      }
      event("bye uid " + std::to_string(envelope.bye().uid()));
      tell(pupil_change::kind::bye, envelope.bye().uid());
      break;
    }
    case 2: {  // PING
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++record(envelope.ping().uid()).pings;
      }
      // Answered whether or not the pupil is in class. The message type 2 in the answer tells it
      // apart from a login's answer, which carries 0 in the same kind of frame.
      MSGProtocol answer;
      answer.mutable_response()->set_code(0);
      answer.mutable_response()->set_msgtype(2);
      c.send(7, answer);
      break;
    }
    case 3: {  // PEN
      const MSGPen& m = envelope.pen();
      pen_point p;
      p.uid = m.sid();
      p.class_id = m.clsid();
      p.room_id = m.roomid();
      p.line = m.pen().line();
      p.x = m.pen().x();
      p.y = m.pen().y();
      p.page = m.pen().page();
      take_pen(c, p);
      break;
    }
    case 8: {  // QUESTIONEND
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++record(envelope.questionend().uid()).question_ends;
        pupil_entry& e = pupils_[envelope.questionend().uid()];
        // Marks the pupil's open question as finished, so a later login does not bring it back.
        // With question 3 open, settled_seq becomes 3 and only a question numbered 4 or more is
        // offered; max keeps the mark from going back.
        if (e.open) e.settled_seq = std::max(e.settled_seq, e.open->seq);
      }
      event("question end uid " + std::to_string(envelope.questionend().uid()));
      tell(pupil_change::kind::question_end, envelope.questionend().uid());
      break;
    }
    case 10: {  // CLEAR_PEN_PATH
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++record(envelope.clearpath().uid()).clears;
      }
      event("clear uid " + std::to_string(envelope.clearpath().uid()));
      tell(pupil_change::kind::clear, envelope.clearpath().uid());
      break;
    }
    default:
      event("ignored frame of type " + std::to_string(type) + " from " + c.peer);
      break;
  }
}

std::vector<std::shared_ptr<classroom_server::connection>> classroom_server::targets(
    const audience& to) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<connection>> out;
  for (const auto& c : connections_) {
    // An empty audience lets every pupil in class through; each field that is set narrows the
    // choice. The result holds shared pointers, so a connection closed meanwhile still exists when
    // the caller sends to it.
    if (c->logged_in && (!to.only || c == to.only) && (!to.uid || c->uid == *to.uid)) out.push_back(c);
  }
  return out;
}

// Reports one change to the pupil observer, on the thread that caused it. The name and in_class
// are looked up under mutex_ and the observer is called after its release, so callers must not
// hold that mutex.
void classroom_server::tell(pupil_change::kind what, std::int64_t uid, std::int32_t question_id) {
  pupil_change change;
  change.what = what;
  change.uid = uid;
  change.question_id = question_id;
  std::function<void(const pupil_change&)> observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pupil_observer_) return;
    observer = pupil_observer_;
    if (auto it = pupils_.find(uid); it != pupils_.end()) change.user_name = it->second.record.user_name;
    change.in_class = std::any_of(connections_.begin(), connections_.end(), [&](const auto& c) {
      return c->logged_in && c->uid == uid && !c->done.load();
    });
  }
  observer(change);
}

// Chooses between the pupil's own open question and the class's by the higher sequence number, and
// returns nothing if the pupil is already past it. With own 2, class 5 and settled 2 the answer is
// 5; with settled 5 there is none. The caller holds mutex_.
std::optional<classroom_server::last_question> classroom_server::question_for_late_joiner(std::int64_t uid) {
  const pupil_entry& e = pupils_[uid];
  const last_question* newest = e.open ? &*e.open : nullptr;
  if (class_question_ && (newest == nullptr || class_question_->seq > newest->seq)) newest = &*class_question_;
  if (newest == nullptr || newest->seq <= e.settled_seq) return std::nullopt;
  return *newest;
}

int classroom_server::send_question(const audience& to, bool repush, std::int32_t question_id,
                                    const std::string& html, std::int64_t seconds_ago) {
  const bool whole_class = !to.only && !to.uid;
  last_question q;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (repush) {
      if (!last_question_) return 0;
      // A repush keeps the id, text, push time and sequence number of the last question, even if
      // that one went to a single pupil.
      q = *last_question_;
    } else {
      // seconds_ago backdates the push: at 1,000,000 ms, a value of 30 gives a push time of
      // 970,000. The rising sequence number is what orders questions, as ids may repeat.
      q = {question_id, html, now_ms() - seconds_ago * 1000, ++question_seq_};
      last_question_ = q;
    }
    // Only a question for the whole class is kept for late joiners; one sent to a single pupil
    // does not reach others who log in.
    if (whole_class) class_question_ = q;
  }
  // The text is the same for all, so it is built once; the envelope is filled for each pupil with
  // their own ids.
  const std::string doc = question_document(q.id, q.html, q.push_time_ms);
  int reached = 0;
  for (const auto& c : targets(to)) {
    std::int64_t uid = 0;
    MSGProtocol env;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      uid = c->uid;
      fill_question(env, c->uid, c->class_id, c->room_id, q.id, doc);
    }
    // Sent with mutex_ released, because send takes the write lock and the order of locks forbids
    // that under mutex_. A failed send leaves the pupil's open question as it was and is not
    // counted.
    if (c->send(4, env)) {
      ++reached;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        pupils_[uid].open = q;
      }
      tell(repush ? pupil_change::kind::repush : pupil_change::kind::question, uid, q.id);
    }
  }
  return reached;
}

// Sends the two messages without content of their own: 9 gathers, and any other type is filled in
// as an end of class. Returns how many pupils' connections accepted it.
int classroom_server::send_empty(const audience& to, unsigned type) {
  if (!to.only && !to.uid) {
    // Gathered or ended for the whole class: no one who comes later gets the question.
    std::lock_guard<std::mutex> lock(mutex_);
    class_question_.reset();
  }
  int reached = 0;
  for (const auto& c : targets(to)) {
    std::int64_t uid = 0;
    MSGProtocol env;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      uid = c->uid;
      if (type == 9) {
        MSGGatherAnswer* m = env.mutable_gatheranswer();
        m->set_msgtype(9);
        m->set_uid(c->uid);
        m->set_clsid(c->class_id);
        m->set_roomid(c->room_id);
      } else {
        MSGEndClass* m = env.mutable_end_class();
        m->set_msgtype(12);
        m->set_roomid(c->room_id);
        m->set_clsid(c->class_id);
      }
    }
    if (c->send(type, env)) {
      ++reached;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Settles everything pushed so far, not just the pupil's open question: with 5 questions
        // pushed the mark is 5, and only a sixth can be offered at the next login.
        pupils_[uid].settled_seq = question_seq_;
      }
      tell(type == 9 ? pupil_change::kind::gather : pupil_change::kind::end, uid);
    }
  }
  return reached;
}

int classroom_server::push_question(std::int32_t question_id, const std::string& html,
                                    std::int64_t seconds_ago) {
  return send_question({}, false, question_id, html, seconds_ago);
}
int classroom_server::repush_question() { return send_question({}, true, 0, ""); }
int classroom_server::gather_answers() { return send_empty({}, 9); }
int classroom_server::end_class() { return send_empty({}, 12); }

// Replaces any earlier deadline instead of adding to it, so a shorter freeze shortens the wait and
// 0 ends it. Sends made directly by other threads still go out meanwhile.
void classroom_server::freeze(std::chrono::milliseconds how_long) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    frozen_until_ = std::chrono::steady_clock::now() + how_long;
  }
  if (running_) wake();
}

// The connections are collected under mutex_ and shut after its release, as shut() takes
// write_lock. The count is of links told to end; the loop closes them later, and while frozen only
// after the thaw.
int classroom_server::drop_connections() {
  std::vector<std::shared_ptr<connection>> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& c : connections_) {
      if (!c->done.load()) all.push_back(c);
    }
  }
  for (auto& c : all) c->shut();
  return static_cast<int>(all.size());
}

std::string classroom_server::execute(const std::string& line) { return run_command(line, {}); }

// Runs one command line for an audience: everyone from execute(), one connection from the login
// script, one uid after "to". Errors come back as text starting with "error:". The commands
// freeze, status, points and help take no notice of the audience.
std::string classroom_server::run_command(const std::string& line, const audience& to) {
  const std::string text = trim(line);
  std::istringstream in(text);
  std::string word;
  in >> word;
  // Accepted only without an audience, so it cannot nest. From a login script, "to" falls through
  // to the unknown-command reply.
  if (word == "to" && !to.only && !to.uid) {
    std::string uid_text;
    in >> uid_text;
    char* end = nullptr;
    errno = 0;
    const long long uid = std::strtoll(uid_text.c_str(), &end, 10);
    // The end pointer rejects trailing characters as in "12x", and ERANGE rejects numbers too
    // large for the type. errno is cleared beforehand since strtoll leaves it alone on success.
    if (uid_text.empty() || *end != '\0' || errno == ERANGE) {
      return "error: to needs a pupil's uid: to <uid> <command>";
    }
    std::string rest;
    std::getline(in, rest);
    std::istringstream command(rest);
    std::string what;
    command >> what;
    if (what != "push" && what != "repush" && what != "gather" && what != "end" && what != "drop") {
      return "error: to <uid> takes push, repush, gather, end or drop";
    }
    bool present;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      present = std::any_of(connections_.begin(), connections_.end(), [&](const auto& c) {
        // A drop is allowed for a pupil who has said bye or was refused, as their link may still
        // be open. The other commands need one in class.
        return c->uid == uid && c->had_login && !c->done.load() && (c->logged_in || what == "drop");
      });
    }
    if (!present) return "error: pupil " + uid_text + " is not in class";
    return run_command(rest, {nullptr, uid});
  }
  auto reached = [](const char* what, int n) {
    return std::string(what) + " sent to " + std::to_string(n) + " pupil" + (n == 1 ? "" : "s");
  };
  if (word == "push") {
    std::string id_text;
    in >> id_text;
    char* end = nullptr;
    errno = 0;
    const long id = std::strtol(id_text.c_str(), &end, 10);
    if (id_text.empty() || *end != '\0' || errno == ERANGE || id < INT32_MIN || id > INT32_MAX) {
      return "error: push needs a question id (a 32-bit integer): push <questionId> [html]";
    }
    std::string html;
    std::getline(in, html);
    // The rest of the line keeps the blank after the id, hence the trim. "push 7" alone sends
    // "<p>Question 7</p>".
    html = trim(html);
    if (html.empty()) html = "<p>Question " + id_text + "</p>";
    return reached("question", send_question(to, false, static_cast<std::int32_t>(id), html));
  }
  if (word == "repush") {
    bool have;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      have = last_question_.has_value();
    }
    if (!have) return "error: no question has been pushed yet";
    return reached("question", send_question(to, true, 0, ""));
  }
  if (word == "gather") return reached("gather", send_empty(to, 9));
  if (word == "end") return reached("end of class", send_empty(to, 12));
  if (word == "freeze") {
    std::string seconds;
    in >> seconds;
    char* end = nullptr;
    const double s = std::strtod(seconds.c_str(), &end);
    // The negated comparison also refuses "nan", which is neither above nor below 0.
    if (seconds.empty() || *end != '\0' || !(s >= 0) || s > 3600) return "error: freeze takes seconds (0 to 3600)";
    // Fractions count down to the millisecond: 1.5 becomes 1500, and anything below 0.001 becomes
    // 0.
    freeze(std::chrono::milliseconds(static_cast<long long>(s * 1000)));
    return "frozen for " + seconds + " s";
  }
  if (word == "drop") {
    if (to.only) {
      to.only->shut();
      return "dropped 1 connection";
    }
    if (to.uid) {
      std::vector<std::shared_ptr<connection>> mine;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& c : connections_) {
          if (c->uid == *to.uid && c->had_login && !c->done.load()) mine.push_back(c);
        }
      }
      for (auto& c : mine) c->shut();
      return "dropped " + std::to_string(mine.size()) + " connection(s)";
    }
    return "dropped " + std::to_string(drop_connections()) + " connection(s)";
  }
  if (word == "status") return status();
  if (word == "points") return points();
  if (word == "help" || word.empty()) return k_help;
  return "error: unknown command \"" + word + "\" (try help)";
}

// One snapshot under a single lock, so the connections and the pupils' counts belong to the same
// moment. The number of pen points is of those still kept; dropped ones are listed separately.
std::string classroom_server::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::ostringstream out;
  int open = 0;
  for (const auto& c : connections_) {
    if (c->done.load()) continue;
    ++open;
    out << "connection " << c->peer << (c->logged_in ? " in class uid " + std::to_string(c->uid) : " not in class")
        << "\n";
  }
  out << open << " connection(s), " << pupils_.size() << " pupil(s), pen frames refused: "
      << refused_pen_.not_in_class << " not in class, " << refused_pen_.other_id << " under another id";
  for (const auto& [uid, e] : pupils_) {
    const pupil_record& r = e.record;
    out << "\npupil " << uid << ": logins " << r.logins << ", pings " << r.pings << ", pen points "
        << e.points.size() << ", question ends " << r.question_ends << ", clears " << r.clears
        << ", byes " << r.byes << ", oldest pen points dropped " << r.pen_points_dropped;
  }
  return out.str();
}

std::string classroom_server::points() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::ostringstream out;
  std::size_t total = 0;
  for (const auto& [uid, e] : pupils_) {
    // Numbered in arrival order, the dropped ones counted.
    std::uint64_t n = e.record.pen_points_dropped;
    for (const pen_point& p : e.points) {
      out << "pupil " << uid << " point " << ++n << ": line " << p.line << " x " << p.x << " y " << p.y
          << " page " << p.page << "\n";
    }
    // Adds the points kept, so the total can be lower than the last number printed: after 2 drops,
    // 3 points are numbered 3 to 5 and the total is 3.
    total += e.points.size();
  }
  out << total << " pen point(s)";
  return out.str();
}

void classroom_server::schedule_script(const std::shared_ptr<connection>& c) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto due = std::chrono::steady_clock::now();
    for (const auto& step : settings_.on_login) {
      // Delays add up, each counted from the step before: steps of 100 and 200 ms fall due 100 and
      // 300 ms after the login. Each accepted login schedules the whole list again.
      due += std::chrono::milliseconds(step.after_ms);
      script_.push_back({due, c, step.command});
    }
  }
  script_wake_.notify_all();
}

// Runs the login scripts' steps one at a time in order of their due times. mutex_ is held except
// while waiting or running a command, and after every wait the loop starts over, since the server
// may be stopping or an earlier step may have come in.
void classroom_server::script_loop() {
  ::pthread_setname_np(::pthread_self(), "sim-script");
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (script_.empty()) {
      script_wake_.wait(lock);
      continue;
    }
    // Of steps due at the same time min_element picks the first, so steps with no delay run in the
    // order they were listed.
    auto next = std::min_element(script_.begin(), script_.end(),
                                 [](const scheduled& a, const scheduled& b) { return a.due < b.due; });
    if (next->due > std::chrono::steady_clock::now()) {
      script_wake_.wait_until(lock, next->due);
      continue;
    }
    // Copied and erased before the unlock, because other threads may change the list while the
    // command runs and the iterator would no longer hold.
    scheduled step = *next;
    script_.erase(next);
    lock.unlock();
    // A script does not keep its pupil's connection alive: if it is gone, the step is dropped
    // without an event.
    if (auto target = step.target.lock()) {
      const std::string reply = run_command(step.command, {target, std::nullopt});
      event("script: " + step.command + ": " + reply);
    }
    lock.lock();
  }
}

// Runs the observer on the calling thread, outside mutex_, so callers must not hold that lock. The
// loop and script threads both come here, so an observer has to cope with two calls at once.
void classroom_server::event(const std::string& text) {
  std::function<void(const std::string&)> observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    observer = event_observer_;
  }
  if (observer) observer(text);
}

std::vector<pupil_record> classroom_server::pupils() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<pupil_record> out;
  for (const auto& [uid, e] : pupils_) out.push_back(copy_of(e));
  return out;
}

std::optional<pupil_record> classroom_server::pupil(std::int64_t uid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = pupils_.find(uid);
  if (it == pupils_.end()) return std::nullopt;
  return copy_of(it->second);
}

// Reads the size without copying any points, unlike pupil(). Dropped points are not counted, and
// an unknown uid gives 0 without creating an entry.
std::size_t classroom_server::pen_point_count(std::int64_t uid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = pupils_.find(uid);
  return it == pupils_.end() ? 0 : it->second.points.size();
}

classroom_server::refused_pen_frames classroom_server::refused_pen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return refused_pen_;
}

int classroom_server::connection_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(std::count_if(connections_.begin(), connections_.end(),
                                        [](const auto& c) { return !c->done.load(); }));
}

int classroom_server::logged_in_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(std::count_if(connections_.begin(), connections_.end(),
                                        [](const auto& c) { return c->logged_in && !c->done.load(); }));
}

// Replaces the observer; an empty function turns it off. take_pen calls its own copy after
// releasing the lock, so the old one may still be running when this returns, and what it refers to
// must live that long.
void classroom_server::set_pen_observer(std::function<void(const pen_point&)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  pen_observer_ = std::move(observer);
}

void classroom_server::set_event_observer(std::function<void(const std::string&)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  event_observer_ = std::move(observer);
}

void classroom_server::set_pupil_observer(std::function<void(const pupil_change&)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  pupil_observer_ = std::move(observer);
}

}  // namespace classroom_sim
