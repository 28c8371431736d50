// Small helpers shared by the control families (toolkit-internal).
#pragma once

#include <QColor>
#include <QMetaObject>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <string>
#include <utility>

#include "platform/toolkit/controls.h"

namespace control_support {

inline QColor to_qcolor(std::uint32_t argb) { return QColor::fromRgba(static_cast<QRgb>(argb)); }

inline QString qs(const std::u16string& s) { return QString::fromStdU16String(s); }

inline Qt::Alignment to_qt_align(unsigned align) {
  Qt::Alignment a;
  if (align & DT_CENTER) a |= Qt::AlignHCenter;
  else if (align & DT_RIGHT) a |= Qt::AlignRight;
  else a |= Qt::AlignLeft;
  if (align & DT_BOTTOM) a |= Qt::AlignBottom;
  else if (align & DT_TOP) a |= Qt::AlignTop;
  else a |= Qt::AlignVCenter;
  return a;
}

// False when the control or any container above it is disabled.
inline bool effectively_enabled(const CControlUI* c) {
  for (; c; c = c->GetParent()) {
    if (!c->IsEnabled()) return false;
  }
  return true;
}

// Runs `fn` on the UI thread, or drops it if the widget is gone by then.
template <class F>
void post_to_widget(QWidget* w, F fn) {
  QMetaObject::invokeMethod(w, std::move(fn), Qt::QueuedConnection);
}

}  // namespace control_support
