// The web service's answers: the JSON reader and the session state's readers
// of the sign-in and lesson-list answers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/json_reader.h"
#include "platform/code_page.h"
#include "student/global_data.h"

namespace {

bool same_user(const user_info& a, const user_info& b) {
  return a.uid == b.uid && a.phoneNo == b.phoneNo && a.avatar == b.avatar &&
         a.nickName == b.nickName && a.qq == b.qq && a.createTime == b.createTime &&
         a.lastUpdateTime == b.lastUpdateTime;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  code_page::set_ansi(code_page::k_gbk);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)parse_json(text);

  global_data state;
  state.user.uid = "7";
  state.user.nickName = "before";
  state.lessons.resize(2);
  state.lessons[0].classId = "1";
  const user_info before = state.user;
  // A rejected answer leaves what was there.
  if (!state.parse_user(text) && !same_user(state.user, before)) std::abort();
  if (!state.parse_lessons(text) &&
      (state.lessons.size() != 2 || state.lessons[0].classId != "1")) {
    std::abort();
  }
  return 0;
}
