// Draws the pictures of the question page and its small windows: the ruled
// background of the page, the four floating buttons, the popup and the
// message box (skin/html, skin/float, skin/popup, skin/msgbox).
#include "tools/skin_art/question_art.h"

#include <QColor>
#include <QDir>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <functional>

#include "tools/skin_art/art_support.h"

namespace {

// Card edges, and the pen page's paper and rule colours so both halves of the
// question page look like one sheet.
const QColor k_border(0xE8, 0xDF, 0xD3);
const QColor k_paper(0xFF, 0xFE, 0xFA);
const QColor k_rule(0xE3, 0xE3, 0xE3);
const QColor k_margin(0xF6, 0xCF, 0x95);
const QColor k_ok(0x5C, 0xB8, 0x5C);

// One line of the page: the template repeats it downwards, one rule every 32 px,
// with the margin line where the text starts.
void ruled_line(QPainter& p) {
  p.setRenderHint(QPainter::Antialiasing, false);
  p.fillRect(QRect(0, 0, 1200, 32), k_paper);
  p.fillRect(QRect(0, 31, 1200, 1), k_rule);
  p.fillRect(QRect(44, 0, 1, 32), k_margin);
  p.fillRect(QRect(47, 0, 1, 32), k_margin);
}

void pill(QPainter& p, const QRectF& r, const QColor& fill_top, const QColor& fill_bottom, const QColor& edge) {
  QLinearGradient g(r.topLeft(), r.bottomLeft());
  g.setColorAt(0, fill_top);
  g.setColorAt(1, fill_bottom);
  p.setPen(QPen(edge, 1.5));
  p.setBrush(g);
  p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
}

void wide_button(QPainter& p, bool filled, int state) {
  QRectF r(1, 1, 148, 38);
  if (filled) {
    const QColor tops[] = {QColor(0xFF, 0xD0, 0x66), QColor(0xFF, 0xDA, 0x80), k_amber_deep};
    const QColor bottoms[] = {k_amber_deep, QColor(0xFF, 0xBC, 0x48), QColor(0xF0, 0x9A, 0x1E)};
    pill(p, r, tops[state], bottoms[state], QColor(0xE8, 0x96, 0x1C));
  } else {
    const QColor fills[] = {Qt::white, k_cream, QColor(0xFF, 0xEC, 0xC8)};
    pill(p, r, fills[state], fills[state], k_amber_deep);
  }
}

// The small windows are opaque: every picture fills its window to the edges.
void popup_card(QPainter& p) {
  p.setRenderHint(QPainter::Antialiasing, false);
  p.fillRect(QRect(0, 0, 100, 50), Qt::white);
  p.setPen(k_border);
  p.setBrush(Qt::NoBrush);
  p.drawRect(QRect(0, 0, 99, 49));
}

void popup_item(QPainter& p) {
  p.setPen(Qt::NoPen);
  p.setBrush(k_cream);
  p.drawRoundedRect(QRectF(4, 4, 92, 42), 4, 4);
}

void msgbox_card(QPainter& p) {
  p.setRenderHint(QPainter::Antialiasing, false);
  p.fillRect(QRect(0, 0, 280, 140), Qt::white);
  QLinearGradient band(0, 0, 0, 6);
  band.setColorAt(0, k_amber);
  band.setColorAt(1, k_amber_deep);
  p.fillRect(QRect(0, 0, 280, 6), band);
  p.setPen(k_border);
  p.setBrush(Qt::NoBrush);
  p.drawRect(QRect(0, 0, 279, 139));
}

void check_mark(QPainter& p) {
  p.setPen(Qt::NoPen);
  p.setBrush(k_ok);
  p.drawEllipse(QRectF(1, 1, 38, 38));
  p.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  QPainterPath tick;
  tick.moveTo(11, 20.5);
  tick.lineTo(17.5, 27);
  tick.lineTo(29, 14);
  p.setBrush(Qt::NoBrush);
  p.drawPath(tick);
}

}  // namespace

bool draw_question_art(const QString& skin_folder) {
  const QString html = skin_folder + "/html";
  const QString floating = skin_folder + "/float";
  const QString popup = skin_folder + "/popup";
  const QString msgbox = skin_folder + "/msgbox";
  for (const QString& folder : {html, floating, popup, msgbox}) {
    if (!QDir().mkpath(folder)) return false;
  }
  bool ok = true;
  ok &= save_png(html, "background.png", 1200, 32, ruled_line);
  const char* states[] = {"nor", "hot", "push"};
  for (int s = 0; s < 3; ++s) {
    ok &= save_png(floating, QString("clean_%1.png").arg(states[s]), 150, 40, [s](QPainter& p) { wide_button(p, false, s); });
    ok &= save_png(floating, QString("submit_%1.png").arg(states[s]), 150, 40, [s](QPainter& p) { wide_button(p, true, s); });
  }
  ok &= save_png(popup, "bg.png", 100, 50, popup_card);
  ok &= save_png(popup, "item_hot.png", 100, 50, popup_item);
  ok &= save_png(msgbox, "bg.png", 280, 140, msgbox_card);
  ok &= save_png(msgbox, "ok.png", 40, 40, check_mark);
  return ok;
}
