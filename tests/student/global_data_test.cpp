// Session state: reading sign-in and lesson-list answers, and the account.
#include "student/global_data.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Numbers and text are mixed on purpose of coverage: uid and createTime are JSON numbers,
// lastUpdateTime is a string, and all must end up as text.
const char* k_signed_in =
    R"({"statusCode":0,"msg":"","data":{"uid":1024,"phoneNo":"13800000000",)"
    R"("avatar":"http://h/a.png","nickName":"Ming","qq":"12345","createTime":1693526400,)"
    R"("lastUpdateTime":"1701388800"}})";

// The first lesson has numeric ids and the second has them as strings, so one answer covers both
// forms.
const char* k_two_lessons =
    R"({"statusCode":0,"msg":"","data":[)"
    R"({"classId":101,"className":"A","roomId":25,"lessonName":"Maths","startTime":100,"endTime":200},)"
    R"({"classId":"102","className":"B","roomId":"26","lessonName":"Art","startTime":300,"endTime":400}]})";

// The values are matched to members by position, so this list depends on the declaration order of
// user_info.
user_info signed_in_user() {
  return {"1024", "13800000000", "http://h/a.png", "Ming", "12345", "1693526400", "1701388800"};
}

// Comparing member by member lets a failure name the field, and the non-fatal checks report all
// differing fields at once.
void expect_user(const user_info& u, const user_info& want) {
  EXPECT_EQ(u.uid, want.uid);
  EXPECT_EQ(u.phoneNo, want.phoneNo);
  EXPECT_EQ(u.avatar, want.avatar);
  EXPECT_EQ(u.nickName, want.nickName);
  EXPECT_EQ(u.qq, want.qq);
  EXPECT_EQ(u.createTime, want.createTime);
  EXPECT_EQ(u.lastUpdateTime, want.lastUpdateTime);
}

TEST(global_data, one_instance_starts_empty) {
  global_data* g = global_data::instance();
  EXPECT_EQ(g, global_data::instance());
  // The empty state is checked on a local object, because the shared instance may have been filled
  // by other code in the same process.
  global_data fresh;
  expect_user(fresh.user, user_info{});
  EXPECT_TRUE(fresh.lessons.empty());
  EXPECT_TRUE(fresh.account_phone.empty());
  EXPECT_TRUE(fresh.account_password.empty());
}

TEST(global_data, parse_user_reads_every_profile_field) {
  global_data g;
  EXPECT_TRUE(g.parse_user(k_signed_in));
  expect_user(g.user, signed_in_user());
}

TEST(global_data, member_values_become_text) {
  struct row {
    const char* json_value;
    const char* text;
  };
  const row rows[] = {
      {"1024", "1024"},  {"\"1024\"", "1024"}, {"-7", "-7"},      {"1.5", "1.5"},
      {"true", "true"},  {"false", "false"},   {"null", ""},      {"\"\"", ""},
      {"\"\\u4f60\"", "\xE4\xBD\xA0"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.json_value);
    global_data g;
    ASSERT_TRUE(g.parse_user(std::string(R"({"data":{"uid":)") + r.json_value + "}}"));
    EXPECT_EQ(g.user.uid, r.text);
    EXPECT_EQ(g.user.nickName, "");  // missing
  }
}

TEST(global_data, refused_sign_in_without_data_empties_the_profile) {
  global_data g;
  ASSERT_TRUE(g.parse_user(k_signed_in));
  // True means the answer could be read, not that the sign-in succeeded. Missing data counts as an
  // empty profile, so the earlier user is wiped.
  EXPECT_TRUE(g.parse_user(R"({"statusCode":1,"msg":"wrong password"})"));
  expect_user(g.user, user_info{});
}

