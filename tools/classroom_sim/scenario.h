// What the simulator answers: accounts, lessons, classroom addresses and the
// version record, read from a small JSON scenario file.
#pragma once

#include <json/json.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace classroom_sim {

struct account {
  std::string phone;            // "phoneNo"
  std::string password_digest;  // MD5 hex of the password ("passwordDigest", or "password" digested)
  Json::Value profile;          // the sign-in "data" object; uid, phoneNo, avatar, nickName, ...
  // A forced sign-in answer ("login": {"statusCode": 1, "msg": "..."}), e.g. a locked account.
  std::optional<int> login_status;
  std::string login_msg;
  std::optional<Json::Value> lessons;  // this pupil's own list; else the scenario's
};

struct scenario {
  std::vector<account> accounts;
  Json::Value lessons{Json::arrayValue};  // lesson objects; "now+N" times become epoch seconds
  std::string app_key;                    // expected "appKey"; default settings::server_key()
  std::string app_secret;                 // expected "appSecret"; default settings::server_secret()
  std::map<std::string, std::string> servers;  // roomId -> classroom address
  std::string default_server;                   // for rooms not listed; empty: unknown room
  Json::Value version{Json::objectValue};       // "data" of the version answer
  // Fixed answers that replace an operation's ("answers": {"/account/login":
  // {"httpStatus": 502, "body": "<html>...</html>"}}), for clients that must
  // cope with a broken service.
  struct raw_answer {
    int http_status = 200;
    std::string body;
  };
  std::map<std::string, raw_answer> raw_answers;
  // Everything under "classroom": the classroom server's own settings, not read here.
  Json::Value classroom{Json::objectValue};
  // Folder served under "/files/"; relative names in the file count from the
  // scenario file's folder. Empty: no files are served.
  std::string files_folder;

  const account* find_account(const std::string& phone) const;
};

// Parses a scenario document. `base_folder` resolves a relative "files".
// Empty result and `error` set on bad JSON or a member of the wrong type.
std::optional<scenario> parse_scenario(const std::string& json_text, const std::string& base_folder,
                                       std::string* error);

// Reads and parses the file; errors as parse_scenario, or "cannot read <path>".
std::optional<scenario> load_scenario(const std::string& path, std::string* error);

}  // namespace classroom_sim
