// The base control and the widget that shows every control: state, painting, mouse.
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
#include <mutex>
#include <unordered_set>

#include "platform/toolkit/CPaintManagerUI.h"
#include "platform/toolkit/attributes.h"
#include "platform/toolkit/control_support.h"
#include "platform/toolkit/control_widget.h"

using namespace control_support;

namespace {

std::mutex g_alive_mutex;
std::unordered_set<const CControlUI*>& alive_set() {
  static std::unordered_set<const CControlUI*> set;
  return set;
}

}  // namespace

bool control_alive(const CControlUI* control) {
  std::lock_guard<std::mutex> lock(g_alive_mutex);
  return alive_set().count(control) != 0;
}

// ---- control_widget ---------------------------------------------------------

control_widget::control_widget(CControlUI* o, QWidget* parent) : QWidget(parent), owner(o) {
  setAttribute(Qt::WA_Hover, o && o->wants_mouse());
  setMouseTracking(o && o->wants_mouse());
}

control_widget::~control_widget() = default;

void control_widget::paintEvent(QPaintEvent*) {
  if (!owner) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setRenderHint(QPainter::SmoothPixmapTransform, true);
  owner->paint(p, rect());
}

void control_widget::resizeEvent(QResizeEvent*) {
  if (owner) owner->on_resized();
}

void control_widget::enterEvent(QEnterEvent* e) {
  if (owner && owner->wants_mouse()) owner->on_mouse_enter();
  QWidget::enterEvent(e);
}

void control_widget::leaveEvent(QEvent* e) {
  if (owner && owner->wants_mouse()) owner->on_mouse_leave();
  QWidget::leaveEvent(e);
}

void control_widget::mousePressEvent(QMouseEvent* e) {
  if (!owner || !owner->wants_mouse() || e->button() != Qt::LeftButton) {
    e->ignore();
    return;
  }
  pressed_ = true;
  owner->on_mouse_press();
  e->accept();
}

void control_widget::mouseReleaseEvent(QMouseEvent* e) {
  if (!owner || !owner->wants_mouse() || e->button() != Qt::LeftButton || !pressed_) {
    e->ignore();
    return;
  }
  pressed_ = false;
  e->accept();
  // The handler may delete the control (and schedule this widget's deletion).
  owner->on_mouse_release(rect().contains(e->position().toPoint()));
}

void control_widget::mouseDoubleClickEvent(QMouseEvent* e) {
  if (!owner || !owner->wants_mouse()) {
    e->ignore();
    return;
  }
  mousePressEvent(e);
}

void control_widget::mouseMoveEvent(QMouseEvent* e) {
  if (!owner || !owner->wants_mouse()) e->ignore();
}

// ---- CControlUI -------------------------------------------------------------

CControlUI::CControlUI() {
  std::lock_guard<std::mutex> lock(g_alive_mutex);
  alive_set().insert(this);
}

CControlUI::~CControlUI() {
  {
    std::lock_guard<std::mutex> lock(g_alive_mutex);
    alive_set().erase(this);
  }
  if (widget_) {
    widget_->owner = nullptr;
    widget_->hide();
    // Later, not now: we may be inside one of this widget's own event handlers.
    widget_->deleteLater();
    widget_ = nullptr;
  }
}

QWidget* CControlUI::widget() const { return widget_; }

bool CControlUI::on_ui_thread() const {
  auto* app = QCoreApplication::instance();
  return !app || QThread::currentThread() == app->thread();
}

QWidget* CControlUI::create_widget(QWidget* parent) { return new control_widget(this, parent); }

void CControlUI::attach(CPaintManagerUI* manager, QWidget* parent_widget) {
  manager_ = manager;
  if (!widget_) {
    QWidget* w = create_widget(parent_widget);
    widget_ = static_cast<control_widget*>(w);
  }
  widget_->setToolTip(qs(tooltip_));
  widget_->setEnabled(enabled_);
  widget_->setVisible(visible_);
}

CControlUI* CControlUI::find_control(const std::u16string& name) {
  return name_ == name ? this : nullptr;
}

void CControlUI::collect_by_class(const std::u16string& cls, std::vector<CControlUI*>& out) {
  if (GetClass() == cls) out.push_back(this);
}

void CControlUI::Invalidate() {
  if (widget_ && on_ui_thread()) widget_->update();
}

void CControlUI::need_parent_update() {
  if (!on_ui_thread()) return;
  if (auto* c = dynamic_cast<CContainerUI*>(parent_)) {
    c->layout_children();
  } else if (widget_ && !parent_ && widget_->parentWidget()) {
    widget_->setGeometry(widget_->parentWidget()->rect());
  }
}

