// Fonts and text widths the windows use to size labels to their texts.
#pragma once

#include <QFont>

#include <string>

// A bold font of `size` points in the "幼圆" family, or the generic sans-serif
// family where that one is not installed. UI thread (needs the application).
QFont make_text_font(int size);

// The width in pixels of `text` (ANSI code page) drawn as a path in `font`;
// 0 for an empty text. Callers choose how to make it an integer. UI thread.
double measure_text_width(const QFont& font, const std::string& text);
