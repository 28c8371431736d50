// The base control and the widget that shows every control: state, painting, mouse.
#include "platform/toolkit/controls.h"

#include <QAccessible>
#include <QApplication>
#include <QFileInfo>
#include <QKeyEvent>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPixmapCache>
#include <QThread>
#include <QVariant>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_set>

#include "platform/toolkit/CPaintManagerUI.h"
#include "platform/toolkit/attributes.h"
#include "platform/toolkit/control_support.h"
#include "platform/toolkit/control_widget.h"

using namespace control_support;

namespace {

// The focus ring: a blue that stands out on the warm skins and on white.
const QColor k_focus_ring(0x1E, 0x6F, 0xD9);

// Guards the set below, because controls may be created on other threads and handed over through
// AddAt.
std::mutex g_alive_mutex;
std::unordered_set<const CControlUI*>& alive_set() {
  // Built on first use, so a control created during static initialisation finds it ready. Callers
  // hold g_alive_mutex while they use it.
  static std::unordered_set<const CControlUI*> set;
  return set;
}

}  // namespace

// Compares the address and never reads through it, so it may be asked about a control that is
// already deleted. Callers use it after a notification whose handler may have deleted the control.
bool control_alive(const CControlUI* control) {
  std::lock_guard<std::mutex> lock(g_alive_mutex);
  return alive_set().count(control) != 0;
}

// ---- control_widget ---------------------------------------------------------

control_widget::control_widget(CControlUI* o, QWidget* parent) : QWidget(parent), owner(o) {
  // Asked once, when the widget is created; a control whose wants_mouse() changes later keeps the
  // tracking it started with.
  setAttribute(Qt::WA_Hover, o && o->wants_mouse());
  setMouseTracking(o && o->wants_mouse());
}

control_widget::~control_widget() = default;

void control_widget::paintEvent(QPaintEvent*) {
  // The owner is null from the control's destruction until the event loop deletes this widget, and
  // events can still arrive in between. The other handlers test it for the same reason.
  if (!owner) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setRenderHint(QPainter::SmoothPixmapTransform, true);
  owner->paint(p, rect());
  // Text boxes show the ring whenever they hold the focus; other controls
  // when it came by the keyboard or the program, not with the window's
  // activation (as the system hides focus cues until the keyboard is used).
  bool focused = owner->takes_focus() && owner->IsFocused() && (focusProxy() || keyboard_focus_);
  // A control whose ring goes round a part of it leaves the ring to the part.
  if (focused && owner->focus_ring_part()) focused = false;
  // Drawn last, on top of the control's own picture. The mark is set from outside, when this
  // control is the ring part of the one that holds the focus.
  if (owner->HasFocusMark() || focused) owner->paint_focus_ring(p, rect());
}

void control_widget::keyPressEvent(QKeyEvent* e) {
  // Holding a key down acts once, because repeats are not passed on. Keys the control does not use
  // are ignored, so that Qt offers them to the parent widget.
  if (owner && !e->isAutoRepeat() && e->modifiers() == Qt::NoModifier && owner->on_key(e->key())) {
    e->accept();
    return;
  }
  e->ignore();
}

void control_widget::focusInEvent(QFocusEvent* e) {
  QWidget::focusInEvent(e);
  // Set before focus_changed, which reads it to decide whether the ring part gets its mark.
  keyboard_focus_ = e->reason() != Qt::ActiveWindowFocusReason && e->reason() != Qt::MouseFocusReason &&
                    e->reason() != Qt::PopupFocusReason;
  focus_changed(true);
}

void control_widget::focusOutEvent(QFocusEvent* e) {
  QWidget::focusOutEvent(e);
  focus_changed(false);
}

void control_widget::focus_changed(bool in) {
  update();
  if (!owner) return;
  CControlUI* control = owner;
  // The part carries the ring for this control under the same condition as in paintEvent; on
  // losing the focus the mark is always cleared.
  if (CControlUI* part = control->focus_ring_part()) part->SetFocusMark(in && (focusProxy() || keyboard_focus_));
  // The handler may delete the control, so this stays the last step.
  if (CPaintManagerUI* manager = control->GetManager()) manager->SendNotify(control, in ? "setfocus" : "killfocus");
}

void control_widget::resizeEvent(QResizeEvent*) {
  // For a container this places the children again, so a new size spreads down the tree widget by
  // widget.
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
  // An ignored event goes on to the parent widget, so a label on a button lets the button have the
  // click.
  if (!owner || !owner->wants_mouse() || e->button() != Qt::LeftButton) {
    e->ignore();
    return;
  }
  pressed_ = true;
  owner->on_mouse_press();
  e->accept();
}

