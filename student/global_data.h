// The client's memory of the current sign-in: the pupil's profile, the lesson
// list as last fetched and the account used to sign in.
#pragma once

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

  // Stores the account used to sign in (the password as its MD5 digest). Always true.
  bool set_account(const std::string& phone, const std::string& password_digest);

  user_info user;
  std::vector<lesson_info> lessons;
  std::string account_phone;
  std::string account_password;
};
