// What the question page sends for the pupil's answer, apart from the window:
// the stored strokes again, the question end on submitting or when the
// teacher gathers the answers, and the ids every such message carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "student/class_session.h"
#include "student/pen/stroke_store.h"

struct classroom_ids {
  std::int32_t uid = 0;
  std::int32_t class_id = 0;
  std::int32_t room_id = 0;
};

// The profile's uid and the lesson's classId and roomId, each read from its
// decimal text with leading_int32 (clamped to the 32-bit range). Any thread.
classroom_ids classroom_ids_of(const std::string& uid, const std::string& class_id, const std::string& room_id);

// A stored point in pen units: the 32-bit float product of its page fraction
// and the page size, truncated.
std::uint32_t pen_units(float fraction, int page_size);

// Sends every stored point again through the class session, one pen message
// each: the lines in the order they were first written, the points of each
// in order, all with `page`; not journaled (the answer holds them already).
// Returns how many were queued. User-interface thread.
std::size_t resend_strokes(class_session& session, const stroke_store& strokes, const std::string& page);

// The pupil submits: the question counts as finished (under the question
// lock), then the question end goes out (or is kept for the rejoin); false
// when it was dropped. User-interface thread.
bool submit_question(class_session& session, std::int32_t question_id);

// The teacher gathers the answers: as submit_question, then the finished
// question is forgotten, so a later push of it shows again, and the open
// answer is finished. User-interface thread.
bool gather_question(class_session& session, std::int32_t question_id);
