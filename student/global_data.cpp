// Parsing the web service's sign-in and lesson-list answers into the session state.
#include "student/global_data.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <json/json.h>
#pragma GCC diagnostic pop

#include <glog/logging.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <utility>

#include "common/UtilsEx.h"
#include "common/json_reader.h"

namespace {

// The library's own conversion: a string as it is, numbers as decimal text,
// true/false, null as empty. It throws for an array or an object.
std::string text_of(const Json::Value& obj, const char* key) { return obj[key].asString(); }

}  // namespace

bool global_data::parse_user(const std::string& text) {
  auto root = parse_json(text);
  if (!root) return false;
  // Built aside and assigned at the end, so a rejected answer changes nothing.
  user_info parsed;
  try {
    const Json::Value& data = std::as_const(*root)["data"];
    parsed.uid = text_of(data, "uid");
    parsed.phoneNo = text_of(data, "phoneNo");
    parsed.avatar = text_of(data, "avatar");
    parsed.nickName = text_of(data, "nickName");
    parsed.qq = text_of(data, "qq");
    parsed.createTime = text_of(data, "createTime");
    parsed.lastUpdateTime = text_of(data, "lastUpdateTime");
  } catch (const std::exception&) {
    return false;
  }
  user = std::move(parsed);
  return true;
}

bool global_data::parse_lessons(const std::string& text) {
  auto root = parse_json(text);
  if (!root) return false;
  std::vector<lesson_info> parsed;
  try {
    const Json::Value& data = std::as_const(*root)["data"];
    for (Json::ArrayIndex i = 0; i < data.size(); ++i) {
      const Json::Value& item = data[i];
      lesson_info lesson;
      lesson.classId = text_of(item, "classId");
      lesson.className = text_of(item, "className");
      lesson.roomId = text_of(item, "roomId");
      lesson.lessonName = text_of(item, "lessonName");
      lesson.startTime = text_of(item, "startTime");
      lesson.endTime = text_of(item, "endTime");
      parsed.push_back(std::move(lesson));
    }
  } catch (const std::exception&) {
    return false;
  }
  lessons = std::move(parsed);
  return true;
}

sign_in_answer global_data::read_sign_in(const std::string& text) {
  sign_in_answer answer;
  std::optional<Json::Value> root = parse_json(text);
  answer.json = root.has_value();
  // A profile that cannot be read makes the answer unreadable: signing in with
  // it would pair the account with the previous pupil's profile.
  if (!root || !root->isObject() || !parse_user(text)) return answer;
  answer.readable = true;
  const Json::Value& object = std::as_const(*root);
  answer.status = status_code_of(object["statusCode"]);
  if (object["msg"].isString()) answer.msg = object["msg"].asString();
  answer.retry_later = answer.msg.find(utf8_to_ansi("1小时后在试")) != std::string::npos;
  return answer;
}

bool global_data::set_account(const std::string& phone, const std::string& password_digest) {
  account_phone = phone;
  account_password = password_digest;
  return true;
}

std::string classroom_server_of(const std::string& answer) {
  std::optional<Json::Value> root = parse_json(answer);
  if (!root || !root->isObject()) {
    LOG(INFO) << "解析失败";
    return std::string();
  }
  const Json::Value& object = std::as_const(*root);
  std::optional<int> status = status_code_of(object["statusCode"]);
  if (status != 0) {
    // An unreadable code is logged as -1.
    LOG(INFO) << "statusCode: " << status.value_or(-1);
    return std::string();
  }
  const Json::Value& data = object["data"];
  const Json::Value& server = data.isObject() ? data["server"] : Json::Value::nullSingleton();
  std::string address = server.isString() || server.isNumeric() || server.isBool() ? server.asString() : "";
  LOG(INFO) << "server " << address;
  return address;
}

std::u16string start_time_text(const std::string& seconds) {
  std::time_t t = static_cast<std::time_t>(std::strtoll(seconds.c_str(), nullptr, 10));
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return std::u16string();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d月%d日 %.2d:%.2d", local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
  return ansi_to_wide(utf8_to_ansi(buf));
}
