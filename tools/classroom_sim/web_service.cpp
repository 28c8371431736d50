// The simulator's web service on cpp-httplib.
#include "tools/classroom_sim/web_service.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>

#include "common/file_md5.h"
#include "platform/code_page.h"
#include "tools/classroom_sim/classroom_server.h"
#include "tools/classroom_sim/teacher_feed.h"
#include "tools/classroom_sim/teacher_page.h"

namespace classroom_sim {

struct web_service::reply {
  int http_status = 200;
  std::string body;
};

namespace {

std::string write_json(const Json::Value& v) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, v);
}

std::string envelope(int status, const std::string& msg, const Json::Value* data = nullptr) {
  Json::Value v(Json::objectValue);
  v["statusCode"] = status;
  v["msg"] = msg;
  if (data != nullptr) v["data"] = *data;
  return write_json(v);
}

// A request body: a JSON object whose members are strings. Empty on anything else.
std::optional<Json::Value> read_body(const std::string& body) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  if (!reader->parse(body.data(), body.data() + body.size(), &root, nullptr) || !root.isObject()) {
    return std::nullopt;
  }
  for (const auto& name : root.getMemberNames()) {
    if (!root[name].isString()) return std::nullopt;
  }
  return root;
}

// "now", "now+600", "now-60": epoch seconds, so a demo's lessons are always current.
Json::Value resolve_time(const Json::Value& v) {
  if (!v.isString()) return v;
  std::string s = v.asString();
  if (s.rfind("now", 0) != 0) return v;
  long long offset = 0;
  if (s.size() > 3) {
    char* end = nullptr;
    offset = std::strtoll(s.c_str() + 3, &end, 10);
    if (end == nullptr || *end != '\0') return v;
  }
  return Json::Value(static_cast<Json::Int64>(std::time(nullptr) + offset));
}

bool safe_file_name(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return false;
  }
  std::stringstream parts(name);
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

std::string content_type_of(const std::string& name) {
  auto dot = name.find_last_of('.');
  std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "zip") return "application/zip";
  if (ext == "html") return "text/html; charset=utf-8";
  return "application/octet-stream";
}

bool is_teacher_path(const std::string& method, const std::string& path) {
  return (method == "GET" && (path == "/teacher" || path == "/teacher/events")) ||
         (method == "POST" && path == "/teacher/command");
}

// The largest request body taken. The client's bodies are a few hundred
// bytes, a teacher's command one line; a pushed question must fit a classroom
// frame (64 KB) anyway.
constexpr std::size_t k_max_request_body = 1u << 20;

// The connection a server thread is serving now, so that a handler can watch
// its socket (a view's browser gone) or have it closed after the answer.
thread_local int t_socket = -1;
thread_local bool t_close_after_answer = false;

// A connection's bytes with the library's read and write limits, read through
// a buffer: the request line and headers are read a byte at a time.
class socket_stream : public httplib::Stream {
 public:
  socket_stream(int fd, int read_ms, int write_ms) : fd_(fd), read_ms_(read_ms), write_ms_(write_ms) {}

  bool buffered() const { return at_ < end_; }
  bool is_readable() const override { return buffered() || ready(POLLIN, read_ms_); }
  bool is_writable() const override { return ready(POLLOUT, write_ms_); }

  ssize_t read(char* out, std::size_t n) override {
    if (!buffered()) {
      if (!ready(POLLIN, read_ms_)) return -1;
      const ssize_t r = receive(buffer_, sizeof(buffer_));
      if (r <= 0) return r;
      at_ = 0;
      end_ = static_cast<std::size_t>(r);
    }
    const std::size_t k = std::min(n, end_ - at_);
    std::copy(buffer_ + at_, buffer_ + at_ + k, out);
    at_ += k;
    return static_cast<ssize_t>(k);
  }

