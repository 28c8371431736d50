// Draws the main window's pictures into skin/main/, in the login window's palette.
#include <QColor>
#include <QDir>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cmath>
#include <functional>

#include "tools/skin_art/art_support.h"

namespace {

// Paints one window's pictures with QPainter calls on fixed coordinates and writes them as PNG
// files. The helpers share only colours; what they pass on is the painter itself, whose pen and
// brush stay set from one step to the next, so a step has to replace whatever it must not inherit.
// draw_main_window_art makes the folder first, then gives save_png a file name, a size and a
// painter, with a lambda where one painter serves several states. Coordinates are written for that
// size, so the two have to change together.
const QColor k_soft_brown(0x8D, 0x7B, 0x6D);
const QColor k_line(0xE8, 0xDF, 0xD3);
const QColor k_error(0xF0, 0x52, 0x4F);

// Round caps reach half the pen's width past the end points: a line from x 5.5 to 14.5 with width
// 2 covers 4.5 to 15.5. Allow for that when moving a line near an edge.
QPen round_pen(QColor c, double width) { return QPen(c, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin); }

void title(QPainter& p) {
  QLinearGradient g(0, 0, 960, 0);
  g.setColorAt(0, k_amber);
  g.setColorAt(0.55, QColor(0xFF, 0xDC, 0x8E));
  g.setColorAt(1, k_cream);
  p.fillRect(QRectF(0, 0, 960, 60), g);
  // Circles may reach past the picture and are cut there: the one at y 8 with radius 18 would
  // start at -10.
  struct bubble { double x, y, r; int alpha; } bubbles[] = {
      {300, 50, 26, 50}, {520, 8, 18, 60}, {700, 46, 12, 70}, {820, 14, 30, 45}, {430, 30, 6, 90}};
  p.setPen(Qt::NoPen);
  for (auto& b : bubbles) {
    p.setBrush(QColor(255, 255, 255, b.alpha));
    p.drawEllipse(QPointF(b.x, b.y), b.r, b.r);
  }
  // The bottom row of the 60, painted last so that the bubbles reaching past it do not cover the
  // line.
  p.fillRect(QRectF(0, 59, 960, 1), QColor(0xE8, 0xC8, 0x8A));
}

void avatar(QPainter& p) {
  p.setPen(QPen(Qt::white, 2));
  p.setBrush(k_cream);
  // The 2 px pen is centred on this circle, so the ring covers 0 to 40 and just fills the picture.
  p.drawEllipse(QRectF(1, 1, 38, 38));
  QPainterPath clip;
  clip.addEllipse(QRectF(2, 2, 36, 36));
  // The clip runs along the ring's inner edge (2 to 38). Without it the lower ellipse, which
  // reaches y 50, would paint over the ring. It stays in force, so anything added below is cut
  // too.
  p.setClipPath(clip);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xE3, 0xB5, 0x6A));
  p.drawEllipse(QPointF(20, 16), 7.5, 7.5);
  p.drawEllipse(QPointF(20, 38), 14, 12);
}

// y grows downwards, so the upward form has its middle point at 6 and its ends at 10.5. Both forms
// fill the same box, so swapping them does not shift the arrow.
void chevron(QPainter& p, bool up, QColor c) {
  p.setPen(round_pen(c, 2));
  p.setBrush(Qt::NoBrush);
  QPainterPath path;
  if (up) {
    path.moveTo(3.5, 10.5);
    path.lineTo(8, 6);
    path.lineTo(12.5, 10.5);
  } else {
    path.moveTo(3.5, 6);
    path.lineTo(8, 10.5);
    path.lineTo(12.5, 6);
  }
  p.drawPath(path);
}

// Leaves the painter without a pen, so a caller has to draw it first and set its own pen
// afterwards, as the icons below do.
void hot_disc(QPainter& p, double size) {
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 255, 255, 170));
  p.drawEllipse(QRectF(0, 0, size, size));
}

