// Draws the update program's pictures (skin/updater/*.png) in the login
// window's palette; called from skin_art's main.
#include "tools/skin_art/updater_art.h"

#include <QColor>
#include <QDir>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <functional>

#include "tools/skin_art/art_support.h"

namespace {

// Draws the update program's title bands, page dots, minimise button, placeholder and result
// badges. draw_updater_art makes the folder, then passes save_png one painter per picture,
// wrapping those that take a width, colour or state in a lambda. The badges go one step further:
// badge() paints the disc, sets the pen and then calls a second function for the mark.
const QColor k_dot(0xE3, 0xD6, 0xC6);
const QColor k_green(0x5B, 0xB9, 0x74);
const QColor k_error(0xF0, 0x52, 0x4F);

void title_band(QPainter& p, int w) {
  QLinearGradient g(0, 0, w, 0);
  g.setColorAt(0, k_amber);
  g.setColorAt(1, QColor(0xFF, 0xDC, 0x8C));
  p.fillRect(QRectF(0, 0, w, 40), g);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 255, 255, 70));
  // Placed from the right edge, so both widths get the same corner: the centres are at x 350 and
  // 280 for 420, and at 250 and 180 for 320.
  p.drawEllipse(QPointF(w - 70, 6), 22, 22);
  p.drawEllipse(QPointF(w - 140, 34), 9, 9);
}

void dot(QPainter& p, QColor c) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawEllipse(QRectF(0.5, 0.5, 7, 7));
}

void minimise_icon(QPainter& p, bool hot) {
  if (hot) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 170));
    p.drawEllipse(QRectF(0, 0, 24, 24));
  }
  p.setPen(QPen(hot ? k_brown : QColor(0x7A, 0x5B, 0x40), 2.2, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(7.5, 12.5), QPointF(16.5, 12.5));
}

// Shown behind the picture strip until the first picture arrives: a book with an arrow up.
void empty_strip(QPainter& p) {
  p.setPen(QPen(QColor(0xEF, 0xE6, 0xDA), 1.2));
  p.setBrush(k_cream);
  p.drawRoundedRect(QRectF(1, 1, 326, 326), 18, 18);
  p.setPen(QPen(k_amber_deep, 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  QPainterPath book;
  // One stroke without lifting: from the top of the spine round the left page to its foot, round
  // the right page back to the top, and last down the spine.
  book.moveTo(164, 206);
  book.cubicTo(140, 190, 112, 190, 94, 196);
  book.lineTo(94, 252);
  book.cubicTo(112, 246, 140, 246, 164, 262);
  book.cubicTo(188, 246, 216, 246, 234, 252);
  book.lineTo(234, 196);
  book.cubicTo(216, 190, 188, 190, 164, 206);
  book.lineTo(164, 262);
  p.drawPath(book);
  p.setPen(QPen(k_amber, 7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawLine(QPointF(164, 170), QPointF(164, 92));
  // Both strokes of the arrow head end at the shaft's top, (164, 92), where the round caps blend
  // them.
  p.drawLine(QPointF(138, 118), QPointF(164, 92));
  p.drawLine(QPointF(190, 118), QPointF(164, 92));
}

// Disc and pen follow the size, but the mark does not: it must use coordinates that fit the given
// size. It runs last, with a white pen and no brush, so an open tick is not filled.
void badge(QPainter& p, int size, QColor c, const std::function<void(QPainter&)>& mark) {
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(c.red(), c.green(), c.blue(), 50));
  p.drawEllipse(QRectF(0, 0, size, size));
  // A solid disc of 80 percent inside the faint one: for 56 that is 44.8 across, leaving a pale
  // ring of 5.6.
  p.setBrush(c);
  p.drawEllipse(QRectF(size * 0.1, size * 0.1, size * 0.8, size * 0.8));
  // 12.0 keeps the division fractional: 56 gives a pen of about 4.7, where whole numbers would
  // give 4.
  p.setPen(QPen(Qt::white, size / 12.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  mark(p);
}

}  // namespace

bool draw_updater_art(const QString& skin_folder) {
  QString folder = skin_folder + "/updater";
  if (!QDir().mkpath(folder)) return false;
  bool ok = true;
  ok &= save_png(folder, "pic_1.png", 8, 8, [](QPainter& p) { dot(p, k_amber_deep); });
  ok &= save_png(folder, "pic_2.png", 8, 8, [](QPainter& p) { dot(p, k_dot); });
  ok &= save_png(folder, "title.png", 420, 40, [](QPainter& p) { title_band(p, 420); });
  ok &= save_png(folder, "dialog_title.png", 320, 40, [](QPainter& p) { title_band(p, 320); });
  ok &= save_png(folder, "min_nor.png", 24, 24, [](QPainter& p) { minimise_icon(p, false); });
  ok &= save_png(folder, "min_hot.png", 24, 24, [](QPainter& p) { minimise_icon(p, true); });
  ok &= save_png(folder, "strip_empty.png", 328, 328, empty_strip);
  ok &= save_png(folder, "done.png", 56, 56, [](QPainter& p) {
    // The size is given twice, to save_png and to badge(), and the tick's points are laid out for
    // 56; a change has to reach all three.
    badge(p, 56, k_green, [](QPainter& q) {
      QPainterPath tick;
      tick.moveTo(17, 29);
      tick.lineTo(25, 37);
      tick.lineTo(40, 21);
      q.drawPath(tick);
    });
  });
  ok &= save_png(folder, "failed.png", 56, 56, [](QPainter& p) {
    badge(p, 56, k_error, [](QPainter& q) {
      q.drawLine(QPointF(20, 20), QPointF(36, 36));
      q.drawLine(QPointF(36, 20), QPointF(20, 36));
    });
  });
  ok &= save_png(folder, "warn.png", 40, 40, [](QPainter& p) {
    badge(p, 40, k_amber_deep, [](QPainter& q) {
      q.drawLine(QPointF(20, 11), QPointF(20, 23));
      // The dot of the exclamation mark, as wide as the pen, about 3.3 px at size 40.
      q.drawPoint(QPointF(20, 29));
    });
  });
  return ok;
}
