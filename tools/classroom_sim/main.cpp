// classroom_sim: the other side of the client's wires, for development, tests and the demo.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "platform/settings.h"
#include "tools/classroom_sim/classroom_server.h"
#include "tools/classroom_sim/scenario.h"
#include "tools/classroom_sim/teacher_feed.h"
#include "tools/classroom_sim/web_service.h"

#ifndef LUMO_CLASSROOM_SIM_DIR
// Stands in when the build names no folder. It must stay a string literal, because print_help
// joins it to the literals around it. With ".", the default scenario is looked up from the working
// directory.
#define LUMO_CLASSROOM_SIM_DIR "."
#endif

namespace {

// The initial values are what holds for an option not given. Both ports start from the settings,
// so a port on the command line wins over them.
struct sim_options {
  std::string host = "127.0.0.1";
  int web_port = settings::web_port();
  int classroom_port = settings::classroom_port();
  std::string scenario_path = std::string(LUMO_CLASSROOM_SIM_DIR) + "/scenario/default.json";
  std::string files_folder;  // overrides the scenario's "files"
  bool quiet = false;
  // Handed on to serve_teacher_view; false keeps the teacher's page and commands to this machine.
  bool remote_teacher = false;
};

void print_help() {
  std::cout <<
      "Usage: classroom_sim [options]\n"
      "\n"
      "Plays the web service and the classroom server for the student client.\n"
      "Runs until interrupted (Ctrl+C or SIGTERM) or told \"quit\" on standard input.\n"
      "\n"
      "Options:\n"
      "  --host ADDR            address to listen on (default 127.0.0.1)\n"
      "  --web-port N           web service port; 0 picks a free one\n"
      "                         (default LUMO_WEB_PORT, else 80)\n"
      "  --classroom-port N     classroom server port (default LUMO_CLASSROOM_PORT, else 34567)\n"
      "  --scenario FILE        accounts, lessons, classroom addresses and version record\n"
      "                         (default " LUMO_CLASSROOM_SIM_DIR "/scenario/default.json)\n"
      "  --files DIR            folder served under /files/ (default: the scenario's \"files\")\n"
      "  --remote-teacher       serve the teacher's view to other machines too (it can\n"
      "                         push to and drop every pupil; default: this machine only)\n"
      "  --quiet                do not print each request\n"
      "  --help                 this text\n"
      "\n"
      "Web service: POST /account/login, /lessons/getstunowlesson, /cluster/getServer,\n"
      "/cluster/getVersion; GET /files/<name>. The default scenario's pupil is\n"
      "13800000000 with the password 123456.\n"
      "\n"
      "Classroom server: answers logins with the scenario's \"classroom\".\"loginResponse\"\n"
      "(default 0; null: never), runs its \"onLogin\" steps for each pupil, takes pen\n"
      "points only from a pupil in class under their own uid, keeps each pupil's newest\n"
      "\"maxPenPoints\" (default 1440000), and reads control commands from standard\n"
      "input, one a line:\n"
      "  push <questionId> [html]   repush   gather   end   drop   status   points   help   quit\n"
      "  to <uid> <push|repush|gather|end|drop ...>   the same for one pupil\n"
      "\n"
      "Teacher's view: GET /teacher on the web port shows every pupil's page live, with\n"
      "the same commands as buttons (GET /teacher/events: its server-sent events; POST\n"
      "/teacher/command: one command as the body, answered with its text).\n"
      "\n"
      "Point the client at it with LUMO_WEB_HOST=127.0.0.1 LUMO_WEB_PORT=<port>.\n";
}

// Takes the text only if all of it is a number from 0 to 65535, and leaves `out` alone otherwise.
// "80x" stops at the x and fails, an empty text fails because nothing was read, and a number too
// big for long comes back as the largest or smallest long and fails the range check.
bool parse_port(const char* text, int& out) {
  char* end = nullptr;
  long n = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || n < 0 || n > 65535) return false;
  out = static_cast<int>(n);
  return true;
}

