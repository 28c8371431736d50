// A pushed question's JSON as the client reads it out of the frame (ANSI text
// in the program's code page, GBK): the HTML, the push time and the id. The
// input's first 8 bytes are the current time. Storing must keep exactly what
// the reader gives, and a rejected document must leave the stored one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "common/UtilsEx.h"
#include "platform/code_page.h"
#include "student/question_store.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  code_page::set_ansi(code_page::k_gbk);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::int64_t now = 0;
  if (size >= sizeof now) {
    std::memcpy(&now, data, sizeof now);
    data += sizeof now;
    size -= sizeof now;
  }
  const std::string text(reinterpret_cast<const char*>(data), size);

  const std::optional<pushed_question> q = read_question_document(text, now);
  question_store store;
  store.store("{\"questionId\":\"7\",\"question\":{\"question\":[{\"question\":\"<p>kept</p>\"}]}}", 0);
  const bool stored = store.store(text, now);
  if (stored != q.has_value()) std::abort();
  const pushed_question last = store.last();
  if (q) {
    if (last.text != q->text || last.id != q->id || last.seconds_since_push != q->seconds_since_push) std::abort();
    (void)ansi_to_wide(q->text);
  } else if (last.id != 7 || last.text != "<p>kept</p>") {
    std::abort();
  }
  (void)leading_int32(text);
  return 0;
}
