// Reading scenario files into what the simulator answers.
#include "tools/classroom_sim/scenario.h"

#include <fstream>
#include <sstream>

#include "common/file_md5.h"
#include "platform/settings.h"
#include "tools/classroom_sim/classroom_server.h"

namespace classroom_sim {
namespace {

// Returns false so that a reader can report and leave in one statement. The caller may pass no
// `error`, and then the text is dropped.
bool fail(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return false;
}

// A missing member counts as success and leaves `out` as it was, which is how defaults set
// beforehand survive. Whole numbers are taken as text, so "phoneNo": 13800000000 reads the same as
// the quoted form; null, true or a list is an error. `obj` must already be known to be an object.
bool read_text(const Json::Value& obj, const char* key, std::string& out, std::string* error) {
  if (!obj.isMember(key)) return true;
  const Json::Value& v = obj[key];
  if (v.isString()) {
    out = v.asString();
    return true;
  }
  if (v.isIntegral()) {
    out = v.asString();
    return true;
  }
  return fail(error, std::string("\"") + key + "\" must be a string");
}

bool read_account(const Json::Value& a, account& out, std::string* error) {
  if (!a.isObject()) return fail(error, "each of \"accounts\" must be an object");
  if (!read_text(a, "phoneNo", out.phone, error)) return false;
  // Catches both a missing "phoneNo" and an empty one.
  if (out.phone.empty()) return fail(error, "an account needs \"phoneNo\"");
  std::string clear;
  if (!read_text(a, "password", clear, error)) return false;
  if (!read_text(a, "passwordDigest", out.password_digest, error)) return false;
  // A digest in the file wins, and "password" is then ignored.
  if (out.password_digest.empty()) out.password_digest = password_digest(clear);
  if (a.isMember("profile")) {
    if (!a["profile"].isObject()) return fail(error, "\"profile\" must be an object");
    out.profile = a["profile"];
  } else {
    out.profile = Json::Value(Json::objectValue);
  }
  // Filled in only when absent, so a scenario can answer with a number other than the one used to
  // sign in.
  if (!out.profile.isMember("phoneNo")) out.profile["phoneNo"] = out.phone;
  if (a.isMember("login")) {
    const Json::Value& l = a["login"];
    // Looking up a missing "statusCode" gives null, which is not an int, so a "login" with only a
    // "msg" is refused.
    if (!l.isObject() || !l["statusCode"].isInt()) {
      return fail(error, "\"login\" must be an object with an integer \"statusCode\"");
    }
    out.login_status = l["statusCode"].asInt();
    if (!read_text(l, "msg", out.login_msg, error)) return false;
  }
  // Set only when present: an empty list means this pupil has no lessons, while no list leaves the
  // scenario's to apply.
  if (a.isMember("lessons")) {
    if (!a["lessons"].isArray()) return fail(error, "\"lessons\" must be an array");
    out.lessons = a["lessons"];
  }
  return true;
}

}  // namespace

// The first account wins if a phone is listed twice. The pointer leads into `accounts`, so it
// holds only until that vector changes or the scenario goes.
const account* scenario::find_account(const std::string& phone) const {
  for (const auto& a : accounts) {
    if (a.phone == phone) return &a;
  }
  return nullptr;
}

std::optional<scenario> parse_scenario(const std::string& json_text, const std::string& base_folder,
                                       std::string* error) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string parse_error;
  if (!reader->parse(json_text.data(), json_text.data() + json_text.size(), &root, &parse_error)) {
    fail(error, "not JSON: " + parse_error);
    return std::nullopt;
  }
  // The lookups by name below need an object; JsonCpp does not allow them on a list or a plain
  // value.
  if (!root.isObject()) {
    fail(error, "the scenario must be a JSON object");
    return std::nullopt;
  }
  scenario s;
  // Set before the read_text calls below, which replace them only if the file has its own.
  s.app_key = settings::server_key();
  s.app_secret = settings::server_secret();
  // A missing member reads as null and then loops zero times, so a scenario without accounts is
  // valid.
  const Json::Value& accounts = root["accounts"];
  if (!accounts.isNull() && !accounts.isArray()) {
    fail(error, "\"accounts\" must be an array");
    return std::nullopt;
  }
  for (const auto& a : accounts) {
    account acc;
    if (!read_account(a, acc, error)) return std::nullopt;
    s.accounts.push_back(std::move(acc));
  }
  if (root.isMember("lessons")) {
    if (!root["lessons"].isArray()) {
      fail(error, "\"lessons\" must be an array");
      return std::nullopt;
    }
    s.lessons = root["lessons"];
  }
  // Stops at the first failure, so `error` names the member that caused it.
  if (!read_text(root, "appKey", s.app_key, error) || !read_text(root, "appSecret", s.app_secret, error) ||
      !read_text(root, "defaultServer", s.default_server, error)) {
    return std::nullopt;
  }
  if (root.isMember("servers")) {
    const Json::Value& servers = root["servers"];
    if (!servers.isObject()) {
      fail(error, "\"servers\" must be an object of roomId to address");
      return std::nullopt;
    }
    for (const auto& room : servers.getMemberNames()) {
      if (!servers[room].isString()) {
        fail(error, "\"servers\" values must be strings");
        return std::nullopt;
      }
      s.servers[room] = servers[room].asString();
    }
  }
  if (root.isMember("answers")) {
    const Json::Value& answers = root["answers"];
    if (!answers.isObject()) {
      fail(error, "\"answers\" must be an object of path to answer");
      return std::nullopt;
    }
    for (const auto& path : answers.getMemberNames()) {
      const Json::Value& a = answers[path];
      // The object test comes first because the lookups after it depend on it. {"body": "x"}
      // passes and is stored with status 200, while an answer without "body" is refused.
      if (!a.isObject() || !a["body"].isString() || (a.isMember("httpStatus") && !a["httpStatus"].isInt())) {
        fail(error, "an answer needs a string \"body\" and may have an integer \"httpStatus\"");
        return std::nullopt;
      }
      s.raw_answers[path] = {a.get("httpStatus", 200).asInt(), a["body"].asString()};
    }
  }
  if (root.isMember("version")) {
    if (!root["version"].isObject()) {
      fail(error, "\"version\" must be an object");
      return std::nullopt;
    }
    s.version = root["version"];
  }
  if (root.isMember("classroom")) {
    // Parsed only to report mistakes while loading; the result is dropped and the JSON kept for
    // whoever starts the classroom server.
    if (!parse_classroom_settings(root["classroom"], error)) return std::nullopt;
    s.classroom = root["classroom"];
  }
  std::string files;
  if (!read_text(root, "files", files, error)) return std::nullopt;
  if (!files.empty()) {
    // With the base "sim/scenario", "files" becomes "sim/scenario/files" and "/srv/files" stays as
    // it is.
    s.files_folder = (files.front() == '/' || base_folder.empty()) ? files : base_folder + "/" + files;
  }
  return s;
}

std::optional<scenario> load_scenario(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fail(error, "cannot read " + path);
    return std::nullopt;
  }
  std::ostringstream text;
  // An empty file leaves the text empty, and parse_scenario then reports it as not JSON.
  text << in.rdbuf();
  auto slash = path.find_last_of('/');
  std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  // For "/a.json" the part before the slash is empty, and parse_scenario would take an empty base
  // to mean the working directory.
  if (folder.empty()) folder = "/";
  return parse_scenario(text.str(), folder, error);
}

}  // namespace classroom_sim
