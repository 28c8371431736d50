// The web service's lesson-list answer and what the main window makes of each
// lesson: the list read as the window reads it, each lesson's name and start
// time as the schedule shows them, and the ids it sends to the classroom.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/UtilsEx.h"
#include "common/json_reader.h"
#include "platform/code_page.h"
#include "student/global_data.h"
#include "student/question_answers.h"
#include "student/question_store.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  code_page::set_ansi(code_page::k_gbk);
  // Start times are shown in local time; a fixed zone keeps runs repeatable.
  ::setenv("TZ", "Asia/Shanghai", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  global_data state;
  if (!parse_json(text) || !state.parse_lessons(text)) return 0;
  for (const lesson_info& lesson : state.lessons) {
    (void)ansi_to_wide(lesson.lessonName);
    const std::u16string when = start_time_text(lesson.startTime);
    // "M月D日 hh:mm" at most: the month and day of a real calendar.
    if (when.size() > 12) std::abort();
    const classroom_ids ids = classroom_ids_of("7", lesson.classId, lesson.roomId);
    if (ids.class_id != leading_int32(lesson.classId) || ids.room_id != leading_int32(lesson.roomId)) std::abort();
  }
  return 0;
}
