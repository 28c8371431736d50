// Labels, texts, buttons and options.
#include "platform/toolkit/controls.h"

#include <QAccessible>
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

// ---- CLabelUI, CTextUI ------------------------------------------------------

void CLabelUI::SetAttribute(const std::u16string& name, const std::u16string& value) {
  CControlUI::SetAttribute(name, value);
}

// Painted back to front: the border comes last so that neither a background picture nor the text
// covers it.
void CLabelUI::paint(QPainter& p, const QRect& rect) {
  paint_background(p, rect);
  draw_text(p, rect, text_, enabled_ ? text_color_ : disabled_text_color_);
  paint_border(p, rect);
}

SIZE CLabelUI::EstimateSize() const {
  SIZE s = CControlUI::EstimateSize();
  if (auto_width_) {
    QFontMetrics fm(text_font());
    RECT pad = scaled(text_padding_);
    // The measured text replaces any fixed width. The padding is the one draw_text takes off
    // again, so the text fits with 2 pixels to spare: text 50 wide with 4 on each side asks for 60
    // and gets 52 to draw in.
    s.cx = fm.horizontalAdvance(QString::fromStdU16String(text_)) + pad.left + pad.right + 2;
  }
  return s;
}

CTextUI::CTextUI() { align_ = DT_LEFT | DT_TOP | DT_WORDBREAK; }

// ---- CButtonUI --------------------------------------------------------------

CButtonUI::CButtonUI() { align_ = DT_CENTER | DT_VCENTER | DT_SINGLELINE; }

// The image setters store the string as written; draw_image parses and loads it at paint time. A
// repaint is enough, since pictures play no part in EstimateSize.
void CButtonUI::SetNormalImage(const std::u16string& image) { normal_image_ = image; Invalidate(); }
void CButtonUI::SetHotImage(const std::u16string& image) { hot_image_ = image; Invalidate(); }
void CButtonUI::SetPushedImage(const std::u16string& image) { pushed_image_ = image; Invalidate(); }
void CButtonUI::SetDisabledImage(const std::u16string& image) { disabled_image_ = image; Invalidate(); }
void CButtonUI::SetForeImage(const std::u16string& image) { fore_image_ = image; Invalidate(); }

void CButtonUI::SetAttribute(const std::u16string& name, const std::u16string& value) {
  if (name == u"normalimage") SetNormalImage(value);
  else if (name == u"hotimage") SetHotImage(value);
  else if (name == u"pushedimage") SetPushedImage(value);
  else if (name == u"disabledimage") SetDisabledImage(value);
  else if (name == u"foreimage") SetForeImage(value);
  else if (name == u"hottextcolor") {
    // A colour that does not parse leaves the earlier one in place.
    if (auto c = attributes::parse_color(value)) hot_text_color_ = *c;
  } else {
    CLabelUI::SetAttribute(name, value);
  }
}

// Each state falls back to a plainer one when its picture is not set: a pressed button without a
// pushed image shows the hot image, and without that the normal one.
std::u16string CButtonUI::state_image() const {
  if (!enabled_ && !disabled_image_.empty()) return disabled_image_;
  if (pushed_ && !pushed_image_.empty()) return pushed_image_;
  if ((hot_ || pushed_) && !hot_image_.empty()) return hot_image_;
  return normal_image_;
}

void CButtonUI::paint(QPainter& p, const QRect& rect) {
  paint_background(p, rect);
  draw_image(p, rect, state_image());
  draw_image(p, rect, fore_image_);
  // A hot text colour of 0 means not set, so the button keeps its usual text colour under the
  // mouse.
  std::uint32_t color = !enabled_ ? disabled_text_color_ : (hot_ && hot_text_color_ ? hot_text_color_ : text_color_);
  draw_text(p, rect, text_, color);
  paint_border(p, rect);
}

void CButtonUI::on_mouse_enter() {
  if (!enabled_) return;
  hot_ = true;
  Invalidate();
}

void CButtonUI::on_mouse_leave() {
  hot_ = false;
  Invalidate();
}

void CButtonUI::on_mouse_press() {
  if (!enabled_) return;
  pushed_ = true;
  Invalidate();
}