void minimise_icon(QPainter& p, bool hot) {
  if (hot) hot_disc(p, 20);
  p.setPen(round_pen(hot ? k_brown : QColor(0x7A, 0x5B, 0x40), 2));
  p.drawLine(QPointF(5.5, 10), QPointF(14.5, 10));
}

void close_icon(QPainter& p, bool hot) {
  if (hot) hot_disc(p, 20);
  p.setPen(round_pen(hot ? k_brown : QColor(0x7A, 0x5B, 0x40), 2));
  // The two strokes cross at (10, 10), the centre of the 20 px hover disc.
  p.drawLine(QPointF(6, 6), QPointF(14, 14));
  p.drawLine(QPointF(14, 6), QPointF(6, 14));
}

void back_button(QPainter& p, bool hot) {
  p.setPen(QPen(hot ? k_amber_deep : QColor(0xE8, 0xC8, 0x8A), 1.2));
  p.setBrush(hot ? QColor(255, 255, 255, 235) : QColor(255, 255, 255, 170));
  // Half a pixel of inset leaves room for the outline. The radius is more than half the height of
  // 31, so the ends become half circles.
  p.drawRoundedRect(QRectF(0.5, 0.5, 83, 31), 16, 16);
  p.setPen(round_pen(k_brown, 2));
  p.drawLine(QPointF(14, 16), QPointF(24, 16));
  QPainterPath head;
  head.moveTo(18.5, 11.5);
  head.lineTo(14, 16);
  head.lineTo(18.5, 20.5);
  // An open path is filled as if it were closed, so with the button's brush still set the arrow
  // head would get a white triangle inside it.
  p.setBrush(Qt::NoBrush);
  p.drawPath(head);
}

void clock_icon(QPainter& p) {
  p.setPen(QPen(k_brown, 2));
  p.setBrush(Qt::white);
  p.drawEllipse(QRectF(2, 2, 18, 18));
  p.setPen(round_pen(k_amber_deep, 2));
  p.drawLine(QPointF(11, 11), QPointF(11, 6.5));
  p.drawLine(QPointF(11, 11), QPointF(14.5, 12.5));
}

void lesson_book(QPainter& p) {
  p.setPen(QPen(k_brown, 2));
  p.setBrush(k_amber);
  p.drawRoundedRect(QRectF(6, 4, 32, 40), 4, 4);
  p.setBrush(k_cream);
  // The page shares the cover's top and right edges and is drawn over it, which leaves 6 px of
  // cover showing on the left and at the bottom.
  p.drawRect(QRectF(12, 4, 26, 34));
  p.setPen(round_pen(k_amber_deep, 2));
  // Lines at y 13, 21 and 29; the last stops at x 26 instead of 33, like the end of a paragraph.
  for (int i = 0; i < 3; ++i) p.drawLine(QPointF(17, 13 + i * 8), QPointF(33 - (i == 2 ? 7 : 0), 13 + i * 8));
}

// Hovering changes colours only; the geometry is the same, so the icon does not jump.
void enter_icon(QPainter& p, bool hot) {
  p.setPen(QPen(hot ? k_amber_deep : QColor(0xD9, 0xC9, 0xB8), 1.5));
  p.setBrush(hot ? k_amber : Qt::white);
  p.drawEllipse(QRectF(1, 1, 22, 22));
  p.setPen(round_pen(hot ? k_brown : k_soft_brown, 2.2));
  p.setBrush(Qt::NoBrush);
  QPainterPath arrow;
  arrow.moveTo(10, 7);
  arrow.lineTo(15, 12);
  arrow.lineTo(10, 17);
  p.drawPath(arrow);
}