void CControlUI::SetText(const std::u16string& text) {
  if (!on_ui_thread() && widget_) {
    post_to_widget(widget_, [w = widget_, text] {
      if (w->owner) w->owner->SetText(text);
    });
    return;
  }
  text_ = text;
  Invalidate();
  if (auto_width_) need_parent_update();
}

void CControlUI::SetToolTip(const std::u16string& tip) {
  tooltip_ = tip;
  if (widget_) widget_->setToolTip(qs(tip));
}

void CControlUI::SetVisible(bool visible) {
  if (visible_ == visible) return;
  visible_ = visible;
  if (widget_) widget_->setVisible(visible);
  need_parent_update();
}

void CControlUI::SetEnabled(bool enabled) {
  enabled_ = enabled;
  if (!enabled) {
    hot_ = false;
    pushed_ = false;
  }
  if (widget_) widget_->setEnabled(enabled);
  Invalidate();
}

void CControlUI::SetFixedWidth(int width) {
  fixed_width_ = std::max(0, width);
  need_parent_update();
}

void CControlUI::SetFixedHeight(int height) {
  fixed_height_ = std::max(0, height);
  need_parent_update();
}

void CControlUI::SetAutoCalcWidth(bool on) {
  auto_width_ = on;
  need_parent_update();
}

void CControlUI::SetPadding(RECT padding) {
  padding_ = padding;
  need_parent_update();
}

void CControlUI::SetBkColor(std::uint32_t argb) { bk_color_ = argb; Invalidate(); }
void CControlUI::SetBkImage(const std::u16string& image) { bk_image_ = image; Invalidate(); }
void CControlUI::SetBorderSize(int size) { border_size_ = std::max(0, size); Invalidate(); }
void CControlUI::SetBorderColor(std::uint32_t argb) { border_color_ = argb; Invalidate(); }
void CControlUI::SetBorderRound(SIZE round) { border_round_ = round; Invalidate(); }
void CControlUI::SetTextColor(std::uint32_t argb) { text_color_ = argb; Invalidate(); }
void CControlUI::SetDisabledTextColor(std::uint32_t argb) { disabled_text_color_ = argb; Invalidate(); }
void CControlUI::SetFont(int index) { font_ = index; Invalidate(); need_parent_update(); }
void CControlUI::SetTextPadding(RECT padding) { text_padding_ = padding; Invalidate(); }

RECT CControlUI::GetPos() const {
  if (!widget_) return {};
  QWidget* top = widget_->window();
  QPoint o = widget_->mapTo(top, QPoint(0, 0));
  return RECT{o.x(), o.y(), o.x() + widget_->width(), o.y() + widget_->height()};
}

void CControlUI::SetFocus() {
  if (widget_) widget_->setFocus(Qt::OtherFocusReason);
}

bool CControlUI::IsFocused() const {
  return widget_ && (widget_->hasFocus() || widget_->isAncestorOf(QApplication::focusWidget()));
}

bool CControlUI::Activate() {
  if (!enabled_ || !visible_) return false;
  send_notify("click");
  return true;
}

void CControlUI::send_notify(const char* type, std::uintptr_t wparam, std::intptr_t lparam) {
  if (manager_) manager_->SendNotify(this, type, wparam, lparam);
}

SIZE CControlUI::EstimateSize() const { return SIZE{fixed_width_, fixed_height_}; }

void CControlUI::SetAttributeList(const std::u16string& list) {
  for (auto& [name, value] : attributes::parse_list(list)) SetAttribute(name, value);
}