TEST(global_data, unreadable_answers_change_nothing) {
  // Reading is all or nothing: in the object-member case uid is fine and nickName is not, and the
  // old uid must still survive.
  const char* bad[] = {
      "",                                        // empty
      "not json",                                // not JSON
      "{\"data\":",                              // cut short
      R"({"data":{"uid":[1,2]}})",               // array member
      R"({"data":{"uid":1,"nickName":{"a":1}}})",// object member
      R"({"data":"text"})",                      // data of the wrong shape
      R"({"data":[{"uid":1}]})",
      "[1,2]",                                   // root not an object
      "5",
  };
  // Nested deeper than the reader allows: it throws instead of failing.
  const std::string deep = R"({"data":)" + std::string(5000, '[');
  std::vector<std::string> texts(std::begin(bad), std::end(bad));
  texts.push_back(deep);
  for (const std::string& text : texts) {
    // The deeply nested text is over 5000 characters long, so the trace shows just its start.
    SCOPED_TRACE(text.substr(0, 40));
    global_data g;
    // Starting from a filled profile makes a partial overwrite or a clearing visible.
    ASSERT_TRUE(g.parse_user(k_signed_in));
    EXPECT_FALSE(g.parse_user(text));
    expect_user(g.user, signed_in_user());
  }
}

TEST(global_data, parse_lessons_keeps_the_answer_order) {
  global_data g;
  ASSERT_TRUE(g.parse_lessons(k_two_lessons));
  ASSERT_EQ(g.lessons.size(), 2u);
  const lesson_info& a = g.lessons[0];
  EXPECT_EQ(a.classId, "101");
  EXPECT_EQ(a.className, "A");
  EXPECT_EQ(a.roomId, "25");
  EXPECT_EQ(a.lessonName, "Maths");
  EXPECT_EQ(a.startTime, "100");
  EXPECT_EQ(a.endTime, "200");
  const lesson_info& b = g.lessons[1];
  EXPECT_EQ(b.classId, "102");
  EXPECT_EQ(b.roomId, "26");
  EXPECT_EQ(b.lessonName, "Art");
  EXPECT_EQ(b.endTime, "400");
}

TEST(global_data, lesson_answers_that_empty_the_list) {
  // An empty list, a missing data member and a null one are all readable answers without lessons,
  // so each returns true and removes the two loaded before.
  const char* emptying[] = {
      R"({"statusCode":0,"msg":"","data":[]})",
      R"({"statusCode":1,"msg":"refused"})",
      R"({"statusCode":0,"data":null})",
  };
  for (const char* text : emptying) {
    SCOPED_TRACE(text);
    global_data g;
    ASSERT_TRUE(g.parse_lessons(k_two_lessons));
    EXPECT_TRUE(g.parse_lessons(text));
    EXPECT_TRUE(g.lessons.empty());
  }
}

TEST(global_data, unreadable_lesson_answers_keep_the_list) {
  // A bad element spoils the whole answer even when the ones before it are good, as with classId 1
  // followed by [2]. The bare "[]" is refused as well, because the list has to sit under data in
  // an object.
  const char* bad[] = {
      "",
      "<html>502</html>",
      R"({"data":[{"classId":1},{"classId":[2]}]})",     // array member in a later element
      R"({"data":[{"classId":1,"lessonName":{"x":1}}]})", // object member
      R"({"data":{"classId":1}})",                        // an object, not a list
      R"({"data":[1,2]})",                                // elements that are not objects
      "[]",
  };
  std::vector<std::string> texts(std::begin(bad), std::end(bad));
  // This input never closes its brackets and nests 5000 deep; it must come back as false, not as
  // an exception.
  texts.push_back(R"({"data":)" + std::string(5000, '['));  // deeper than the reader allows
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    global_data g;
    ASSERT_TRUE(g.parse_lessons(k_two_lessons));
    EXPECT_FALSE(g.parse_lessons(text));
    ASSERT_EQ(g.lessons.size(), 2u);
    EXPECT_EQ(g.lessons[1].lessonName, "Art");
  }
}

