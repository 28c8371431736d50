// Draws the pictures of the skins; run it to regenerate skin/login/*.png and
// the other windows' folders:
//   skin_art <skin folder>
#include <QColor>
#include <QDir>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cstdio>
#include <functional>

#include "tools/skin_art/art_support.h"
#include "tools/skin_art/question_art.h"
#include "tools/skin_art/updater_art.h"

namespace {

// Draws the login pictures and runs the whole picture generator from the command line. main checks
// its one argument, sets up Qt without a display, writes its own set into the login folder and
// then calls the other sets' functions with the same skin folder. Failures are gathered in one
// flag that becomes the exit code. The painters work on fixed coordinates matching the sizes main
// passes to save_png, and variants such as normal, hovered or wrong are chosen by arguments bound
// in lambdas.
const QColor k_line(0xE8, 0xDF, 0xD3);
const QColor k_field(0xFB, 0xF8, 0xF4);
const QColor k_icon(0xB9, 0xA9, 0x9A);
const QColor k_error(0xF0, 0x52, 0x4F);

void header(QPainter& p) {
  QLinearGradient g(0, 0, 0, 170);
  g.setColorAt(0, k_amber);
  g.setColorAt(1, k_cream);
  QPainterPath band;
  band.moveTo(0, 0);
  band.lineTo(380, 0);
  band.lineTo(380, 140);
  // The wavy lower edge, drawn from right to left, from y 140 to 155. Nothing fills the area below
  // it, so the picture stays transparent there.
  band.cubicTo(280, 175, 110, 120, 0, 155);
  band.closeSubpath();
  p.fillPath(band, g);
  // Soft bubbles, like chalk dust in the light.
  struct bubble { double x, y, r; int alpha; } bubbles[] = {
      {40, 118, 26, 60}, {330, 40, 42, 55}, {300, 120, 14, 70}, {70, 30, 10, 80}, {210, 20, 7, 90}};
  for (auto& b : bubbles) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, b.alpha));
    p.drawEllipse(QPointF(b.x, b.y), b.r, b.r);
  }
}

void logo(QPainter& p) {
  QRadialGradient shadow(42, 45, 42);
  // Centred 3 px lower than the white disc, so the shadow shows mostly beneath it. Up to 0.80 of
  // the radius, about 34 px, it has its full strength, but the disc of radius 36 hides that part.
  shadow.setColorAt(0.80, QColor(120, 80, 20, 60));
  shadow.setColorAt(1.0, QColor(120, 80, 20, 0));
  p.setPen(Qt::NoPen);
  p.setBrush(shadow);
  p.drawEllipse(QPointF(42, 45), 42, 42);
  p.setBrush(Qt::white);
  p.drawEllipse(QPointF(42, 42), 36, 36);
  // A ruled page...
  QRectF page(24, 22, 32, 40);
  p.setBrush(k_cream);
  p.setPen(QPen(k_brown, 2.2));
  p.drawRoundedRect(page, 4, 4);
  p.setPen(QPen(k_amber_deep, 2, Qt::SolidLine, Qt::RoundCap));
  // Lines at y 33, 42 and 51, the last one 8 px shorter.
  for (int i = 0; i < 3; ++i) p.drawLine(QPointF(30, 33 + i * 9), QPointF(50 - (i == 2 ? 8 : 0), 33 + i * 9));
  // ...and a pen writing on it.
  p.save();
  p.translate(56, 48);
  // Turns the pen clockwise about (56, 48), near the lower end of its barrel; restore() below
  // brings back the upright axes as well as the earlier pen and brush.
  p.rotate(40);
  p.setPen(QPen(k_brown, 2));
  p.setBrush(k_amber);
  p.drawRoundedRect(QRectF(-5, -26, 10, 28), 3, 3);
  QPainterPath nib;
  nib.moveTo(-5, 2);
  nib.lineTo(5, 2);
  nib.lineTo(0, 11);
  nib.closeSubpath();
  p.setBrush(k_cream);
  p.drawPath(nib);
  p.restore();
}

// The box is painted first and the icon on top of it. The icon function gets only a colour and
// uses the coordinates of the whole 300 x 44 picture, so it has to keep to the left end itself.
void field(QPainter& p, bool wrong, const std::function<void(QPainter&, QColor)>& icon) {
  QColor border = wrong ? k_error : k_line;
  p.setPen(QPen(border, wrong ? 1.6 : 1.2));
  p.setBrush(wrong ? QColor(0xFF, 0xF4, 0xF3) : k_field);
  p.drawRoundedRect(QRectF(1, 1, 298, 42), 21, 21);
  icon(p, wrong ? k_error : k_icon);
}

void phone_icon(QPainter& p, QColor c) {
  p.setPen(QPen(c, 2));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(18, 11, 14, 22), 3, 3);
  p.setPen(QPen(c, 2, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(23, 29), QPointF(27, 29));
}

void lock_icon(QPainter& p, QColor c) {
  p.setPen(QPen(c, 2));
  p.setBrush(Qt::NoBrush);
  // Half a turn from three o'clock draws the upper half of the shackle. Its ends come down at y
  // 17, where the two straight lines take over; the body, from y 19, then covers their lower ends.
  p.drawArc(QRectF(19, 10, 12, 14), 0, 180 * 16);
  p.drawLine(QPointF(19, 17), QPointF(19, 20));
  p.drawLine(QPointF(31, 17), QPointF(31, 20));
  p.setBrush(c);
  p.drawRoundedRect(QRectF(16, 19, 18, 14), 3, 3);
  p.setBrush(Qt::white);
  p.setPen(Qt::NoPen);
  p.drawEllipse(QPointF(25, 26), 2, 2);
}

