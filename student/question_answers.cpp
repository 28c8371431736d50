// The answer's messages of the question page.
#include "student/question_answers.h"

#include "student/question_store.h"

// Turns stored page fractions back into pen units to replay them through the class session, and
// ends a question by recording it in the session before sending its end. Gathering goes through
// submitting, then clears that record. Nothing is kept here between calls: the state lives in the
// session and the stroke store.
classroom_ids classroom_ids_of(const std::string& uid, const std::string& class_id, const std::string& room_id) {
  return {leading_int32(uid), leading_int32(class_id), leading_int32(room_id)};
}

std::uint32_t pen_units(float fraction, int page_size) {
  float units = fraction * static_cast<float>(page_size);
  // Stored fractions lie on the page; anything else must not wrap around.
  if (!(units > 0.0f)) return 0;
  // As a float this constant rounds up to 2^32, so what passes on to the cast fits 32 bits.
  if (units >= 4294967295.0f) return 4294967295u;
  return static_cast<std::uint32_t>(units);
}

std::size_t resend_strokes(class_session& session, const stroke_store& strokes, const std::string& page) {
  std::size_t sent = 0;
  const stroke_store::line_map& lines = strokes.lines();
  for (std::int32_t line : strokes.order()) {
    auto it = lines.find(line);
    if (it == lines.end()) continue;
    for (const pen_point& p : it->second) {
      // A refused point is left out of the count, but the rest are still tried.
      if (session.send_pen_again(line, static_cast<std::int32_t>(pen_units(p.x, k_page_width)),
                           static_cast<std::int32_t>(pen_units(p.y, k_page_height)), page)) {
        ++sent;
      }
    }
  }
  return sent;
}

bool submit_question(class_session& session, std::int32_t question_id) {
  session.set_last_submitted(question_id);
  return session.send_question_end();
}

bool gather_question(class_session& session, std::int32_t question_id) {
  bool sent = submit_question(session, question_id);
  // Must follow submit_question, which has just set this value.
  session.reset_last_submitted();
  // Collected: no later break sends it again.
  session.finish_answer(answer_end::gathered);
  return sent;
}