// The radius is half the height, which makes the ends half circles, and the gradient spans the
// same 44 px. A new height means changing the gradient, the rectangle, the radius and the save_png
// calls.
void wide_button(QPainter& p, QColor top, QColor bottom) {
  QLinearGradient g(0, 0, 0, 44);
  g.setColorAt(0, top);
  g.setColorAt(1, bottom);
  p.setPen(Qt::NoPen);
  p.setBrush(g);
  p.drawRoundedRect(QRectF(0, 0, 160, 44), 22, 22);
}

void refresh_icon(QPainter& p, bool hot) {
  if (hot) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 200));
    p.drawRoundedRect(QRectF(0, 0, 100, 28), 14, 14);
  }
  QColor c = hot ? k_brown : k_soft_brown;
  p.setPen(round_pen(c, 1.8));
  p.setBrush(Qt::NoBrush);
  // Qt counts angles in sixteenths of a degree, counter-clockwise from three o'clock. The arc
  // starts at 60 degrees and runs 290, to 350, leaving a gap of 70 at the upper right.
  p.drawArc(QRectF(12, 8, 12, 12), 60 * 16, 290 * 16);
  p.setBrush(c);
  p.setPen(Qt::NoPen);
  QPainterPath tip;
  // The arrow tip covers the arc's starting end, which lies at about (21, 8.8).
  tip.moveTo(22.5, 6);
  tip.lineTo(25, 11);
  tip.lineTo(19.5, 11);
  tip.closeSubpath();
  p.drawPath(tip);
}

// The four page pictures share a soft ground and a shadowed disc.
void ground(QPainter& p) {
  // Has to be called before the rest of a picture, since it paints across the middle. Both stops
  // have the same colour and only the opacity falls, so the light thins out without changing its
  // tint.
  QRadialGradient glow(110, 90, 90);
  glow.setColorAt(0, QColor(0xFF, 0xE7, 0xB5));
  glow.setColorAt(1, QColor(0xFF, 0xE7, 0xB5, 0));
  p.setPen(Qt::NoPen);
  p.setBrush(glow);
  p.drawEllipse(QPointF(110, 90), 90, 70);
  p.setBrush(QColor(0xE8, 0xD5, 0xB8, 120));
  p.drawEllipse(QPointF(110, 148), 70, 8);
}

void paper(QPainter& p, QRectF r) {
  p.setPen(QPen(k_brown, 2.2));
  p.setBrush(Qt::white);
  p.drawRoundedRect(r, 6, 6);
  p.setPen(round_pen(k_line, 2));
  // Rules start 16 below the top edge, 12 apart, and stop 8 short of the bottom. For a page from y
  // 40 to 140 they fall at 56, 68 and so on to 128, seven in all.
  for (double y = r.top() + 16; y < r.bottom() - 8; y += 12) p.drawLine(QPointF(r.left() + 10, y), QPointF(r.right() - 10, y));
}

void empty_picture(QPainter& p) {
  ground(p);
  paper(p, QRectF(70, 40, 80, 100));
  // A little moon: nothing to do today.
  p.setPen(Qt::NoPen);
  p.setBrush(k_amber);
  p.drawEllipse(QPointF(160, 40), 18, 18);
  // The crescent is made by covering, not by cutting: this opaque disc, 8 right and 6 up from the
  // amber one, hides part of it and stays in the picture in its own colour.
  p.setBrush(QColor(0xFF, 0xF8, 0xEE));
  p.drawEllipse(QPointF(168, 34), 15, 15);
  p.setBrush(k_amber_deep);
  for (auto pt : {QPointF(48, 60), QPointF(180, 90), QPointF(60, 120)}) p.drawEllipse(pt, 3, 3);
}