// The corner radius is half of 44, so the ends are half circles; the colours alone tell the
// button's states apart.
void button(QPainter& p, QColor top, QColor bottom) {
  QLinearGradient g(0, 0, 0, 44);
  g.setColorAt(0, top);
  g.setColorAt(1, bottom);
  p.setPen(Qt::NoPen);
  p.setBrush(g);
  p.drawRoundedRect(QRectF(0, 0, 300, 44), 22, 22);
}

void close_icon(QPainter& p, bool hot) {
  if (hot) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 170));
    p.drawEllipse(QRectF(0, 0, 24, 24));
  }
  // Set after the disc, which switches the pen off; the cross would not show otherwise.
  p.setPen(QPen(hot ? k_brown : QColor(0x7A, 0x5B, 0x40), 2.2, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(7.5, 7.5), QPointF(16.5, 16.5));
  p.drawLine(QPointF(16.5, 7.5), QPointF(7.5, 16.5));
}

void check_box(QPainter& p, bool selected) {
  p.setPen(QPen(selected ? k_amber_deep : QColor(0xCD, 0xBF, 0xB0), 1.4));
  p.setBrush(selected ? k_amber : Qt::white);
  p.drawRoundedRect(QRectF(1, 1, 14, 14), 3.5, 3.5);
  if (selected) {
    p.setPen(QPen(k_brown, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QPainterPath tick;
    tick.moveTo(4.5, 8.2);
    tick.lineTo(7, 10.8);
    tick.lineTo(11.8, 5.4);
    p.setBrush(Qt::NoBrush);
    p.drawPath(tick);
  }
}

void error_icon(QPainter& p) {
  p.setPen(Qt::NoPen);
  p.setBrush(k_error);
  p.drawEllipse(QRectF(0, 0, 16, 16));
  p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(8, 4), QPointF(8, 9));
  // The round cap turns the point into a dot 2 px wide.
  p.drawPoint(QPointF(8, 12));
}

}  // namespace

// The other windows' pictures, each in a file of its own.
bool draw_main_window_art(const QString& skin_folder);

// Exit codes: 0 when everything was written, 1 when a folder or picture failed, 2 for a wrong
// number of arguments.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: skin_art <skin folder>\n");
    return 2;
  }
  // Qt reads this when the application object is built, so it has to come first. The offscreen
  // platform lets the tool run without a display, and the call replaces any value already in the
  // environment.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  QString folder = QString::fromLocal8Bit(argv[1]) + "/login";
  if (!QDir().mkpath(folder)) return 1;
  bool ok = true;
  ok &= save_png(folder, "header.png", 380, 170, header);
  ok &= save_png(folder, "logo.png", 84, 84, logo);
  // The lambda adapts field() to save_png's one-argument painter; the same box serves both inputs,
  // with only the icon and the wrong flag differing.
  ok &= save_png(folder, "phone_input_nor.png", 300, 44, [](QPainter& p) { field(p, false, phone_icon); });
  ok &= save_png(folder, "phone_x.png", 300, 44, [](QPainter& p) { field(p, true, phone_icon); });
  ok &= save_png(folder, "pwd_input_nor.png", 300, 44, [](QPainter& p) { field(p, false, lock_icon); });
  ok &= save_png(folder, "key_x.png", 300, 44, [](QPainter& p) { field(p, true, lock_icon); });
  ok &= save_png(folder, "btn_nor.png", 300, 44, [](QPainter& p) { button(p, QColor(0xFF, 0xD0, 0x66), k_amber_deep); });
  ok &= save_png(folder, "btn_hot.png", 300, 44, [](QPainter& p) { button(p, QColor(0xFF, 0xDA, 0x80), QColor(0xFF, 0xBC, 0x48)); });
  ok &= save_png(folder, "btn_push.png", 300, 44, [](QPainter& p) { button(p, k_amber_deep, QColor(0xF0, 0x9A, 0x1E)); });
  ok &= save_png(folder, "btn_disabled.png", 300, 44, [](QPainter& p) { button(p, QColor(0xF5, 0xEA, 0xD6), QColor(0xEE, 0xE0, 0xC8)); });
  ok &= save_png(folder, "close_nor.png", 24, 24, [](QPainter& p) { close_icon(p, false); });
  ok &= save_png(folder, "close_hot.png", 24, 24, [](QPainter& p) { close_icon(p, true); });
  ok &= save_png(folder, "check_nor.png", 16, 16, [](QPainter& p) { check_box(p, false); });
  ok &= save_png(folder, "check_sel.png", 16, 16, [](QPainter& p) { check_box(p, true); });
  ok &= save_png(folder, "err.png", 16, 16, error_icon);
  // These run even if a login picture failed, and each makes its own folders, so a single run
  // writes as much as it can.
  ok &= draw_main_window_art(QString::fromLocal8Bit(argv[1]));
  ok &= draw_question_art(QString::fromLocal8Bit(argv[1]));
  ok &= draw_updater_art(QString::fromLocal8Bit(argv[1]));
  return ok ? 0 : 1;
}
