// Parsing the web service's sign-in and lesson-list answers into the session state.
#include "student/global_data.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <json/json.h>
#pragma GCC diagnostic pop

#include <optional>
#include <utility>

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

bool global_data::set_account(const std::string& phone, const std::string& password_digest) {
  account_phone = phone;
  account_password = password_digest;
  return true;
}
