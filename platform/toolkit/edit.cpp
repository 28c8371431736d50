// The one-line text box.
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

#include <QLineEdit>
#include <QValidator>

#include "platform/toolkit/CPaintManagerUI.h"
#include "platform/toolkit/attributes.h"
#include "platform/toolkit/control_support.h"
#include "platform/toolkit/control_widget.h"

using namespace control_support;

// ---- CEditUI ----------------------------------------------------------------

namespace {

// Puts a Qt line edit inside a toolkit control and keeps the two in step. The CEditUI setters
// store a value and then call sync_line_edit, which copies the whole stored setup into the line
// edit; before the widget exists that call does nothing, and create_widget applies the setup
// later. Typing travels the other way, from the line edit's signals through user_edited and
// user_pressed_return to the notifications. For number boxes a validator rewrites the input before
// the edit is reported.
class edit_widget : public control_widget {
 public:
  edit_widget(CEditUI* owner, QWidget* parent) : control_widget(owner, parent), line(new QLineEdit(this)) {
    line->setFrame(false);
    line->setAttribute(Qt::WA_MacShowFocusRect, false);
    setFocusProxy(line);
    // textEdited fires for the user's edits but not for setText, so a SetText from the program
    // sends no "textchanged".
    QObject::connect(line, &QLineEdit::textEdited, line, [this](const QString& text) {
      if (auto* e = static_cast<CEditUI*>(this->owner)) e->user_edited(text.toStdU16String());
    });
    QObject::connect(line, &QLineEdit::returnPressed, line, [this] {
      if (auto* e = static_cast<CEditUI*>(this->owner)) e->user_pressed_return();
    });
    // The focus proxy hands the focus to the inner line edit, so its focus events are watched here
    // and passed to focus_changed. The filter returns false so that the line edit still handles
    // them itself.
    line->installEventFilter(this);
  }
  QLineEdit* line;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == line && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
      focus_changed(event->type() == QEvent::FocusIn);
    }
    return false;
  }
};

// Keeps the digits of what is typed or pasted, up to the box's limit:
// "138 0000-0000" pasted gives 13800000000. The limit is applied here, after
// the other characters are gone, so a pasted number is not cut short.
class digits_only : public QValidator {
 public:
  digits_only(int max_chars, QObject* parent) : QValidator(parent), max_(max_chars) {}
  int max_;

  // Rewrites input in place and moves the cursor with it: new_pos counts the digits left of the
  // old cursor. For "1a2" with the cursor at 2, the text becomes "12" and the cursor 1.
  State validate(QString& input, int& pos) const override {
    QString digits;
    int new_pos = 0;
    for (int i = 0; i < input.size(); ++i) {
      if (input[i] >= '0' && input[i] <= '9') {
        digits += input[i];
        if (i < pos) ++new_pos;
      }
    }
    // Text without a single digit is refused, which leaves the box as it was. Empty text passes,
    // so the box can be cleared.
    if (digits.isEmpty() && !input.isEmpty()) return Invalid;
    // With a limit of 5, typing a sixth digit gives "123456", all digits, and is refused. Pasting
    // "12345 6" also has six digits but seven characters, so it is cut to "12345". A limit of 0 or
    // less means no limit.
    if (max_ > 0 && digits.size() > max_) {
      // Typed past the limit: refuse the key rather than cut the number.
      if (input.size() == digits.size()) return Invalid;
      digits.truncate(max_);
    }
    input = digits;
    pos = std::min(new_pos, static_cast<int>(digits.size()));
    return Acceptable;
  }
};

// The cast is unchecked: pass only the non-null widget that CEditUI::create_widget made.
edit_widget* as_edit(QWidget* w) { return static_cast<edit_widget*>(w); }

}  // namespace

CEditUI::CEditUI() {
  text_padding_ = RECT{4, 0, 4, 0};
}

// widget_ must be set before sync_line_edit, which returns at once without it. The text goes in
// last, when the length limit and validator are already in place.
QWidget* CEditUI::create_widget(QWidget* parent) {
  auto* w = new edit_widget(this, parent);
  widget_ = w;
  sync_line_edit();
  w->line->setText(QString::fromStdU16String(text_));
  return w;
}