void control_widget::mouseReleaseEvent(QMouseEvent* e) {
  // A release counts only after a press that began here.
  if (!owner || !owner->wants_mouse() || e->button() != Qt::LeftButton || !pressed_) {
    e->ignore();
    return;
  }
  // Cleared before the handler runs, as no member is touched after it.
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
  // Qt sends a double click in place of the second press. Taken as a press, it makes two quick
  // clicks count as two.
  mousePressEvent(e);
}

void control_widget::mouseMoveEvent(QMouseEvent* e) {
  // Mouse events arrive accepted, so a control that wants the mouse keeps its moves and the rest
  // pass to the parent.
  if (!owner || !owner->wants_mouse()) e->ignore();
}

// ---- CControlUI -------------------------------------------------------------

CControlUI::CControlUI() {
  std::lock_guard<std::mutex> lock(g_alive_mutex);
  alive_set().insert(this);
}

CControlUI::~CControlUI() {
  {
    // From here on control_alive answers false. The inner block lets go of the lock before the
    // widget is touched.
    std::lock_guard<std::mutex> lock(g_alive_mutex);
    alive_set().erase(this);
  }
  if (widget_) {
    // Cut first, so that events from hide() and those still queued find no owner.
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
  // Before the application object exists every thread counts as the UI thread, so controls can be
  // set up early.
  return !app || QThread::currentThread() == app->thread();
}

QWidget* CControlUI::create_widget(QWidget* parent) { return new control_widget(this, parent); }

void CControlUI::attach(CPaintManagerUI* manager, QWidget* parent_widget) {
  manager_ = manager;
  // Attaching again keeps the widget and only renews the manager and the state.
  if (!widget_) {
    QWidget* w = create_widget(parent_widget);
    // Every create_widget override must therefore return a control_widget.
    widget_ = static_cast<control_widget*>(w);
  }
  // Values set before the widget existed are only in the fields; these lines carry them over.
  widget_->setToolTip(qs(tooltip_));
  widget_->setEnabled(enabled_);
  widget_->setVisible(visible_);
  apply_focus_policy();
}

void CControlUI::apply_focus_policy() {
  if (!widget_) return;
  // A control with an inner editor hands the focus to it, so the policy belongs on the editor.
  QWidget* target = widget_->focusProxy() ? widget_->focusProxy() : widget_;
  if (!takes_focus()) {
    target->setFocusPolicy(Qt::NoFocus);
  } else if (target != widget_) {
    // Text boxes take a click as well as Tab.
    target->setFocusPolicy(IsTabStop() ? Qt::StrongFocus : Qt::ClickFocus);
  } else {
    // A click does not take the focus from the box the pupil types in.
    target->setFocusPolicy(IsTabStop() ? Qt::TabFocus : Qt::NoFocus);
  }
}

void CControlUI::SetTabStop(bool on) {
  tab_stop_ = on ? 1 : 0;
  apply_focus_policy();
}

// Any value but 0 counts as on, so a control that was never told otherwise is a stop unless its
// tab_stop_ starts at 0.
bool CControlUI::IsTabStop() const { return takes_focus() && tab_stop_ != 0; }

void CControlUI::SetFocusMark(bool on) {
  if (focus_mark_ == on) return;
  focus_mark_ = on;
  Invalidate();
}

void CControlUI::SetFocusRingPart(const std::u16string& name) {
  focus_ring_part_ = name;
  Invalidate();
}

CControlUI* CControlUI::focus_ring_part() {
  if (focus_ring_part_.empty()) return nullptr;
  // Looked up by name at each use, so the part may be added, replaced or deleted at any time. Only
  // this control and its descendants are searched.
  CControlUI* part = find_control(focus_ring_part_);
  // A control that names itself, or a part that does not exist, gets null and so keeps drawing its
  // own ring.
  return part != this ? part : nullptr;
}

void CControlUI::paint_focus_ring(QPainter& p, const QRect& rect) {
  // Inside the border, which the hover colours; with the control's corners.
  qreal inset = 1 + (border_size_ > 0 ? std::max(1, scaled(border_size_)) : 0);
  qreal rx = 4, ry = 4;
  if (border_round_.cx > 0 || border_round_.cy > 0) {
    // Half of borderround is the corner radius, made smaller by the inset so that both curves run
    // parallel: a round of 20 with a border of 1 at scale 1 gives an inset of 2 and a radius of 10
    // - 2 + 1 = 9, never below 4.
    rx = std::max<qreal>(4, scaled(border_round_.cx) / 2.0 - inset + 1);
    ry = std::max<qreal>(4, scaled(border_round_.cy) / 2.0 - inset + 1);
  }
  p.setPen(QPen(k_focus_ring, 2));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(rect).adjusted(inset, inset, -inset, -inset), rx, ry);
}