// Empty result: print the error (or the help) and end with the returned code.
std::optional<sim_options> parse_args(int argc, char** argv, int& exit_code) {
  sim_options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Steps `i` on to the option's value, or gives null when the option is the last argument.
    // Calling it uses up an argument, so each test below compares the name first and lets && hold
    // the call back.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--help" || a == "-h") {
      // Acts as soon as it is reached: a bad option before it has already ended with 2, and what
      // follows it is not looked at.
      print_help();
      exit_code = 0;
      return std::nullopt;
    } else if (a == "--quiet") {
      o.quiet = true;
      continue;
    } else if (a == "--remote-teacher") {
      o.remote_teacher = true;
      continue;
    } else if (a == "--host" && (v = value())) {
      o.host = v;
    } else if (a == "--web-port" && (v = value()) && parse_port(v, o.web_port)) {
    } else if (a == "--classroom-port" && (v = value()) && parse_port(v, o.classroom_port)) {
    } else if (a == "--scenario" && (v = value())) {
      o.scenario_path = v;
    } else if (a == "--files" && (v = value())) {
      o.files_folder = v;
    } else {
      // `a` is still the option's name when its value was the trouble, so "--web-port 80x" reports
      // "--web-port". A missing value ends up here too.
      std::cerr << "classroom_sim: bad option or value: " << a << " (see --help)\n";
      // 2 marks a bad command line; a scenario that cannot be used or a port that cannot be opened
      // ends with 1.
      exit_code = 2;
      return std::nullopt;
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  int exit_code = 0;
  auto options = parse_args(argc, argv, exit_code);
  if (!options) return exit_code;

  std::string error;
  auto scene = classroom_sim::load_scenario(options->scenario_path, &error);
  if (!scene) {
    std::cerr << "classroom_sim: scenario " << options->scenario_path << ": " << error << "\n";
    return 1;
  }
  // Taken as typed, without the scenario's folder in front, unlike a relative "files" in the
  // scenario itself. It has to happen before web_service is built from the scene.
  if (!options->files_folder.empty()) scene->files_folder = options->files_folder;

  // Servers run on threads of their own; the signals are taken here with sigwait.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Must come before any thread starts, as threads inherit this mask. A thread with the signals
  // unblocked could receive one, and its default action would end the process without the orderly
  // stop below.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // load_scenario has checked this object already if the file had one, but kept only the JSON;
  // here the parsed settings are needed. Without a "classroom" member it is an empty object.
  auto classroom_settings = classroom_sim::parse_classroom_settings(scene->classroom, &error);
  if (!classroom_settings) {
    std::cerr << "classroom_sim: scenario " << options->scenario_path << ": " << error << "\n";
    return 1;
  }
  // Shared with the input thread, which may outlive main's scope until exit.
  auto classroom_ptr = std::make_shared<classroom_sim::classroom_server>(*classroom_settings);
  // The pointer is declared before the feed and so is destroyed after it, which matters because
  // the feed's destructor still calls the server to remove its observers.
  auto& classroom = *classroom_ptr;

  // The teacher's view names a pupil by the nickname of their account.
  std::vector<classroom_sim::account> accounts = scene->accounts;
  // The feed calls this under its own lock when a pupil's user name is new or has changed, so it
  // must not call back into the feed. It holds its own copy of the accounts.
  classroom_sim::teacher_feed feed(classroom, [accounts](std::int64_t uid, const std::string& user) {
    for (const auto& a : accounts) {
      // Either the phone or the uid is enough. A matching account without a text nickname does not
      // end the search; a later match may still supply one.
      if (a.phone == user || (a.profile["uid"].isIntegral() && a.profile["uid"].asInt64() == uid)) {
        if (a.profile["nickName"].isString()) return a.profile["nickName"].asString();
      }
    }
    // Given an empty name, the feed shows the user name instead.
    return std::string();
  });

  classroom_sim::web_service web(*scene);
  // Set up before start, so that the first request already finds the view in place.
  web.serve_teacher_view(classroom, feed, options->remote_teacher);
  if (!options->quiet) {
    web.set_request_observer([](const classroom_sim::recorded_request& r) {
      std::printf("web: %s %s %s\n", r.method.c_str(), r.path.c_str(), r.body.c_str());
      // Output to a pipe or file is held back in a buffer; flushing lets a script that reads it
      // see each line at once.
      std::fflush(stdout);
    });
  }
  if (!web.start(options->host, options->web_port)) {
    std::cerr << "classroom_sim: cannot listen on " << options->host << ":" << options->web_port << "\n";
    return 1;
  }
  // Asks the service for its address instead of printing the options, since port 0 means the real
  // port is known only after start.
  std::printf("classroom_sim: web service on %s\n", web.base_url().c_str());
  std::printf("classroom_sim: teacher's view on %s/teacher\n", web.base_url().c_str());
  std::fflush(stdout);
  if (!options->quiet) {
    classroom.set_event_observer([](const std::string& e) {
      std::printf("classroom: %s\n", e.c_str());
      std::fflush(stdout);
    });
  }
  if (!classroom.start(options->host, options->classroom_port)) {
    std::cerr << "classroom_sim: cannot listen on " << options->host << ":" << options->classroom_port << "\n";
    return 1;
  }
  std::printf("classroom_sim: classroom server on %s:%d\n", options->host.c_str(), classroom.port());
  std::fflush(stdout);

  // Control commands from standard input; at its end the servers go on until a signal.
  std::thread([classroom_ptr] {
    // Detached because getline can block for as long as standard input stays open, and joining the
    // thread would hold up a stop by signal.
    std::string line;
    while (std::getline(std::cin, line)) {
      // Quitting goes through SIGTERM so that both ways of stopping share one path. The signal is
      // blocked in this thread as well, so it stays pending until main takes it.
      if (line == "quit") {
        ::kill(::getpid(), SIGTERM);
        return;
      }
      std::printf("%s\n", classroom_ptr->execute(line).c_str());
      std::fflush(stdout);
    }
  }).detach();

  int sig = 0;
  // Main rests here while the servers work. A signal that came during startup has been pending
  // since the mask was set, and makes this return at once.
  sigwait(&signals, &sig);
  std::printf("classroom_sim: stopping\n");
  std::fflush(stdout);
  // The web service first: its views read from the feed.
  web.stop();
  classroom.stop();
  return 0;
}