TEST(global_data, set_account_stores_the_pair) {
  global_data g;
  EXPECT_TRUE(g.set_account("13800000000", "e14fcd72fc01736928c70c08a0328de5"));
  EXPECT_EQ(g.account_phone, "13800000000");
  EXPECT_EQ(g.account_password, "e14fcd72fc01736928c70c08a0328de5");
  // An empty password is accepted and replaces the old one, so the new phone number is not left
  // paired with the previous password.
  EXPECT_TRUE(g.set_account("13900000000", ""));
  EXPECT_EQ(g.account_phone, "13900000000");
  EXPECT_EQ(g.account_password, "");
}

TEST(global_data, a_new_sign_in_keeps_the_old_lessons_until_refreshed) {
  global_data g;
  ASSERT_TRUE(g.parse_lessons(k_two_lessons));
  // parse_user writes the profile and leaves lessons alone; until parse_lessons runs, the list
  // still belongs to the earlier answer.
  ASSERT_TRUE(g.parse_user(R"({"statusCode":0,"data":{"uid":7}})"));
  EXPECT_EQ(g.user.uid, "7");
  EXPECT_EQ(g.lessons.size(), 2u);
}

TEST(global_data, sign_in_answers_as_the_login_window_reads_them) {
  struct row {
    const char* what;
    std::string text;
    bool readable;
    // Empty when no whole number could be read: "4" gives 4, but "1a" gives nothing, although that
    // answer stays readable.
    std::optional<int> status;
    std::string msg;
    // True for the message that asks the user to try again in an hour; its status is 1, the same
    // as for a wrong password, so the status alone cannot tell the two apart.
    bool retry_later;
  } rows[] = {
      {"accepted", k_signed_in, true, 0, "", false},
      {"wrong password", R"({"statusCode":1,"msg":"密码错误"})", true, 1, "密码错误", false},
      {"locked for an hour", R"({"statusCode":1,"msg":"请1小时后在试"})", true, 1, "请1小时后在试", true},
      {"status as text, message not text", R"({"statusCode":"4","msg":7})", true, 4, "", false},
      {"status unreadable", R"({"statusCode":"1a"})", true, std::nullopt, "", false},
      {"not an object", "[0]", false, std::nullopt, "", false},
      {"profile member of the wrong type", R"({"statusCode":0,"data":{"uid":[1]}})", false, std::nullopt, "", false},
      {"not JSON", "<html>", false, std::nullopt, "", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    global_data g;
    g.user.uid = "before";
    // A profile member of the wrong type makes the whole answer unreadable, so even its valid
    // statusCode of 0 is not reported as a status.
    const sign_in_answer a = g.read_sign_in(r.text);
    EXPECT_EQ(a.readable, r.readable);
    EXPECT_EQ(a.status, r.status);
    EXPECT_EQ(a.msg, r.msg);
    EXPECT_EQ(a.retry_later, r.retry_later);
    // Only a readable answer replaces the profile.
    EXPECT_EQ(g.user.uid == "before", !r.readable);
  }
}

// The address is returned when the status is 0, as a number or as the text "0", and server is a
// plain value; the number 7 becomes "7". Everything else gives an empty string: status 1 even with
// an address present, "0 " with its trailing space, a list, or text that is not JSON.
TEST(global_data, classroom_address_answers) {
  struct row {
    const char* text;
    const char* server;
  } rows[] = {
      {R"({"statusCode":0,"data":{"server":"127.0.0.1"}})", "127.0.0.1"},
      {R"({"statusCode":"0","data":{"server":"10.0.0.8"}})", "10.0.0.8"},
      {R"({"statusCode":0,"data":{"server":7}})", "7"},
      {R"({"statusCode":0,"data":{"server":["x"]}})", ""},
      {R"({"statusCode":0,"data":["127.0.0.1"]})", ""},
      {R"({"statusCode":1,"msg":"房间不存在","data":{"server":"127.0.0.1"}})", ""},
      {R"({"statusCode":"0 ","data":{"server":"127.0.0.1"}})", ""},
      {"<html>502</html>", ""},
      {"", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(classroom_server_of(r.text), r.server);
  }
}

}  // namespace