void waiting_picture(QPainter& p) {
  ground(p);
  paper(p, QRectF(50, 50, 80, 100));
  // An hourglass beside the page.
  p.save();
  // The glass is drawn around its own waist as the origin, so left and right are mirror values and
  // the whole of it moves by changing this one point.
  p.translate(160, 80);
  p.setPen(QPen(k_brown, 2.2));
  p.setBrush(k_cream);
  QPainterPath glass;
  glass.moveTo(-18, -34);
  glass.lineTo(18, -34);
  // The outline goes down the right side through the waist, 8 px wide at y 0, along the base and
  // back up the left side.
  glass.cubicTo(18, -10, 4, -6, 4, 0);
  glass.cubicTo(4, 6, 18, 10, 18, 34);
  glass.lineTo(-18, 34);
  glass.cubicTo(-18, 10, -4, 6, -4, 0);
  glass.cubicTo(-4, -6, -18, -10, -18, -34);
  p.drawPath(glass);
  p.setPen(Qt::NoPen);
  p.setBrush(k_amber);
  QPainterPath sand;
  sand.moveTo(-12, 32);
  sand.lineTo(12, 32);
  sand.lineTo(0, 16);
  sand.closeSubpath();
  p.drawPath(sand);
  p.drawEllipse(QPointF(0, -22), 9, 5);
  p.setPen(QPen(k_brown, 3, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(-22, -36), QPointF(22, -36));
  p.drawLine(QPointF(-22, 36), QPointF(22, 36));
  p.restore();
}

void network_picture(QPainter& p) {
  ground(p);
  // A cloud with a broken link under it.
  p.setPen(QPen(k_brown, 2.2));
  p.setBrush(Qt::white);
  QPainterPath cloud;
  // The shapes overlap, and the default odd-even rule would leave holes where two of them do. With
  // winding fill, simplified() below merges them into one outline, so the pen draws no inner
  // edges.
  cloud.setFillRule(Qt::WindingFill);
  cloud.addEllipse(QPointF(85, 70), 26, 22);
  cloud.addEllipse(QPointF(115, 58), 30, 28);
  cloud.addEllipse(QPointF(145, 72), 24, 20);
  cloud.addRoundedRect(QRectF(62, 70, 108, 24), 12, 12);
  p.drawPath(cloud.simplified());
  p.setPen(round_pen(k_brown, 3));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(76, 112, 34, 16), 8, 8);
  p.drawRoundedRect(QRectF(122, 112, 34, 16), 8, 8);
  p.setPen(round_pen(k_error, 3));
  // The slash runs through the 12 px gap between the two links, x 110 to 122.
  p.drawLine(QPointF(112, 106), QPointF(120, 134));
  p.setPen(Qt::NoPen);
  p.setBrush(k_error);
  p.drawEllipse(QPointF(170, 44), 11, 11);
  p.setPen(round_pen(Qt::white, 2.4));
  p.drawLine(QPointF(170, 38), QPointF(170, 45));
  // With a round pen a point becomes a dot as wide as the pen, here the foot of the exclamation
  // mark.
  p.drawPoint(QPointF(170, 50));
}

void pen_off_picture(QPainter& p) {
  ground(p);
  paper(p, QRectF(46, 46, 80, 100));
  p.save();
  p.translate(140, 90);
  // Turns clockwise about the point just set by translate. In the other order the shift itself
  // would be turned and the pen would land elsewhere.
  p.rotate(35);
  p.setPen(QPen(k_brown, 2.2));
  p.setBrush(k_amber);
  p.drawRoundedRect(QRectF(-8, -54, 16, 56), 5, 5);
  QPainterPath nib;
  nib.moveTo(-8, 2);
  nib.lineTo(8, 2);
  nib.lineTo(0, 16);
  nib.closeSubpath();
  p.setBrush(k_cream);
  p.drawPath(nib);
  p.restore();
  // Signal arcs, crossed out: the pen is not linked.
  p.setPen(round_pen(k_soft_brown, 2.4));
  p.setBrush(Qt::NoBrush);
  for (int i = 1; i <= 3; ++i) {
    double r = 8.0 * i;
    // Arcs of radius 8, 16 and 24 about (178, 40), from 200 to 310 degrees, which is the lower
    // side of the circle, facing the pen.
    p.drawArc(QRectF(178 - r, 40 - r, 2 * r, 2 * r), 200 * 16, 110 * 16);
  }
  p.setPen(round_pen(k_error, 3));
  p.drawLine(QPointF(160, 22), QPointF(192, 54));
}

}  // namespace

