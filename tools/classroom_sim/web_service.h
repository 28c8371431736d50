// The simulator's web service: the four client operations answered from a
// scenario, files served from a folder, and every request recorded.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/classroom_sim/scenario.h"

namespace httplib {
class Server;
}

namespace classroom_sim {

class classroom_server;
class teacher_feed;

// Why a request for the teacher's view is refused; empty when it may be
// answered. Without `allow_remote` only this machine is served, and only
// under a numeric or "localhost" Host (another name could be a page that
// points its own name at this machine); a command must come from the view's
// own origin, never from another site's page in the same browser.
std::string teacher_access_refusal(const std::string& remote_addr, const std::string& host_header,
                                   const std::string& origin_header, bool is_command, bool allow_remote);

// One request as it arrived: the exact body bytes and every header line.
struct recorded_request {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  std::string remote_addr;
  int remote_port = -1;

  // First value of a header, the name compared without case; empty if absent.
  std::string header(const std::string& name) const;
};

// Answers:
//   POST /account/login            {"phoneNo","password"} -> profile; 1 wrong password, 4 unknown phone
//   POST /lessons/getstunowlesson  {"phoneNo","password"} -> lesson array; 1 refused
//   POST /cluster/getServer        {"appKey","appSecret","roomId"} -> {"server"}; 2 bad key, 3 unknown room
//   POST /cluster/getVersion       {"phoneNo","password"} -> the version record; 1 refused
//   GET  /files/<name>             files of the scenario's folder
// and, once serve_teacher_view is called:
//   GET  /teacher                  the teacher's live view of the class
//   GET  /teacher/events[?batch=ms]  its server-sent events (see teacher_feed), written at
//                                  most every `batch` ms (default 50; 0: as they come)
//   POST /teacher/command          one control command as the body; the answer is its text
// Every answer is the envelope {"statusCode","msg","data"} in UTF-8, unless the
// scenario fixes a raw answer for the path. In the
// scenario's texts "{base}" becomes this server's "http://host:port" and
// "{md5:name}" the digest of a served file.
class web_service {
 public:
  explicit web_service(scenario s);
  ~web_service();  // stops
  web_service(const web_service&) = delete;
  web_service& operator=(const web_service&) = delete;

  // Serves the teacher's view of `classroom` from `feed`; both must outlive
  // this service. Before start. `allow_remote`: other machines may use it too.
  void serve_teacher_view(classroom_server& classroom, teacher_feed& feed, bool allow_remote = false);

  // Binds host:port (0: any free port) and serves on a thread of its own.
  // False when the address cannot be bound or it is already running.
  bool start(const std::string& host, int port);
  // Stops serving and joins the thread; idempotent.
  void stop();

  int port() const { return port_; }
  std::string base_url() const;

  // Copies of what has arrived so far, in order. Any thread.
  std::vector<recorded_request> requests() const;
  void clear_requests();

  // Swaps the answers while running. Any thread.
  void set_scenario(scenario s);

  // Called on a server thread after each request is recorded (for the console).
  void set_request_observer(std::function<void(const recorded_request&)> observer);

 private:
  struct reply;
  reply answer(const std::string& path, const std::string& body) const;
  std::string expand(const std::string& text, const scenario& s) const;

  mutable std::mutex mutex_;
  scenario scenario_;
  std::vector<recorded_request> requests_;
  std::function<void(const recorded_request&)> observer_;
  classroom_server* classroom_ = nullptr;
  teacher_feed* feed_ = nullptr;
  bool teacher_remote_ = false;
  class http_server;
  std::unique_ptr<http_server> server_;
  std::thread thread_;
  std::string host_;
  int port_ = 0;
};

}  // namespace classroom_sim