void CControlUI::SetAttribute(const std::u16string& name, const std::u16string& value) {
  using namespace attributes;
  if (name == u"name") {
    SetName(value);
  } else if (name == u"text") {
    SetText(value);
  } else if (name == u"tooltip") {
    SetToolTip(value);
  } else if (name == u"width") {
    if (auto n = parse_int(value)) SetFixedWidth(*n);
  } else if (name == u"height") {
    if (auto n = parse_int(value)) SetFixedHeight(*n);
  } else if (name == u"padding") {
    if (auto r = parse_rect(value)) SetPadding(*r);
  } else if (name == u"textpadding") {
    if (auto r = parse_rect(value)) SetTextPadding(*r);
  } else if (name == u"bkcolor") {
    if (auto c = parse_color(value)) SetBkColor(*c);
  } else if (name == u"bkimage") {
    SetBkImage(value);
  } else if (name == u"bordersize") {
    if (auto n = parse_int(value)) SetBorderSize(*n);
  } else if (name == u"bordercolor") {
    if (auto c = parse_color(value)) SetBorderColor(*c);
  } else if (name == u"borderround") {
    if (auto s = parse_size(value)) SetBorderRound(*s);
  } else if (name == u"textcolor") {
    if (auto c = parse_color(value)) SetTextColor(*c);
  } else if (name == u"disabledtextcolor") {
    if (auto c = parse_color(value)) SetDisabledTextColor(*c);
  } else if (name == u"font") {
    if (auto n = parse_int(value)) SetFont(*n);
  } else if (name == u"align") {
    unsigned a = align_ & ~(DT_CENTER | DT_RIGHT);
    if (value.find(u"center") != std::u16string::npos) a |= DT_CENTER;
    if (value.find(u"right") != std::u16string::npos) a |= DT_RIGHT;
    if (value.find(u"top") != std::u16string::npos) a = (a & ~(DT_VCENTER | DT_BOTTOM)) | DT_TOP;
    if (value.find(u"bottom") != std::u16string::npos) a = (a & ~(DT_VCENTER | DT_TOP)) | DT_BOTTOM;
    if (value.find(u"vcenter") != std::u16string::npos) a = (a & ~(DT_TOP | DT_BOTTOM)) | DT_VCENTER;
    SetTextStyle(a);
  } else if (name == u"valign") {
    unsigned a = align_ & ~(DT_TOP | DT_BOTTOM | DT_VCENTER);
    if (value == u"top") a |= DT_TOP;
    else if (value == u"bottom") a |= DT_BOTTOM;
    else a |= DT_VCENTER;
    SetTextStyle(a);
  } else if (name == u"wordbreak") {
    SetTextStyle(parse_bool(value) ? (align_ | DT_WORDBREAK) & ~DT_SINGLELINE : align_ & ~DT_WORDBREAK);
  } else if (name == u"autocalcwidth") {
    SetAutoCalcWidth(parse_bool(value));
  } else if (name == u"visible") {
    SetVisible(parse_bool(value));
  } else if (name == u"enabled") {
    SetEnabled(parse_bool(value));
  } else {
    qDebug("toolkit: attribute \"%s\" of %s ignored", qs(name).toUtf8().constData(),
           qs(GetClass()).toUtf8().constData());
  }
}

QFont CControlUI::text_font() const {
  return manager_ ? manager_->GetFont(font_) : QFont();
}

void CControlUI::draw_image(QPainter& p, const QRect& rect, const std::u16string& image) const {
  if (image.empty()) return;
  attributes::image_spec spec = attributes::parse_image(image);
  if (spec.file.empty()) return;
  QString path = qs(spec.file);
  if (QFileInfo(path).isRelative() && manager_) path = qs(manager_->GetSkinPath()) + path;
  QFileInfo info(path);
  QString key = path + QString::number(info.lastModified().toMSecsSinceEpoch());
  QPixmap pm;
  if (!QPixmapCache::find(key, &pm)) {
    if (!pm.load(path)) return;
    QPixmapCache::insert(key, pm);
  }
  QRect target = rect;
  if (spec.dest) target = QRect(rect.left() + spec.dest->left, rect.top() + spec.dest->top,
                                spec.dest->width(), spec.dest->height());
  p.drawPixmap(target, pm);
}

void CControlUI::draw_text(QPainter& p, const QRect& rect, const std::u16string& text, std::uint32_t color) const {
  if (text.empty()) return;
  QRect r = rect.adjusted(text_padding_.left, text_padding_.top, -text_padding_.right, -text_padding_.bottom);
  p.setFont(text_font());
  p.setPen(to_qcolor(color));
  int flags = static_cast<int>(to_qt_align(align_));
  if (align_ & DT_WORDBREAK) flags |= Qt::TextWordWrap;
  else flags |= Qt::TextSingleLine;
  p.drawText(r, flags, qs(text));
}

void CControlUI::paint(QPainter& p, const QRect& rect) {
  paint_background(p, rect);
  paint_border(p, rect);
}

void CControlUI::paint_background(QPainter& p, const QRect& rect) {
  if (bk_color_ >> 24) {
    if (border_round_.cx > 0 || border_round_.cy > 0) {
      QPainterPath path;
      path.addRoundedRect(QRectF(rect), border_round_.cx / 2.0, border_round_.cy / 2.0);
      p.fillPath(path, to_qcolor(bk_color_));
    } else {
      p.fillRect(rect, to_qcolor(bk_color_));
    }
  }
  draw_image(p, rect, bk_image_);
}

void CControlUI::paint_border(QPainter& p, const QRect& rect) {
  if (border_size_ <= 0 || !(border_color_ >> 24)) return;
  QPen pen(to_qcolor(border_color_));
  pen.setWidth(border_size_);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  qreal half = border_size_ / 2.0;
  QRectF r = QRectF(rect).adjusted(half, half, -half, -half);
  if (border_round_.cx > 0 || border_round_.cy > 0) {
    p.drawRoundedRect(r, border_round_.cx / 2.0, border_round_.cy / 2.0);
  } else {
    p.drawRect(r);
  }
}