std::u16string CControlUI::accessible_name() const {
  // An explicit name wins over the visible text; the tooltip serves controls that show only a
  // picture.
  if (!accessible_name_.empty()) return accessible_name_;
  return text_.empty() ? tooltip_ : text_;
}

// Sizes are kept in the skin's units and scaled when used. Without a manager they pass unchanged.
int CControlUI::scaled(int v) const { return manager_ ? manager_->Scale(v) : v; }

RECT CControlUI::scaled(RECT r) const { return RECT{scaled(r.left), scaled(r.top), scaled(r.right), scaled(r.bottom)}; }

CControlUI* CControlUI::find_control(const std::u16string& name) {
  return name_ == name ? this : nullptr;
}

void CControlUI::collect_by_class(const std::u16string& cls, std::vector<CControlUI*>& out) {
  if (GetClass() == cls) out.push_back(this);
}

void CControlUI::Invalidate() {
  // Widgets may be touched on the UI thread only. Without one nothing is lost, as the first paint
  // reads the fields.
  if (widget_ && on_ui_thread()) widget_->update();
}

void CControlUI::need_parent_update() {
  if (!on_ui_thread()) return;
  // Size and visibility affect the siblings too, so the parent places all its children again.
  if (auto* c = dynamic_cast<CContainerUI*>(parent_)) {
    c->layout_children();
  } else if (widget_ && !parent_ && widget_->parentWidget()) {
    // A root control has no layout above it and fills the widget it sits in.
    widget_->setGeometry(widget_->parentWidget()->rect());
  }
}

