// The web service's sign-in answer as the login window acts on it: the
// profile, the status and the message. A readable answer replaces the
// profile; any other leaves the previous pupil's as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/UtilsEx.h"
#include "platform/code_page.h"
#include "student/global_data.h"

namespace {

bool same_user(const user_info& a, const user_info& b) {
  return a.uid == b.uid && a.phoneNo == b.phoneNo && a.avatar == b.avatar && a.nickName == b.nickName &&
         a.qq == b.qq && a.createTime == b.createTime && a.lastUpdateTime == b.lastUpdateTime;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  code_page::set_ansi(code_page::k_gbk);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  global_data state;
  state.user.uid = "7";
  state.user.nickName = "before";
  const user_info before = state.user;

  const sign_in_answer answer = state.read_sign_in(text);
  if (!answer.readable) {
    if (!same_user(state.user, before) || answer.status || !answer.msg.empty() || answer.retry_later) std::abort();
    return 0;
  }
  if (!answer.json) std::abort();
  // The profile is what parse_user makes of the same answer.
  global_data again;
  if (!again.parse_user(text) || !same_user(again.user, state.user)) std::abort();
  if (answer.retry_later && answer.msg.empty()) std::abort();
  // What the window shows and keeps.
  (void)ansi_to_wide(answer.msg);
  (void)ansi_to_wide(state.user.nickName);
  (void)file_name_of(state.user.avatar.c_str());
  return 0;
}
