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

#include "platform/toolkit/CPaintManagerUI.h"
#include "platform/toolkit/attributes.h"
#include "platform/toolkit/control_support.h"
#include "platform/toolkit/control_widget.h"

using namespace control_support;

// ---- CEditUI ----------------------------------------------------------------

namespace {

class edit_widget : public control_widget {
 public:
  edit_widget(CEditUI* owner, QWidget* parent) : control_widget(owner, parent), line(new QLineEdit(this)) {
    line->setFrame(false);
    line->setAttribute(Qt::WA_MacShowFocusRect, false);
    setFocusProxy(line);
    QObject::connect(line, &QLineEdit::textEdited, line, [this](const QString& text) {
      if (auto* e = static_cast<CEditUI*>(this->owner)) e->user_edited(text.toStdU16String());
    });
    QObject::connect(line, &QLineEdit::returnPressed, line, [this] {
      if (auto* e = static_cast<CEditUI*>(this->owner)) e->user_pressed_return();
    });
  }
  QLineEdit* line;
};

edit_widget* as_edit(QWidget* w) { return static_cast<edit_widget*>(w); }

}  // namespace

CEditUI::CEditUI() {
  text_padding_ = RECT{4, 0, 4, 0};
}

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
  line->setStyleSheet(QString("QLineEdit { background: transparent; border: none; color: %1;"
                              " lineedit-password-character: %2; }")
                          .arg(c.name(QColor::HexArgb))
                          .arg(static_cast<int>(password_char_)));
  QPalette pal = line->palette();
  pal.setColor(QPalette::PlaceholderText, tip);
  line->setPalette(pal);
  line->setFont(text_font());
  line->setEchoMode(password_ ? QLineEdit::Password : QLineEdit::Normal);
  line->setMaxLength(max_chars_ > 0 ? max_chars_ : 32767);
  line->setReadOnly(read_only_);
  line->setPlaceholderText(QString::fromStdU16String(tip_));
  on_resized();
}

void CEditUI::on_resized() {
  if (!widget_) return;
  QRect r = widget_->rect().adjusted(text_padding_.left, text_padding_.top, -text_padding_.right, -text_padding_.bottom);
  as_edit(widget_)->line->setGeometry(r);
}

void CEditUI::SetText(const std::u16string& text) {
  if (!on_ui_thread() && widget_) {
    CControlUI::SetText(text);
    return;
  }
  text_ = text;
  if (widget_) as_edit(widget_)->line->setText(QString::fromStdU16String(text));
}

std::u16string CEditUI::GetText() const {
  if (widget_) return as_edit(widget_)->line->text().toStdU16String();
  return text_;
}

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
  else if (name == u"tipvaluecolor") { if (auto c = parse_color(value)) { tip_color_ = *c; sync_line_edit(); } }
  else {
    CLabelUI::SetAttribute(name, value);
    if (name == u"textcolor" || name == u"font" || name == u"textpadding") sync_line_edit();
  }
}

void CEditUI::paint(QPainter& p, const QRect& rect) {
  paint_background(p, rect);
  std::u16string image = normal_image_;
  if (!enabled_ && !disabled_image_.empty()) image = disabled_image_;
  else if (widget_ && as_edit(widget_)->line->hasFocus() && !focused_image_.empty()) image = focused_image_;
  draw_image(p, rect, image);
  paint_border(p, rect);
}