  ssize_t write(const char* data, std::size_t n) override {
    if (!ready(POLLOUT, write_ms_)) return -1;
    for (;;) {
      const ssize_t r = ::send(fd_, data, n, MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  int socket() const override { return fd_; }

 private:
  bool ready(short events, int ms) const {
    pollfd p{fd_, events, 0};
    for (;;) {
      const int r = ::poll(&p, 1, ms);
      if (r < 0 && errno == EINTR) continue;
      return r > 0;
    }
  }
  ssize_t receive(char* out, std::size_t n) const {
    for (;;) {
      const ssize_t r = ::recv(fd_, out, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  }
  void address(bool remote, std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t len = sizeof(a);
    const int r = remote ? ::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len)
                         : ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    char host[NI_MAXHOST] = "";
    char service[NI_MAXSERV] = "";
    if (r != 0 || ::getnameinfo(reinterpret_cast<sockaddr*>(&a), len, host, sizeof(host), service, sizeof(service),
                                NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
      return;
    }
    ip = host;
    port = std::atoi(service);
  }

  int fd_;
  int read_ms_;
  int write_ms_;
  char buffer_[4096];
  std::size_t at_ = 0;
  std::size_t end_ = 0;
};

// A browser that has closed its side of a connection (an event stream's view
// gone): its socket reads as ended. Nothing else is read from it.
bool peer_gone(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Refuses a request from its headers alone and has the connection closed after
// the answer, so that its body is never read into memory.
void refuse_unread(httplib::Response& res, int status, const std::string& why) {
  res.status = status;
  res.set_header("Connection", "close");
  res.set_content(why, "text/plain; charset=utf-8");
  t_close_after_answer = true;
}

// A request whose body is not taken: one without a length, or too long.
// Decided from the headers, before the library reads a body.
bool refuse_body(const httplib::Request& req, httplib::Response& res) {
  if (req.has_header("Transfer-Encoding")) {
    refuse_unread(res, 411, "a request body must come with its Content-Length");
    return true;
  }
  if (!req.has_header("Content-Length")) return false;
  const std::string length = req.get_header_value("Content-Length");
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(length.c_str(), &end, 10);
  if (length.empty() || *end != '\0' || length.find_first_not_of("0123456789") != std::string::npos) {
    refuse_unread(res, 400, "the request's Content-Length is not a number");
    return true;
  }
  if (errno == ERANGE || n > k_max_request_body) {
    refuse_unread(res, 413, "the request's body is too large: at most " + std::to_string(k_max_request_body) + " bytes");
    return true;
  }
  return false;
}

// Views open at once; each holds a server thread for as long as it is open.
constexpr std::size_t k_max_teacher_views = 16;
// A quiet stream still writes this often (a comment line), for proxies
// that end an idle connection.
constexpr auto k_heartbeat = std::chrono::seconds(15);
// How often an open view's socket is looked at for a browser gone.
constexpr auto k_gone_check = std::chrono::milliseconds(50);
// A view is written at most this often (unless it asks otherwise), each
// pupil's points since the last write as one event: a browser drawing a
// whole school handles some twenty events a second per pupil, not one per point.
constexpr auto k_default_batch = std::chrono::milliseconds(50);

}  // namespace

// The library's server, but each connection served by a loop of our own, so
// that handlers know its socket (see t_socket): TCP_NODELAY for the event
// streams, a closed view noticed at once, an oversized body never read.
class web_service::http_server : public httplib::Server {
 private:
  bool process_and_close_socket(int sock) override {
    t_socket = sock;
    const int on = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    socket_stream stream(sock, static_cast<int>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000),
                         static_cast<int>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000));
    bool ok = false;
    for (std::size_t left = keep_alive_max_count_; left > 0 && next_request(stream); --left) {
      bool closed = false;
      t_close_after_answer = false;
      ok = process_request(stream, left == 1, closed, nullptr);
      if (!ok || closed) break;
      if (t_close_after_answer) {
        linger(sock);
        break;
      }
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    t_socket = -1;
    return ok;
  }

  // Waits for the next request of a kept-alive connection, as long as the
  // server runs and the keep-alive time allows.
  bool next_request(const socket_stream& stream) const {
    if (stream.buffered()) return true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    while (svr_sock_ != INVALID_SOCKET && std::chrono::steady_clock::now() < until) {
      pollfd p{stream.socket(), POLLIN, 0};
      const int r = ::poll(&p, 1, 100);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
    return false;
  }

  // After a refusal: the answer is sent; what the client still sends is
  // read into a small buffer and let go for a moment, so that closing does
  // not reset the connection before the client has read the answer.
  static void linger(int sock) {
    ::shutdown(sock, SHUT_WR);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    char sink[16384];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{sock, POLLIN, 0};
      if (::poll(&p, 1, 100) < 0 && errno != EINTR) return;
      if (p.revents == 0) continue;
      const ssize_t r = ::recv(sock, sink, sizeof(sink), MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
  }
};

std::string teacher_access_refusal(const std::string& remote_addr, const std::string& host_header,
                                   const std::string& origin_header, bool is_command, bool allow_remote) {
  if (!allow_remote) {
    const bool loopback = remote_addr.rfind("127.", 0) == 0 || remote_addr == "::1" ||
                          remote_addr.rfind("::ffff:127.", 0) == 0;
    if (!loopback) return "the teacher's view is served to this machine only (see --remote-teacher)";
    std::string name = host_header;
    if (!name.empty() && name.front() == '[') {
      const auto close = name.find(']');
      name = close == std::string::npos ? std::string("?") : name.substr(1, close - 1);
    } else if (const auto colon = name.find(':'); colon != std::string::npos) {
      name = name.substr(0, colon);
    }
    unsigned char address[16];
    const bool numeric = ::inet_pton(AF_INET, name.c_str(), address) == 1 ||
                         ::inet_pton(AF_INET6, name.c_str(), address) == 1;
    if (!name.empty() && !numeric && strcasecmp(name.c_str(), "localhost") != 0) {
      return "the teacher's view answers under a numeric address or localhost only";
    }
  }
  if (is_command && !origin_header.empty() && origin_header != "http://" + host_header) {
    return "commands are taken from the teacher's view itself only";
  }
  return {};
}

std::string recorded_request::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return {};
}

web_service::web_service(scenario s) : scenario_(std::move(s)) {}

void web_service::serve_teacher_view(classroom_server& classroom, teacher_feed& feed, bool allow_remote) {
  classroom_ = &classroom;
  feed_ = &feed;
  teacher_remote_ = allow_remote;
}

web_service::~web_service() { stop(); }

std::string web_service::base_url() const { return "http://" + host_ + ":" + std::to_string(port_); }

std::vector<recorded_request> web_service::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void web_service::clear_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

void web_service::set_scenario(scenario s) {
  std::lock_guard<std::mutex> lock(mutex_);
  scenario_ = std::move(s);
}

void web_service::set_request_observer(std::function<void(const recorded_request&)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

std::string web_service::expand(const std::string& text, const scenario& s) const {
  std::string out = text;
  for (auto pos = out.find("{base}"); pos != std::string::npos; pos = out.find("{base}", pos)) {
    std::string base = base_url();
    out.replace(pos, 6, base);
    pos += base.size();
  }
  if (out.rfind("{md5:", 0) == 0 && out.back() == '}') {
    std::string name = out.substr(5, out.size() - 6);
    if (!s.files_folder.empty() && safe_file_name(name)) {
      return file_md5(code_page::to_utf16(s.files_folder + "/" + name, code_page::k_utf8));
    }
    return {};
  }
  return out;
}

web_service::reply web_service::answer(const std::string& path, const std::string& body) const {
  scenario s;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    s = scenario_;
  }
  auto expand_all = [&](auto&& self, const Json::Value& v) -> Json::Value {
    if (v.isString()) return Json::Value(expand(v.asString(), s));
    if (v.isArray()) {
      Json::Value out(Json::arrayValue);
      for (const auto& e : v) out.append(self(self, e));
      return out;
    }
    if (v.isObject()) {
      Json::Value out(Json::objectValue);
      for (const auto& name : v.getMemberNames()) out[name] = self(self, v[name]);
      return out;
    }
    return v;
  };

  if (auto raw = s.raw_answers.find(path); raw != s.raw_answers.end()) {
    return {raw->second.http_status, raw->second.body};
  }
  auto request = read_body(body);
  if (!request) return {400, envelope(400, "请求格式错误")};
  const Json::Value& r = *request;

  if (path == "/cluster/getServer") {
    if (r["appKey"].asString() != s.app_key || r["appSecret"].asString() != s.app_secret) {
      return {200, envelope(2, "appKey错误")};
    }
    std::string room = r["roomId"].asString();
    auto it = s.servers.find(room);
    std::string address = it != s.servers.end() ? it->second : s.default_server;
    if (room.empty() || address.empty()) return {200, envelope(3, "教室不存在")};
    Json::Value data(Json::objectValue);
    data["server"] = address;
    return {200, envelope(0, "", &data)};
  }

  const account* acc = s.find_account(r["phoneNo"].asString());
  bool password_ok = acc != nullptr && r["password"].asString() == acc->password_digest;
  if (path == "/account/login") {
    if (acc == nullptr) return {200, envelope(4, "用户不存在")};
    // A forced refusal answers whatever the password; a forced 0 only sets the message.
    if (acc->login_status && *acc->login_status != 0) return {200, envelope(*acc->login_status, acc->login_msg)};
    if (!password_ok) return {200, envelope(1, "密码错误")};
    Json::Value data = expand_all(expand_all, acc->profile);
    return {200, envelope(0, acc->login_status ? acc->login_msg : "", &data)};
  }
  if (!password_ok) return {200, envelope(1, "用户名或密码错误")};
  if (path == "/lessons/getstunowlesson") {
    const Json::Value& lessons = acc->lessons ? *acc->lessons : s.lessons;
    Json::Value data(Json::arrayValue);
    for (const auto& lesson : lessons) {
      Json::Value l = expand_all(expand_all, lesson);
      if (l.isObject()) {
        if (l.isMember("startTime")) l["startTime"] = resolve_time(l["startTime"]);
        if (l.isMember("endTime")) l["endTime"] = resolve_time(l["endTime"]);
      }
      data.append(l);
    }
    return {200, envelope(0, "", &data)};
  }
  // "/cluster/getVersion"
  Json::Value data = expand_all(expand_all, s.version);
  return {200, envelope(0, "", &data)};
}

bool web_service::start(const std::string& host, int port) {
  if (server_) return false;
  auto server = std::make_unique<http_server>();
  server->set_payload_max_length(k_max_request_body);
  // Record before answering, so a client that has its answer finds its request here.
  auto record = [this](const httplib::Request& req) {
    recorded_request rec;
    rec.method = req.method;
    rec.path = req.path;
    for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
    rec.body = req.body;
    rec.remote_addr = req.remote_addr;
    rec.remote_port = req.remote_port;
    std::function<void(const recorded_request&)> observer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(rec);
      observer = observer_;
    }
    if (observer) observer(rec);
  };
  for (const char* path : {"/account/login", "/lessons/getstunowlesson", "/cluster/getServer",
                           "/cluster/getVersion"}) {
    std::string p = path;
    server->Post(path, [this, record, p](const httplib::Request& req, httplib::Response& res) {
      record(req);
      reply r = answer(p, req.body);
      res.status = r.http_status;
      res.set_content(r.body, "application/json; charset=utf-8");
    });
  }
  server->Get("/files/(.+)", [this, record](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::string folder;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      folder = scenario_.files_folder;
    }
    std::string name = req.matches[1];
    std::ifstream in;
    if (!folder.empty() && safe_file_name(name)) in.open(folder + "/" + name, std::ios::binary);
    std::ostringstream bytes;
    if (!in || !(bytes << in.rdbuf())) {
      // An empty file reads as a failed copy; tell the two apart.
      if (in.is_open()) {
        res.status = 200;
        res.set_content("", content_type_of(name).c_str());
        return;
      }
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    res.status = 200;
    res.set_content(bytes.str(), content_type_of(name).c_str());
  });
  if (feed_ != nullptr) {
    auto refused = [this](const httplib::Request& req, httplib::Response& res, bool is_command) {
      const std::string why = teacher_access_refusal(req.remote_addr, req.get_header_value("Host"),
                                                     req.get_header_value("Origin"), is_command,
                                                     teacher_remote_);
      if (why.empty()) return false;
      res.status = 403;
      res.set_content(why, "text/plain; charset=utf-8");
      return true;
    };
    server->Get("/teacher", [refused](const httplib::Request& req, httplib::Response& res) {
      if (refused(req, res, false)) return;
      res.set_header("Cache-Control", "no-store");
      res.set_content(std::string(k_teacher_page), "text/html; charset=utf-8");
    });
    server->Get("/teacher/events", [this, refused](const httplib::Request& req, httplib::Response& res) {
      if (refused(req, res, false)) return;
      auto batch = k_default_batch;
      if (req.has_param("batch")) {
        const std::string text = req.get_param_value("batch");
        char* end = nullptr;
        const long ms = std::strtol(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || ms < 0 || ms > 1000) {
          res.status = 400;
          res.set_content("batch is the milliseconds between a view's writes, 0 to 1000", "text/plain; charset=utf-8");
          return;
        }
        batch = std::chrono::milliseconds(ms);
      }
      auto stream = feed_->open(k_max_teacher_views);
      if (!stream) {
        res.status = 503;
        res.set_content("too many teacher's views are open", "text/plain; charset=utf-8");
        return;
      }
      struct writer_state {
        std::chrono::steady_clock::time_point last_write = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point next_take{};
      };
      auto w = std::make_shared<writer_state>();
      res.set_header("Cache-Control", "no-store");
      const int sock = t_socket;
      res.set_chunked_content_provider(
          "text/event-stream",
          [stream, w, sock, batch](std::size_t, httplib::DataSink& sink) {
            // A browser that went away frees its view's place now, not at the next write.
            if (sock >= 0 && peer_gone(sock)) return false;
            auto now = std::chrono::steady_clock::now();
            if (now < w->next_take) {
              // Within the batch's time: each pupil's points gather into one
              // event meanwhile. The socket is watched for a browser gone.
              pollfd p{sock, POLLRDHUP, 0};
              const auto left = std::chrono::ceil<std::chrono::milliseconds>(w->next_take - now);
              ::poll(&p, sock >= 0 ? 1 : 0, static_cast<int>(std::min(left, k_gone_check).count()));
              return true;
            }
            std::string out;
            // False ends the response: the view was cut off for falling behind, or the feed ended.
            if (!stream->take(out, k_gone_check)) return false;
            now = std::chrono::steady_clock::now();
            if (out.empty()) {
              if (now - w->last_write < k_heartbeat) return true;
              out = ":\n\n";
            }
            w->last_write = now;
            w->next_take = now + batch;
            return sink.write(out.data(), out.size());
          },
          [stream](bool) { stream->close(); });
    });
    server->Post("/teacher/command", [this, refused](const httplib::Request& req, httplib::Response& res) {
      if (refused(req, res, true)) return;
      std::string line = req.body;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      std::string reply;
      if (line.find_first_of("\r\n") != std::string::npos) {
        reply = "error: one command a request, on one line";
      } else {
        reply = classroom_->execute(line);
      }
      res.status = reply.rfind("error: ", 0) == 0 ? 400 : 200;
      res.set_content(reply, "text/plain; charset=utf-8");
    });
    // Every open view holds a thread; the requests still need theirs.
    server->new_task_queue = [] { return new httplib::ThreadPool(k_max_teacher_views + 16); };
  }
  server->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) res.set_content(envelope(404, "not found"), "application/json; charset=utf-8");
  });
  // Unknown paths are recorded too: a test may want to see a wrong address.
  // A client that asks before sending its body gets the refusal instead.
  server->set_expect_100_continue_handler([record](const httplib::Request& req, httplib::Response& res) {
    if (!refuse_body(req, res)) return 100;
    record(req);
    return res.status;
  });
  server->set_pre_routing_handler([this, record](const httplib::Request& req, httplib::Response& res) {
    // Refused from the headers, before the library reads a body: the answer
    // goes out at once and memory holds nothing of it.
    if (refuse_body(req, res)) {
      record(req);
      return httplib::Server::HandlerResponse::Handled;
    }
    static const std::vector<std::string> known = {"/account/login", "/lessons/getstunowlesson",
                                                   "/cluster/getServer", "/cluster/getVersion"};
    bool is_known = (req.method == "POST" && std::find(known.begin(), known.end(), req.path) != known.end()) ||
                    (req.method == "GET" && req.path.rfind("/files/", 0) == 0 && req.path.size() > 7) ||
                    (feed_ != nullptr && is_teacher_path(req.method, req.path));
    if (!is_known) record(req);
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // The library's default also sets SO_REUSEPORT, which would let a second
  // simulator share the port silently; a busy port must be an error.
  server->set_socket_options([](int sock) {
    int on = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  });
  int bound = 0;
  if (port == 0) {
    bound = server->bind_to_any_port(host);
  } else {
    bound = server->bind_to_port(host, port) ? port : -1;
  }
  if (bound <= 0) return false;
  host_ = host;
  port_ = bound;
  server_ = std::move(server);
  // Named so that a benchmark in the same process tells its threads (and the
  // pool's, which take the name) from the client's.
  thread_ = std::thread([s = server_.get()] {
    ::pthread_setname_np(::pthread_self(), "sim-web");
    s->listen_after_bind();
  });
  // stop() is a no-op until the accept loop has begun: wait for it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void web_service::stop() {
  if (!server_) return;
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

}  // namespace classroom_sim
