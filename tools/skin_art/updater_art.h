// The update program's pictures, drawn by skin_art.
#pragma once

#include <QString>

// Writes them under the skin folder's "updater"; false when one cannot be written.
bool draw_updater_art(const QString& skin_folder);
