// The client's four web service operations: JSON bodies built with the shared
// compact writer and posted through iHttpRequest.
#include "common/iHttpRequest.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <json/json.h>
#pragma GCC diagnostic pop

#include "common/UtilsEx.h"

namespace {

// The writer escapes every non-ASCII character after reading the text as
// UTF-8, so values go in as UTF-8: an ANSI (e.g. GBK) byte would otherwise be
// misread. For the ASCII values the service takes, the bytes are unchanged.
Json::Value text_value(const std::string& ansi) {
  std::string utf8 = ansi_to_utf8(ansi);
  return Json::Value(utf8.data(), utf8.data() + utf8.size());
}

// The body of the operations that carry the pupil's account.
Json::Value account_members(const std::string& phone, const std::string& password_digest) {
  Json::Value v(Json::objectValue);
  v["phoneNo"] = text_value(phone);
  v["password"] = text_value(password_digest);
  return v;
}

}  // namespace

bool iHttpRequest::post_json(std::string& response, const std::string& path, const Json::Value& members) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  std::string body = writer_->write(members);
#pragma GCC diagnostic pop
  return post(response, "POST", path, ansi_to_utf8(body));
}

bool iHttpRequest::request_login(std::string& response, const std::string& phone,
                                 const std::string& password_digest) {
  return post_json(response, "/account/login", account_members(phone, password_digest));
}

bool iHttpRequest::request_lessons(std::string& response, const std::string& phone,
                                   const std::string& password_digest) {
  return post_json(response, "/lessons/getstunowlesson", account_members(phone, password_digest));
}

bool iHttpRequest::request_server(std::string& response, const std::string& room_id,
                                  const std::string& app_key, const std::string& app_secret) {
  Json::Value v(Json::objectValue);
  v["roomId"] = text_value(room_id);
  v["appSecret"] = text_value(app_secret);
  v["appKey"] = text_value(app_key);
  return post_json(response, "/cluster/getServer", v);
}

bool iHttpRequest::request_version(std::string& response, const std::string& phone,
                                   const std::string& password_digest) {
  return post_json(response, "/cluster/getVersion", account_members(phone, password_digest));
}
