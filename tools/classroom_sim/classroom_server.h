// The simulator's classroom server: answers classroom logins and pings, records
// what each pupil sends, and plays the teacher (push, re-push, gather, end)
// from a scenario script or from control commands while it runs.
#pragma once

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class MSGProtocol;

namespace classroom_sim {

// One step of the script run for each pupil after their login: a control
// command (see classroom_server::execute) sent to that pupil only.
struct script_step {
  int after_ms = 0;  // after the previous step, or after the login for the first
  std::string command;
};

// The scenario's "classroom" member:
//   {"loginResponse": 0,                 code of the answer to a login; null: never answer
//    "onLogin": [{"afterMs": 500, "do": "push 7 <p>1 + 1 = ?</p>"}, ...],
//    "maxPenPoints": 1440000,            pen points kept per pupil; beyond, the oldest go
//    "lateJoiners": true}                a pupil logging in gets the open question
struct classroom_settings {
  // As many as the client queues while its link is down: two hours at 200 a second.
  static constexpr std::size_t k_default_max_pen_points = 2 * 3600 * 200;

  std::optional<int> login_response_code = 0;
  std::vector<script_step> on_login;
  std::size_t max_pen_points = k_default_max_pen_points;  // at least 1
  // A pupil whose login is accepted while a question is open, and who has
  // not submitted it, gets it pushed after the login's answer. A scenario
  // has it unless it says "lateJoiners": false; a server made in code only
  // when asked, since a test of the client chooses what its server does.
  bool push_to_late_joiners = false;
};

// Empty result and `error` set on a member of the wrong shape. Null or a
// missing member gives the defaults (with late joiners pushed their question).
std::optional<classroom_settings> parse_classroom_settings(const Json::Value& classroom,
                                                           std::string* error);

struct pen_point {
  std::int64_t uid = 0;  // the message's sId
  std::int64_t class_id = 0;
  std::int64_t room_id = 0;
  std::int32_t line = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::string page;
};

// Everything one pupil (one uid) sent, over all connections.
struct pupil_record {
  std::int64_t uid = 0;
  std::string user_name;  // of the last login
  std::string password;   // the digest of the last login
  std::int64_t class_id = 0;
  std::int64_t room_id = 0;
  int logins = 0;
  int pings = 0;
  int question_ends = 0;
  int clears = 0;
  int byes = 0;
  std::vector<pen_point> pen_points;    // the newest, at most max_pen_points
  std::uint64_t pen_points_dropped = 0;  // the oldest, let go to keep within the bound
};

// A change in what a teacher sees of one pupil, told after it happened.
struct pupil_change {
  enum class kind {
    login,         // a login arrived (admitted or not: see in_class)
    bye,           // the pupil said goodbye
    closed,        // a connection of the pupil ended
    question,      // a question was pushed to the pupil
    repush,        // the last question was pushed to the pupil again
    question_end,  // the pupil finished the question
    clear,         // the pupil cleared their page
    gather,        // the teacher collected the pupil's answer
    end,           // the teacher ended the pupil's class
  };
  kind what = kind::login;
  std::int64_t uid = 0;
  std::string user_name;    // of the pupil's last login
  bool in_class = false;    // a connection of the pupil is logged in now
  std::int32_t question_id = 0;  // question and repush
};

// The question document pushed to the client: {"question": {"question":
// [{"question": html}]}, "pushTime": push_time_ms, "questionId": question_id}.
std::string question_document(std::int32_t question_id, const std::string& html,
                              std::int64_t push_time_ms);

class classroom_server {
 public:
  explicit classroom_server(classroom_settings settings = {});
  ~classroom_server();  // stops
  classroom_server(const classroom_server&) = delete;
  classroom_server& operator=(const classroom_server&) = delete;

  // Binds a dotted IPv4 host and port (0: any free port) and serves every
  // connection from one event loop on a thread of its own ("sim-classroom"),
  // with a second thread for the scripts' timers. False when it cannot bind
  // or is already running.
  bool start(const std::string& host, int port);
  // Closes every connection, stops the script and joins all threads; idempotent.
  void stop();
  int port() const { return port_; }

  // Teacher actions, sent to every pupil logged in now (a refused or
  // unanswered login, and a goodbye, leave a connection out). Each returns
  // the number of pupils reached. Any thread.
  // `seconds_ago` dates the push back (a question pushed before the pupil came).
  int push_question(std::int32_t question_id, const std::string& html, std::int64_t seconds_ago = 0);
  int repush_question();  // the last pushed question again, same document; 0 if none
  int gather_answers();
  int end_class();
  int drop_connections();  // closes every connection: each client sees its link lost
  // Reads nothing from any connection for this long (what pupils send waits
  // in their sockets; a frame being read is finished first). Any thread.
  void freeze(std::chrono::milliseconds how_long);