void CControlUI::SetText(const std::u16string& text) {
  if (!on_ui_thread() && widget_) {
    // The text is copied, as the caller's string may be gone when this runs. The control is
    // reached through the widget's owner, which is null if it was deleted meanwhile.
    post_to_widget(widget_, [w = widget_, text] {
      if (w->owner) w->owner->SetText(text);
    });
    return;
  }
  // Compared before the text is stored. Screen readers hear of real changes only, so setting the
  // same alert twice speaks once.
  bool changed = text_ != text;
  text_ = text;
  Invalidate();
  // Only a width taken from the text depends on it; otherwise a repaint will do.
  if (auto_width_) need_parent_update();
  if (changed && widget_) {
    QAccessibleEvent event(widget_, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
    // AT-SPI readers speak an alert when it starts showing.
    if (accessible_alert_ && !text_.empty()) {
      QAccessibleEvent shown(widget_, QAccessible::ObjectShow);
      QAccessible::updateAccessibility(&shown);
      QAccessibleEvent alert(widget_, QAccessible::Alert);
      QAccessible::updateAccessibility(&alert);
    }
  }
}

void CControlUI::SetToolTip(const std::u16string& tip) {
  tooltip_ = tip;
  if (widget_) widget_->setToolTip(qs(tip));
}

void CControlUI::SetVisible(bool visible) {
  // Besides saving a layout, this keeps the tab layout cheap, which calls it for every page on
  // each switch.
  if (visible_ == visible) return;
  visible_ = visible;
  if (widget_) widget_->setVisible(visible);
  // After the flag is stored, because line_up reads it to leave out hidden children.
  need_parent_update();
}

void CControlUI::SetEnabled(bool enabled) {
  enabled_ = enabled;
  if (!enabled) {
    // Otherwise the control would still look hovered or pressed when enabled again.
    hot_ = false;
    pushed_ = false;
  }
  if (widget_) widget_->setEnabled(enabled);
  Invalidate();
}

void CControlUI::SetFixedWidth(int width) {
  // 0 stands for no fixed size, and a negative width is taken as that.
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
// The font also decides the width of a label sized to its text, hence the new layout.
void CControlUI::SetFont(int index) { font_ = index; Invalidate(); need_parent_update(); }
void CControlUI::SetTextPadding(RECT padding) { text_padding_ = padding; Invalidate(); }

RECT CControlUI::GetPos() const {
  if (!widget_) return {};
  // In its own window's client coordinates, a child window's too.
  QWidget* top = widget_;
  while (!top->isWindow() && !top->property("lumo_window").toBool() && top->parentWidget()) top = top->parentWidget();
  QPoint o = widget_->mapTo(top, QPoint(0, 0));
  // Right and bottom lie just outside: a control at x 10 that is 50 wide ends at 60.
  return RECT{o.x(), o.y(), o.x() + widget_->width(), o.y() + widget_->height()};
}

void CControlUI::SetFocus() {
  // This reason counts as focus set by the program, so focusInEvent lets the ring show.
  if (widget_) widget_->setFocus(Qt::OtherFocusReason);
}

bool CControlUI::IsFocused() const {
  // The focus may sit in a widget inside this one, such as a text box's editor.
  return widget_ && (widget_->hasFocus() || widget_->isAncestorOf(QApplication::focusWidget()));
}

bool CControlUI::Activate() {
  if (!enabled_ || !visible_) return false;
  send_notify("click");
  // Returns a constant and reads no member, because the click handler may have deleted this
  // control. COptionUI::Activate depends on that.
  return true;
}

void CControlUI::send_notify(const char* type, std::uintptr_t wparam, std::intptr_t lparam) {
  if (manager_) manager_->SendNotify(this, type, wparam, lparam);
}

// 0 stays 0 when scaled, and layouts read it as a child that takes the free room.
SIZE CControlUI::EstimateSize() const { return SIZE{scaled(fixed_width_), scaled(fixed_height_)}; }

void CControlUI::SetAttributeList(const std::u16string& list) {
  // Applied in the order written, so the later of two equal names wins.
  for (auto& [name, value] : attributes::parse_list(list)) SetAttribute(name, value);
}

// Derived classes handle their own names first and pass the rest down to here. A number, colour or
// rectangle that does not parse leaves the earlier value.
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
    // The horizontal side starts again at left, while the vertical one stays until a word replaces
    // it. Each vertical word clears the other two, so one flag remains: "right" on a centred
    // button keeps DT_VCENTER.
    unsigned a = align_ & ~(DT_CENTER | DT_RIGHT);
    if (value.find(u"center") != std::u16string::npos) a |= DT_CENTER;
    if (value.find(u"right") != std::u16string::npos) a |= DT_RIGHT;
    if (value.find(u"top") != std::u16string::npos) a = (a & ~(DT_VCENTER | DT_BOTTOM)) | DT_TOP;
    if (value.find(u"bottom") != std::u16string::npos) a = (a & ~(DT_VCENTER | DT_TOP)) | DT_BOTTOM;
    if (value.find(u"vcenter") != std::u16string::npos) a = (a & ~(DT_TOP | DT_BOTTOM)) | DT_VCENTER;
    SetTextStyle(a);
  } else if (name == u"valign") {
    // Exactly one vertical flag results; an unknown word means centred.
    unsigned a = align_ & ~(DT_TOP | DT_BOTTOM | DT_VCENTER);
    if (value == u"top") a |= DT_TOP;
    else if (value == u"bottom") a |= DT_BOTTOM;
    else a |= DT_VCENTER;
    SetTextStyle(a);
  } else if (name == u"wordbreak") {
    // Wrapping and a single line exclude each other. Turning wrapping off need not bring
    // DT_SINGLELINE back, since draw_text goes by DT_WORDBREAK alone.
    SetTextStyle(parse_bool(value) ? (align_ | DT_WORDBREAK) & ~DT_SINGLELINE : align_ & ~DT_WORDBREAK);
  } else if (name == u"autocalcwidth") {
    SetAutoCalcWidth(parse_bool(value));
  } else if (name == u"visible") {
    SetVisible(parse_bool(value));
  } else if (name == u"enabled") {
    SetEnabled(parse_bool(value));
  } else if (name == u"tabstop") {
    SetTabStop(parse_bool(value));
  } else if (name == u"accessiblename") {
    SetAccessibleName(value);
  } else if (name == u"accessiblerole") {
    SetAccessibleAlert(value == u"alert");
  } else if (name == u"focusring") {
    SetFocusRingPart(value);
  } else {
    // An unknown name is only logged, so the rest of the skin still loads.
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
  // The skin path is put in front as it is, so it must end with a separator.
  if (QFileInfo(path).isRelative() && manager_) path = qs(manager_->GetSkinPath()) + path;
  // Sharp on a dense screen: the picture drawn at twice the size ("name@2x.png")
  // when there is one and the window's pixels are denser than the skin's.
  double density = (p.device() ? p.device()->devicePixelRatioF() : 1.0) * (manager_ ? manager_->GetScale() : 1.0);
  // The small margin keeps a scale that is 1 but for rounding on the normal picture.
  if (density > 1.01) {
    int dot = path.lastIndexOf('.');
    QString dense = dot > path.lastIndexOf('/') ? path.left(dot) + "@2x" + path.mid(dot) : path + "@2x";
    if (QFileInfo::exists(dense)) path = dense;
  }
  QFileInfo info(path);
  // The time of the last change is part of the key, so an edited picture is loaded afresh instead
  // of coming from the cache.
  QString key = path + QString::number(info.lastModified().toMSecsSinceEpoch());
  QPixmap pm;
  if (!QPixmapCache::find(key, &pm)) {
    // A picture that fails to load is not cached, so the next paint tries again.
    if (!load_picture(path, &pm)) return;
    QPixmapCache::insert(key, pm);
  }
  QRect target = rect;
  if (spec.dest) {
    RECT d = scaled(*spec.dest);
    // The edges of dest are offsets from the control's corner, not window coordinates. The picture
    // is stretched to the target.
    target = QRect(rect.left() + d.left, rect.top() + d.top, d.width(), d.height());
  }
  p.drawPixmap(target, pm);
}

void CControlUI::draw_text(QPainter& p, const QRect& rect, const std::u16string& text, std::uint32_t color) const {
  bool elided = false;
  if (!text.empty()) {
    RECT pad = scaled(text_padding_);
    QRect r = rect.adjusted(pad.left, pad.top, -pad.right, -pad.bottom);
    QFont font = text_font();
    p.setFont(font);
    p.setPen(to_qcolor(color));
    int flags = static_cast<int>(to_qt_align(align_));
    QString shown = qs(text);
    // Wrapped text is never shortened; only a single line is measured and cut.
    if (align_ & DT_WORDBREAK) {
      flags |= Qt::TextWordWrap;
    } else {
      flags |= Qt::TextSingleLine;
      // Cut short with "…" rather than mid-character at the edge.
      QFontMetrics fm(font);
      if (fm.horizontalAdvance(shown) > r.width()) {
        shown = fm.elidedText(shown, Qt::ElideRight, std::max(0, r.width()));
        elided = true;
      }
    }
    p.drawText(r, flags, shown);
  }
  // Painting changes the tooltip only when the text starts or stops being cut, not on each
  // repaint. Empty text counts as whole, which brings the skin's tooltip back.
  if (elided != elided_) {
    elided_ = elided;
    // A text cut short shows whole as the tooltip, above the skin's own tooltip.
    if (widget_) {
      QString whole = tooltip_.empty() ? qs(text) : qs(text) + "\n" + qs(tooltip_);
      widget_->setToolTip(elided ? whole : qs(tooltip_));
    }
  }
}

void CControlUI::paint(QPainter& p, const QRect& rect) {
  paint_background(p, rect);
  paint_border(p, rect);
}

void CControlUI::paint_background(QPainter& p, const QRect& rect) {
  // The top byte is the alpha; 0 there means no fill, whatever the other bytes say.
  if (bk_color_ >> 24) {
    if (border_round_.cx > 0 || border_round_.cy > 0) {
      QPainterPath path;
      // borderround holds the full width and height of the corner ellipse, so the radius is half:
      // 20 gives 10.
      path.addRoundedRect(QRectF(rect), scaled(border_round_.cx) / 2.0, scaled(border_round_.cy) / 2.0);
      p.fillPath(path, to_qcolor(bk_color_));
    } else {
      p.fillRect(rect, to_qcolor(bk_color_));
    }
  }
  // Drawn over the colour, which shows through where the picture is transparent.
  draw_image(p, rect, bk_image_);
}

void CControlUI::paint_border(QPainter& p, const QRect& rect) {
  if (border_size_ <= 0 || !(border_color_ >> 24)) return;
  // A thin border must not vanish when the scale rounds it to 0.
  int size = std::max(1, scaled(border_size_));
  QPen pen(to_qcolor(border_color_));
  pen.setWidth(size);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  // The pen is centred on its line, so half its width would fall outside and be clipped. Moving
  // the line in by half, 1 pixel for a border of 2, keeps the whole stroke inside.
  qreal half = size / 2.0;
  QRectF r = QRectF(rect).adjusted(half, half, -half, -half);
  if (border_round_.cx > 0 || border_round_.cy > 0) {
    p.drawRoundedRect(r, scaled(border_round_.cx) / 2.0, scaled(border_round_.cy) / 2.0);
  } else {
    p.drawRect(r);
  }
}
