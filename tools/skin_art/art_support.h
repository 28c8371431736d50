// What the skin pictures share: the login window's palette (warm amber on
// cream, brown text) and writing one drawn picture.
#pragma once

#include <QColor>
#include <QPainter>
#include <QString>

#include <functional>

inline const QColor k_amber(0xFF, 0xC6, 0x4E);
inline const QColor k_amber_deep(0xFF, 0xAE, 0x2E);
inline const QColor k_cream(0xFF, 0xF6, 0xE6);
inline const QColor k_brown(0x4E, 0x34, 0x2C);

// Draws a w x h picture on a transparent ground and writes it as
// folder/name in PNG, and drawn at twice the size as folder/name@2x.png
// (the toolkit takes that one on dense screens); false, with a line on
// stderr, when one cannot be written.
bool save_png(const QString& folder, const QString& name, int w, int h, const std::function<void(QPainter&)>& draw);
