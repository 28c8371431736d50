// Text measuring through QPainterPath, the outline the text would be drawn with.
#include "student/ui/text_measure.h"

#include <QFontDatabase>
#include <QPainterPath>

#include "common/UtilsEx.h"

QFont make_text_font(int size) {
  static const QString k_family = QString::fromUtf8("幼圆");
  QFont font;
  if (QFontDatabase::families().contains(k_family)) {
    font.setFamily(k_family);
  } else {
    font.setFamilies({QStringLiteral("sans-serif")});
    font.setStyleHint(QFont::SansSerif);
  }
  // Qt refuses a point size of zero or less, so such a size becomes 1.
  font.setPointSize(size > 0 ? size : 1);
  font.setBold(true);
  return font;
}

double measure_text_width(const QFont& font, const std::string& text) {
  if (text.empty()) return 0.0;
  QPainterPath path;
  // The width is that of the glyph outlines' bounding box, not the sum of the advances, so
  // trailing spaces add nothing to it.
  path.addText(0, 0, font, QString::fromStdU16String(ansi_to_wide(text)));
  return path.boundingRect().width();
}
