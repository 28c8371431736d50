// The progress bar.
#include "platform/toolkit/controls.h"

#include <QApplication>
#include <QFileInfo>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPixmapCache>
#include <QThread>

#include <algorithm>

#include "platform/toolkit/CPaintManagerUI.h"
#include "platform/toolkit/attributes.h"
#include "platform/toolkit/control_support.h"
#include "platform/toolkit/control_widget.h"

using namespace control_support;

// ---- CProgressUI ------------------------------------------------------------

void CProgressUI::SetMinValue(int v) { min_ = v; Invalidate(); }
void CProgressUI::SetMaxValue(int v) { max_ = v; Invalidate(); }

// Off the user-interface thread a control with a widget posts the call to that widget and returns
// before the value changes; without a widget the value is set at once on the calling thread.
void CProgressUI::SetValue(int value) {
  if (!on_ui_thread() && widget_) {
    post_to_widget(widget_, [w = widget_, value] {
      // The control is looked up through the widget's owner only when the closure runs; if that is
      // null or no progress bar, the value is dropped.
      if (auto* self = dynamic_cast<CProgressUI*>(w->owner)) self->SetValue(value);
    });
    return;
  }
  // std::clamp needs its low bound first, so the limits are ordered here: with min 100 and max 0,
  // a value of 150 becomes 100.
  value_ = std::clamp(value, std::min(min_, max_), std::max(min_, max_));
  Invalidate();
}

void CProgressUI::SetForeImage(const std::u16string& image) { fore_image_ = image; Invalidate(); }

void CProgressUI::SetAttribute(const std::u16string& name, const std::u16string& value) {
  using namespace attributes;
  if (name == u"min") { if (auto n = parse_int(value)) SetMinValue(*n); }
  else if (name == u"max") { if (auto n = parse_int(value)) SetMaxValue(*n); }
  else if (name == u"value") { if (auto n = parse_int(value)) SetValue(*n); }
  else if (name == u"foreimage") SetForeImage(value);
  else if (name == u"forecolor") { if (auto c = parse_color(value)) fore_color_ = *c; }
  else if (name == u"hor") {}
  else CLabelUI::SetAttribute(name, value);
}

void CProgressUI::paint(QPainter& p, const QRect& rect) {
  paint_background(p, rect);
  if (max_ > min_) {
    // The product is taken in 64 bits so that a large range cannot overflow it. Width 200, range 0
    // to 100 and value 25 give 200 * 25 / 100 = 50 pixels.
    int w = static_cast<int>(static_cast<long long>(rect.width()) * (value_ - min_) / (max_ - min_));
    QRect done(rect.left(), rect.top(), w, rect.height());
    p.save();
    // Image and rounded shape are laid out over the whole bar and cut off here, so progress
    // uncovers them instead of stretching them.
    p.setClipRect(done);
    if (!fore_image_.empty()) {
      draw_image(p, rect, fore_image_);
    } else {
      QPainterPath path;
      path.addRoundedRect(QRectF(rect), border_round_.cx / 2.0, border_round_.cy / 2.0);
      p.fillPath(path, to_qcolor(fore_color_));
    }
    p.restore();
  }
  draw_text(p, rect, text_, text_color_);
  paint_border(p, rect);
}
