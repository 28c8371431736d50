// The question page's pictures, drawn by skin_art.
#pragma once

#include <QString>

// Writes them under the skin folder; false when one cannot be written.
bool draw_question_art(const QString& skin_folder);
