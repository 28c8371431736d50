// Writing the skin pictures.
#include "tools/skin_art/art_support.h"

#include <QImage>

#include <cstdio>

bool save_png(const QString& folder, const QString& name, int w, int h, const std::function<void(QPainter&)>& draw) {
  // Once at the skin's size and once at twice the size ("name@2x.png") for dense
  // screens; the same drawing, scaled, so the two always match.
  int dot = name.lastIndexOf('.');
  QString dense = dot > 0 ? name.left(dot) + "@2x" + name.mid(dot) : name + "@2x";
  bool ok = true;
  for (int scale : {1, 2}) {
    QImage image(w * scale, h * scale, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
      QPainter p(&image);
      p.setRenderHint(QPainter::Antialiasing);
      p.scale(scale, scale);
      draw(p);
    }
    QString path = folder + "/" + (scale == 1 ? name : dense);
    if (!image.save(path, "PNG")) {
      std::fprintf(stderr, "skin_art: cannot write %s\n", path.toUtf8().constData());
      ok = false;
    }
  }
  return ok;
}
