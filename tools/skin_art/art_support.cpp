// Writing the skin pictures.
#include "tools/skin_art/art_support.h"

#include <QImage>

#include <cstdio>

bool save_png(const QString& folder, const QString& name, int w, int h, const std::function<void(QPainter&)>& draw) {
  QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    draw(p);
  }
  QString path = folder + "/" + name;
  if (!image.save(path, "PNG")) {
    std::fprintf(stderr, "skin_art: cannot write %s\n", path.toUtf8().constData());
    return false;
  }
  return true;
}