void CButtonUI::on_mouse_release(bool inside) {
  // The press is read before it is cleared. A button disabled while held down has lost pushed_ in
  // SetEnabled, so letting go does not click it.
  bool was_pushed = pushed_;
  pushed_ = false;
  Invalidate();
  // Activate comes last because its click handler may delete this button; no member may be touched
  // after it.
  if (inside && was_pushed && effectively_enabled(this)) Activate();
}

bool CButtonUI::on_key(int qt_key) {
  if (qt_key != Qt::Key_Space && qt_key != Qt::Key_Return && qt_key != Qt::Key_Enter) return false;
  if (effectively_enabled(this)) Activate();
  // The key counts as used even when the button is disabled, so it does not travel on to the
  // parent widget. Repeats and keys with modifiers were already held back by keyPressEvent.
  return true;
}

// ---- COptionUI --------------------------------------------------------------

void COptionUI::Selected(bool selected) {
  // Setting the state it already has ends here, so a click on the chosen option of a group sends
  // "click" but no second "selectchanged".
  if (selected_ == selected) return;
  selected_ = selected;
  // The group is searched through the manager's whole tree, not just among siblings. Without a
  // manager or a root only this option's own state changes.
  if (selected_ && !group_.empty() && manager_ && manager_->GetRoot()) {
    std::vector<CControlUI*> options;
    manager_->GetRoot()->collect_by_class(u"OptionUI", options);
    for (CControlUI* c : options) {
      // The cast relies on every control whose GetClass() is "OptionUI" being a COptionUI; a new
      // class must not reuse that name.
      auto* o = static_cast<COptionUI*>(c);
      if (o != this && o->group_ == group_ && o->selected_) {
        // The others are cleared directly and not through Selected(false), so listeners get one
        // "selectchanged", from the newly chosen option.
        o->selected_ = false;
        o->Invalidate();
      }
    }
  }
  Invalidate();
  if (widget_) {
    QAccessible::State changed;
    changed.checked = true;
    QAccessibleStateChangeEvent event(widget_, changed);
    QAccessible::updateAccessibility(&event);
  }
  // Sent last, when the group is consistent again and nothing more of this object is used.
  send_notify("selectchanged");
}

void COptionUI::SetSelectedImage(const std::u16string& image) { selected_image_ = image; Invalidate(); }

bool COptionUI::Activate() {
  // "click" goes out before the selection changes, so its handler still sees the old state;
  // "selectchanged" follows with the new one.
  if (!CButtonUI::Activate()) return false;
  // The click handler may have deleted this option.
  if (!control_alive(this)) return true;
  // A click can only choose an option in a group, never clear it; an option without a group
  // toggles.
  if (!group_.empty()) Selected(true);
  else Selected(!selected_);
  return true;
}

void COptionUI::SetAttribute(const std::u16string& name, const std::u16string& value) {
  // Attributes are applied in the order written, so "group" must stand before "selected" for this
  // to clear the rest of the group.
  if (name == u"selected") Selected(attributes::parse_bool(value));
  else if (name == u"group") group_ = value;
  else if (name == u"selectedimage") SetSelectedImage(value);
  else if (name == u"selectedhotimage") selected_hot_image_ = value;
  else if (name == u"selectedtextcolor") {
    if (auto c = attributes::parse_color(value)) selected_text_color_ = *c;
  } else {
    CButtonUI::SetAttribute(name, value);
  }
}

// The selected pictures win over the disabled and pushed ones; the button's own choice applies
// only when the option is not selected or has no selected picture.
std::u16string COptionUI::state_image() const {
  if (selected_) {
    if (hot_ && !selected_hot_image_.empty()) return selected_hot_image_;
    if (!selected_image_.empty()) return selected_image_;
  }
  return CButtonUI::state_image();
}

void COptionUI::paint(QPainter& p, const QRect& rect) {
  paint_background(p, rect);
  draw_image(p, rect, state_image());
  // The fore image belongs to the unselected look only.
  if (!selected_) draw_image(p, rect, fore_image_);
  std::uint32_t color = !enabled_ ? disabled_text_color_
                        : (selected_ && selected_text_color_) ? selected_text_color_
                        : (hot_ && hot_text_color_) ? hot_text_color_ : text_color_;
  draw_text(p, rect, text_, color);
  paint_border(p, rect);
}
