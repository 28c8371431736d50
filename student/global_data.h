// The client's memory of the current sign-in: the pupil's profile, the lesson
// list as last fetched and the account used to sign in.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/singleton.h"

// All texts are ANSI code-page text; numbers of the web service are held as
// their decimal text, a missing member as the empty text.
struct user_info {
  std::string uid;
  std::string phoneNo;
  std::string avatar;
  std::string nickName;
  std::string qq;
  std::string createTime;
  std::string lastUpdateTime;
};

struct lesson_info {
  std::string classId;
  std::string className;
  std::string roomId;
  std::string lessonName;
  std::string startTime;
  std::string endTime;
};

// What a sign-in answer says, read as the login window acts on it.
struct sign_in_answer {
  bool json = false;      // the text is JSON at all
  bool readable = false;  // a JSON object whose profile went into the session state
  std::optional<int> status;  // "statusCode"; nullopt when unreadable
  std::string msg;            // "msg" when it is text, else empty (ANSI as received)
  // A refusal that asks the pupil to try again later rather than naming a wrong password.
  bool retry_later = false;
};

// One per process (instance()). Fields are not locked: they are written on the
// user-interface thread; other threads only copy the account, which does not
// change while the main window exists.
class global_data : public singleton<global_data> {
 public:
  global_data() = default;  // every field empty; the program uses instance()
  virtual ~global_data() = default;

  // Reads a whole sign-in answer (envelope included) into `user`, whatever its
  // statusCode; no "data" empties the profile. False, and nothing changed, for
  // an empty text, text that is not JSON, or a member that is not text, a
  // number, a boolean or null.
  bool parse_user(const std::string& text);

  // Rebuilds `lessons` from a lesson-list answer in the array's order; no
  // "data" empties the list. False, and the list kept, as parse_user.
  bool parse_lessons(const std::string& text);

  // Reads a whole sign-in answer; a readable one replaces `user` (parse_user).
  // Never throws.
  sign_in_answer read_sign_in(const std::string& text);

  // Stores the account used to sign in (the password as its MD5 digest). Always true.
  bool set_account(const std::string& phone, const std::string& password_digest);

  user_info user;
  std::vector<lesson_info> lessons;
  std::string account_phone;
  std::string account_password;
};

// The classroom server's address in a classroom address answer: "data"."server"
// (text, or a number or boolean as its text) when "statusCode" is 0; empty, with a log
// line, for anything else. Never throws. Any thread.
std::string classroom_server_of(const std::string& answer);

// A lesson's "startTime" (seconds since 1970, its leading digits) as the
// lesson list shows it: "%d月%d日 %.2d:%.2d" in local time. Empty for a time
// the calendar cannot hold. Any thread.
std::u16string start_time_text(const std::string& seconds);
