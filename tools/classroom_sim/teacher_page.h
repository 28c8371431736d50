// The teacher's live view: one self-contained HTML page (teacher_page.html).
#pragma once

namespace classroom_sim {

extern const char k_teacher_page[];

}  // namespace classroom_sim