  // One control command line; returns the reply (one or more lines, no
  // trailing newline), starting with "error: " when the command is bad:
  //   push <questionId> [html...]   repush   gather   end   drop   freeze <seconds>   status
  //   points (every pen point so far, in arrival order)   help
  //   to <uid> <push|repush|gather|end|drop ...>   the same for one pupil
  // Any thread.
  std::string execute(const std::string& line);

  // Copies of what has arrived. Any thread.
  std::vector<pupil_record> pupils() const;
  std::optional<pupil_record> pupil(std::int64_t uid) const;
  std::size_t pen_point_count(std::int64_t uid) const;
  int connection_count() const;
  int logged_in_count() const;

  // Pen frames dropped because their connection was not in class, or because
  // they carried another pupil's id than the connection's login.
  struct refused_pen_frames {
    std::uint64_t not_in_class = 0;
    std::uint64_t other_id = 0;
  };
  refused_pen_frames refused_pen() const;

  // Called on the server's loop thread for every pen point, after it is recorded.
  void set_pen_observer(std::function<void(const pen_point&)> observer);
  // Called for every other event with a one-line description (for the console).
  void set_event_observer(std::function<void(const std::string&)> observer);
  // Called for every change of a pupil's connection or question, on the
  // thread that made it (the server's loop, or the one running a command).
  void set_pupil_observer(std::function<void(const pupil_change&)> observer);

 private:
  struct connection;
  struct scheduled {
    std::chrono::steady_clock::time_point due;
    std::weak_ptr<connection> target;
    std::string command;
  };

  void loop();
  void accept_all();
  void read_from(connection& c, std::vector<char>& chunk);
  void take_frames(connection& c, const char* data, std::size_t size, std::size_t& used);
  void close_connection(connection& c);
  void wake();
  void handle(const std::shared_ptr<connection>& c, unsigned type, const MSGProtocol& envelope);
  void schedule_script(const std::shared_ptr<connection>& c);
  void script_loop();
  // Whom a command is for: everyone in class, one connection (a script's
  // pupil) or every connection of one uid.
  struct audience {
    std::shared_ptr<connection> only;
    std::optional<std::int64_t> uid;
  };
  std::string run_command(const std::string& line, const audience& to);
  std::vector<std::shared_ptr<connection>> targets(const audience& to) const;
  void tell(pupil_change::kind what, std::int64_t uid, std::int32_t question_id = 0);
  int send_question(const audience& to, bool repush, std::int32_t question_id, const std::string& html,
                    std::int64_t seconds_ago = 0);
  int send_empty(const audience& to, unsigned type);
  std::string status() const;
  std::string points() const;
  void event(const std::string& text);
  pupil_record& record(std::int64_t uid);
  void take_pen(connection& c, const pen_point& p);

  const classroom_settings settings_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd: stop, or a freeze begun
  int port_ = 0;
  std::thread loop_thread_;
  std::atomic<bool> running_{false};

  mutable std::mutex mutex_;  // guards everything below
  std::list<std::shared_ptr<connection>> connections_;
  struct last_question {
    std::int32_t id = 0;
    std::string html;
    std::int64_t push_time_ms = 0;
    std::uint64_t seq = 0;  // the push's place among all pushes; a re-push keeps it
  };
  // A pupil's record keeps its pen points apart, where the oldest can go cheaply.
  struct pupil_entry {
    pupil_record record;
    std::deque<pen_point> points;
    std::optional<last_question> open;  // the newest question pushed to the pupil
    // Pushes up to this one are done with: submitted, gathered or ended.
    std::uint64_t settled_seq = 0;
  };
  // Mutex held. The question a pupil logging in now is to get, if any.
  std::optional<last_question> question_for_late_joiner(std::int64_t uid);
  std::map<std::int64_t, pupil_entry> pupils_;
  pupil_record copy_of(const pupil_entry& e) const;
  refused_pen_frames refused_pen_;
  std::optional<last_question> last_question_;
  // The question pushed to the whole class and not yet gathered or ended: a
  // pupil who logs in later gets it, unless they have submitted it.
  std::optional<last_question> class_question_;
  std::uint64_t question_seq_ = 0;
  std::function<void(const pen_point&)> pen_observer_;
  std::function<void(const std::string&)> event_observer_;
  std::function<void(const pupil_change&)> pupil_observer_;

  std::thread script_thread_;
  std::condition_variable script_wake_;
  std::chrono::steady_clock::time_point frozen_until_{};
  std::vector<scheduled> script_;
  bool stopping_ = false;
};

}  // namespace classroom_sim