// Called by skin_art's main with the skin folder.
bool draw_main_window_art(const QString& skin_folder) {
  QString folder = skin_folder + "/main";
  // mkpath also succeeds when the folder is already there, so a rerun goes on to write the
  // pictures again.
  if (!QDir().mkpath(folder)) return false;
  bool ok = true;
  // Unlike &&, &= still runs the call on its right after a failure, so one picture that cannot be
  // written does not keep the others from being drawn.
  ok &= save_png(folder, "title.png", 960, 60, title);
  ok &= save_png(folder, "avatar.png", 40, 40, avatar);
  ok &= save_png(folder, "detail_nor.png", 16, 16, [](QPainter& p) { chevron(p, false, k_soft_brown); });
  ok &= save_png(folder, "detail_hot.png", 16, 16, [](QPainter& p) { chevron(p, false, k_brown); });
  ok &= save_png(folder, "detail_sel.png", 16, 16, [](QPainter& p) { chevron(p, true, k_brown); });
  ok &= save_png(folder, "min_nor.png", 20, 20, [](QPainter& p) { minimise_icon(p, false); });
  ok &= save_png(folder, "min_hot.png", 20, 20, [](QPainter& p) { minimise_icon(p, true); });
  ok &= save_png(folder, "close_nor.png", 20, 20, [](QPainter& p) { close_icon(p, false); });
  ok &= save_png(folder, "close_hot.png", 20, 20, [](QPainter& p) { close_icon(p, true); });
  ok &= save_png(folder, "back_nor.png", 84, 32, [](QPainter& p) { back_button(p, false); });
  ok &= save_png(folder, "back_hot.png", 84, 32, [](QPainter& p) { back_button(p, true); });
  ok &= save_png(folder, "clock.png", 22, 22, clock_icon);
  ok &= save_png(folder, "lesson.png", 44, 48, lesson_book);
  ok &= save_png(folder, "enter.png", 24, 24, [](QPainter& p) { enter_icon(p, false); });
  ok &= save_png(folder, "enter_hover.png", 24, 24, [](QPainter& p) { enter_icon(p, true); });
  ok &= save_png(folder, "btn_nor.png", 160, 44, [](QPainter& p) { wide_button(p, QColor(0xFF, 0xD0, 0x66), k_amber_deep); });
  ok &= save_png(folder, "btn_hot.png", 160, 44, [](QPainter& p) { wide_button(p, QColor(0xFF, 0xDA, 0x80), QColor(0xFF, 0xBC, 0x48)); });
  // The pressed gradient begins with the colour the normal one ends in, so the button darkens as a
  // whole.
  ok &= save_png(folder, "btn_push.png", 160, 44, [](QPainter& p) { wide_button(p, k_amber_deep, QColor(0xF0, 0x9A, 0x1E)); });
  ok &= save_png(folder, "btn_light.png", 160, 44, [](QPainter& p) { wide_button(p, QColor(0xFF, 0xF3, 0xDC), QColor(0xFC, 0xE6, 0xC0)); });
  ok &= save_png(folder, "refresh_nor.png", 100, 28, [](QPainter& p) { refresh_icon(p, false); });
  ok &= save_png(folder, "refresh_hot.png", 100, 28, [](QPainter& p) { refresh_icon(p, true); });
  // These four have to stay 220 x 160: ground() centres its glow and shadow on x 110.
  ok &= save_png(folder, "empty.png", 220, 160, empty_picture);
  ok &= save_png(folder, "waiting.png", 220, 160, waiting_picture);
  ok &= save_png(folder, "network.png", 220, 160, network_picture);
  ok &= save_png(folder, "pen_off.png", 220, 160, pen_off_picture);
  return ok;
}