void CEditUI::sync_line_edit() {
  if (!widget_) return;
  QLineEdit* line = as_edit(widget_)->line;
  QColor c = to_qcolor(text_color_);
  QColor tip = to_qcolor(tip_color_);
  // HexArgb keeps the alpha of the text colour. The password character is given to the style sheet
  // as its character code, so '*' becomes 42.
  line->setStyleSheet(QString("QLineEdit { background: transparent; border: none; color: %1;"
                              " lineedit-password-character: %2; }")
                          .arg(c.name(QColor::HexArgb))
                          .arg(static_cast<int>(password_char_)));
  QPalette pal = line->palette();
  pal.setColor(QPalette::PlaceholderText, tip);
  line->setPalette(pal);
  line->setFont(text_font());
  line->setEchoMode(password_ ? QLineEdit::Password : QLineEdit::Normal);
  // The line edit cuts a paste to its maximum length before the validator sees it. With a limit of
  // 11, "138 0000-0000" would shrink to "138 0000-00" and lose two digits, so number boxes get
  // Qt's default length here and leave the limit to digits_only.
  line->setMaxLength(max_chars_ > 0 && !number_only_ ? max_chars_ : 32767);
  line->setReadOnly(read_only_);
  line->setPlaceholderText(QString::fromStdU16String(tip_));
  line->setAccessibleName(QString::fromStdU16String(accessible_name()));
  // A tooltip that already serves as the name is not repeated as the description.
  line->setAccessibleDescription(tooltip_ != accessible_name() ? QString::fromStdU16String(tooltip_) : QString());
  // setValidator does not delete the previous validator. It is detached first and then deleted, or
  // each sync would leave one more child on the line edit.
  if (const QValidator* old = line->validator()) {
    line->setValidator(nullptr);
    delete old;
  }
  // The validator copies the limit when it is built, so a changed limit takes effect through this
  // new one.
  if (number_only_) line->setValidator(new digits_only(max_chars_, line));
  on_resized();
}

void CEditUI::on_resized() {
  if (!widget_) return;
  RECT pad = scaled(text_padding_);
  QRect r = widget_->rect().adjusted(pad.left, pad.top, -pad.right, -pad.bottom);
  as_edit(widget_)->line->setGeometry(r);
  // The font follows the window's content scale.
  as_edit(widget_)->line->setFont(text_font());
}

void CEditUI::SetText(const std::u16string& text) {
  if (!on_ui_thread() && widget_) {
    CControlUI::SetText(text);
    return;
  }
  text_ = text;
  if (widget_) as_edit(widget_)->line->setText(QString::fromStdU16String(text));
}

// The line edit is the authority once it exists, since it may hold less than text_: with a limit
// of 5, setting "abcdefg" leaves "abcde" in it.
std::u16string CEditUI::GetText() const {
  if (widget_) return as_edit(widget_)->line->text().toStdU16String();
  return text_;
}

// Keeps text_ current too, because create_widget fills a new line edit from it.
void CEditUI::user_edited(const std::u16string& text) {
  text_ = text;
  send_notify("textchanged");
}

void CEditUI::user_pressed_return() { send_notify("return"); }

void CEditUI::SetPasswordMode(bool on) { password_ = on; sync_line_edit(); }
void CEditUI::SetPasswordChar(char16_t c) { password_char_ = c; sync_line_edit(); }
void CEditUI::SetMaxChar(int max_chars) { max_chars_ = max_chars; sync_line_edit(); }
void CEditUI::SetReadOnly(bool on) { read_only_ = on; sync_line_edit(); }
void CEditUI::SetTipValue(const std::u16string& tip) { tip_ = tip; sync_line_edit(); }
void CEditUI::SetNumberOnly(bool on) { number_only_ = on; sync_line_edit(); }

// A screen reader names a text box by its hint, as a sighted pupil reads it.
std::u16string CEditUI::accessible_name() const {
  if (!accessible_name_.empty()) return accessible_name_;
  return tip_.empty() ? tooltip_ : tip_;
}
void CEditUI::SetNormalImage(const std::u16string& image) { normal_image_ = image; Invalidate(); }

void CEditUI::SetEnabled(bool enabled) {
  CControlUI::SetEnabled(enabled);
}

void CEditUI::SetAttribute(const std::u16string& name, const std::u16string& value) {
  using namespace attributes;
  if (name == u"normalimage") SetNormalImage(value);
  else if (name == u"hotimage") hot_image_ = value;
  else if (name == u"focusedimage") focused_image_ = value;
  else if (name == u"disabledimage") disabled_image_ = value;
  else if (name == u"password") SetPasswordMode(parse_bool(value));
  else if (name == u"passwordchar") { if (!value.empty()) SetPasswordChar(value[0]); }
  else if (name == u"maxchar") { if (auto n = parse_int(value)) SetMaxChar(*n); }
  else if (name == u"readonly") SetReadOnly(parse_bool(value));
  else if (name == u"tipvalue") SetTipValue(value);
  else if (name == u"numberonly") SetNumberOnly(parse_bool(value));
  else if (name == u"tipvaluecolor") { if (auto c = parse_color(value)) { tip_color_ = *c; sync_line_edit(); } }
  else {
    // The base class stores the value first; the sync then copies it into the line edit, which
    // does not read the control's fields itself.
    CLabelUI::SetAttribute(name, value);
    if (name == u"textcolor" || name == u"font" || name == u"textpadding" || name == u"tooltip") sync_line_edit();
  }
}

// The disabled image comes before the focused one, and a state without an image of its own falls
// back to the normal image. The text is not drawn here, since the line edit is a child widget that
// paints itself.
void CEditUI::paint(QPainter& p, const QRect& rect) {
  paint_background(p, rect);
  std::u16string image = normal_image_;
  if (!enabled_ && !disabled_image_.empty()) image = disabled_image_;
  else if (widget_ && as_edit(widget_)->line->hasFocus() && !focused_image_.empty()) image = focused_image_;
  draw_image(p, rect, image);
  paint_border(p, rect);
}
