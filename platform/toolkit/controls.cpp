// Controls: state, painting, layout of containers and their notifications.
#include "platform/toolkit/controls.h"

#include <QApplication>
#include <QDateTime>
#include <QDebug>
#include <QFileInfo>
#include <QFontMetrics>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPixmapCache>
#include <QScrollArea>
#include <QScrollBar>
#include <QThread>

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "platform/toolkit/CPaintManagerUI.h"
#include "platform/toolkit/attributes.h"
#include "platform/toolkit/control_widget.h"

namespace {

// Holds the state of the toolkit's controls and connects it to Qt: attach gives a control a
// widget, and that widget hands painting, resizing and mouse events back to it. Containers own
// their children, attach them after themselves, and place the child widgets in layout_children.
// User actions run from the widget's handler to the control's handler and leave as named
// notifications through the manager. A notification may delete its sender, so code reads what it
// needs first or asks control_alive afterwards. Text, new children and progress values that arrive
// from another thread are queued to the widget's thread.
std::mutex g_alive_mutex;
// The set is built on first use, so a control constructed during static initialisation finds it
// ready. Callers hold g_alive_mutex while they use the reference.
std::unordered_set<const CControlUI*>& alive_set() {
  static std::unordered_set<const CControlUI*> set;
  return set;
}

// The top byte is the alpha, so 0x80FF0000 gives a half transparent red.
QColor to_qcolor(std::uint32_t argb) {
  return QColor::fromRgba(static_cast<QRgb>(argb));
}

QString qs(const std::u16string& s) { return QString::fromStdU16String(s); }

// The two axes are decided separately. When several flags of one axis are set, centre wins over
// right and bottom over top; with no vertical flag the text is centred vertically. DT_RIGHT with
// DT_BOTTOM gives AlignRight and AlignBottom.
Qt::Alignment to_qt_align(unsigned align) {
  Qt::Alignment a;
  if (align & DT_CENTER) a |= Qt::AlignHCenter;
  else if (align & DT_RIGHT) a |= Qt::AlignRight;
  else a |= Qt::AlignLeft;
  if (align & DT_BOTTOM) a |= Qt::AlignBottom;
  else if (align & DT_TOP) a |= Qt::AlignTop;
  else a |= Qt::AlignVCenter;
  return a;
}

// A control's own flag is not enough, since a disabled container must block its children too. The
// walk ends at the root, whose parent is null.
bool effectively_enabled(const CControlUI* c) {
  for (; c; c = c->GetParent()) {
    if (!c->IsEnabled()) return false;
  }
  return true;
}

// Runs `fn` on the UI thread, or drops it if the widget is gone by then.
template <class F>
void post_to_widget(QWidget* w, F fn) {
  // The call returns at once and `fn` runs later from the event loop of the widget's thread, so
  // `fn` must own copies of the data it needs and not refer to the caller's locals.
  QMetaObject::invokeMethod(w, std::move(fn), Qt::QueuedConnection);
}

}  // namespace

// Only the address is compared and nothing is read through it, so this may be called with a
// pointer to a control that has already been deleted.
bool control_alive(const CControlUI* control) {
  std::lock_guard<std::mutex> lock(g_alive_mutex);
  return alive_set().count(control) != 0;
}

// ---- control_widget ---------------------------------------------------------

control_widget::control_widget(CControlUI* o, QWidget* parent) : QWidget(parent), owner(o) {
  // wants_mouse() is read once for these two settings, when the widget is made; the handlers below
  // ask again for each event. Without tracking, Qt reports moves only while a button is held.
  setAttribute(Qt::WA_Hover, o && o->wants_mouse());
  setMouseTracking(o && o->wants_mouse());
}

control_widget::~control_widget() = default;

void control_widget::paintEvent(QPaintEvent*) {
  // The widget can outlive its control, because its deletion is deferred. In that time the owner
  // is null and the handlers have nothing to pass events to.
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
  // Qt keeps sending mouse events to the pressed widget until the release, even when the cursor
  // has left it. The flag ties a release to a press that began here, and the release handler tests
  // the position itself.
  pressed_ = true;
  owner->on_mouse_press();
  e->accept();
}

void control_widget::mouseReleaseEvent(QMouseEvent* e) {
  if (!owner || !owner->wants_mouse() || e->button() != Qt::LeftButton || !pressed_) {
    e->ignore();
    return;
  }
  // The flag and the event are settled before the control is called, so nothing of this object is
  // touched once the handler returns.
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
  // Qt sends a double click in place of the second press. Treating it as a press lets the release
  // that follows count, so two fast clicks on a button give two activations. Other buttons than
  // the left are turned away in mousePressEvent.
  mousePressEvent(e);
}

void control_widget::mouseMoveEvent(QMouseEvent* e) {
  if (!owner || !owner->wants_mouse()) e->ignore();
}

// ---- CControlUI -------------------------------------------------------------

CControlUI::CControlUI() {
  // Registration happens in the base constructor, so a control of any derived type is listed
  // without doing anything itself.
  std::lock_guard<std::mutex> lock(g_alive_mutex);
  alive_set().insert(this);
}

CControlUI::~CControlUI() {
  {
    // Derived destructors have already run, so a container's children are gone before the
    // container leaves the set. The inner scope releases the mutex before the widget is touched.
    std::lock_guard<std::mutex> lock(g_alive_mutex);
    alive_set().erase(this);
  }
  if (widget_) {
    // The link is cut first because hide() can trigger further events, and their handlers must
    // find a null owner instead of a half destroyed control.
    widget_->owner = nullptr;
    widget_->hide();
    // Later, not now: we may be inside one of this widget's own event handlers.
    widget_->deleteLater();
    widget_ = nullptr;
  }
}

QWidget* CControlUI::widget() const { return widget_; }

// With no application object there is no UI thread to compare with, so the caller counts as being
// on it.
bool CControlUI::on_ui_thread() const {
  auto* app = QCoreApplication::instance();
  return !app || QThread::currentThread() == app->thread();
}

QWidget* CControlUI::create_widget(QWidget* parent) { return new control_widget(this, parent); }

// Setters used before this point only stored their values, so tooltip, enabled and visible state
// are pushed to the widget here. A second call takes the new manager and pushes the state again
// but keeps the existing widget under its old parent.
void CControlUI::attach(CPaintManagerUI* manager, QWidget* parent_widget) {
  manager_ = manager;
  if (!widget_) {
    QWidget* w = create_widget(parent_widget);
    // The cast is unchecked, so an override of create_widget must return a control_widget or a
    // class derived from it.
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
  // update() only schedules a paint, so several changes in a row lead to one repaint. Off the UI
  // thread, or before there is a widget, only the stored value changes.
  if (widget_ && on_ui_thread()) widget_->update();
}

// Called when something changes the room a control needs. A child has its container lay out again;
// a root control, which has no parent, is stretched over the widget that hosts it.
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
    // The text is copied into the closure. The owner is tested when the closure runs, because the
    // control may have been destroyed between posting and running while its widget still waits for
    // deletion.
    post_to_widget(widget_, [w = widget_, text] {
      if (w->owner) w->owner->SetText(text);
    });
    return;
  }
  text_ = text;
  Invalidate();
  // Only an automatic width depends on the text; otherwise a repaint is enough.
  if (auto_width_) need_parent_update();
}

void CControlUI::SetToolTip(const std::u16string& tip) {
  tooltip_ = tip;
  if (widget_) widget_->setToolTip(qs(tip));
}

void CControlUI::SetVisible(bool visible) {
  // Returning early spares a layout pass. SelectItem on a tab calls this for each page, and only
  // the pages that really change cost anything.
  if (visible_ == visible) return;
  visible_ = visible;
  if (widget_) widget_->setVisible(visible);
  need_parent_update();
}

void CControlUI::SetEnabled(bool enabled) {
  enabled_ = enabled;
  // Dropping both flags keeps a control from looking hovered or pressed when it is enabled again.
  // It also cancels a click in progress: a button disabled between press and release finds pushed_
  // false and does not activate.
  if (!enabled) {
    hot_ = false;
    pushed_ = false;
  }
  if (widget_) widget_->setEnabled(enabled);
  Invalidate();
}

void CControlUI::SetFixedWidth(int width) {
  // Zero means no fixed width, and the layout code then gives the control a share of the free
  // room. Negative values become zero for the same reason.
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
  // This is the margin outside the control, applied by the parent's layout. The space between the
  // control's edge and its text is text_padding_.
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
// The font changes the measured width of labels with automatic width, so the parent lays out again
// as well.
void CControlUI::SetFont(int index) { font_ = index; Invalidate(); need_parent_update(); }
void CControlUI::SetTextPadding(RECT padding) { text_padding_ = padding; Invalidate(); }

// The coordinates are relative to the top-level window, not the screen. A 100 by 30 widget at (10,
// 20) in the window gives {10, 20, 110, 50}. Without a widget the result is all zero.
RECT CControlUI::GetPos() const {
  if (!widget_) return {};
  QWidget* top = widget_->window();
  QPoint o = widget_->mapTo(top, QPoint(0, 0));
  return RECT{o.x(), o.y(), o.x() + widget_->width(), o.y() + widget_->height()};
}

void CControlUI::SetFocus() {
  if (widget_) widget_->setFocus(Qt::OtherFocusReason);
}

// Focus inside a descendant counts too. An edit control needs this, because its inner line edit is
// the widget that holds the focus.
bool CControlUI::IsFocused() const {
  return widget_ && (widget_->hasFocus() || widget_->isAncestorOf(QApplication::focusWidget()));
}

// Only the control's own flags are tested here; the mouse path checks the containers above before
// it calls. The click handler may delete the control, so nothing but a constant is returned after
// the notification.
bool CControlUI::Activate() {
  if (!enabled_ || !visible_) return false;
  send_notify("click");
  return true;
}

void CControlUI::send_notify(const char* type, std::uintptr_t wparam, std::intptr_t lparam) {
  // A control that has not been attached has no manager, and its notifications are dropped.
  if (manager_) manager_->SendNotify(this, type, wparam, lparam);
}

SIZE CControlUI::EstimateSize() const { return SIZE{fixed_width_, fixed_height_}; }

void CControlUI::SetAttributeList(const std::u16string& list) {
  for (auto& [name, value] : attributes::parse_list(list)) SetAttribute(name, value);
}

// Derived classes take the names they know and pass the rest down to this one. A number, size,
// rectangle or colour that does not parse leaves the old value in place, and an unknown name is
// logged and skipped, so one bad entry does not stop the rest of a list.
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
    // The horizontal bits are cleared first, so a value such as "left" needs no case of its own.
    // The vertical bits stay unless the value names one. On a button, "center,top" replaces
    // DT_VCENTER with DT_TOP and keeps DT_CENTER and DT_SINGLELINE.
    unsigned a = align_ & ~(DT_CENTER | DT_RIGHT);
    if (value.find(u"center") != std::u16string::npos) a |= DT_CENTER;
    if (value.find(u"right") != std::u16string::npos) a |= DT_RIGHT;
    if (value.find(u"top") != std::u16string::npos) a = (a & ~(DT_VCENTER | DT_BOTTOM)) | DT_TOP;
    if (value.find(u"bottom") != std::u16string::npos) a = (a & ~(DT_VCENTER | DT_TOP)) | DT_BOTTOM;
    if (value.find(u"vcenter") != std::u16string::npos) a = (a & ~(DT_TOP | DT_BOTTOM)) | DT_VCENTER;
    SetTextStyle(a);
  } else if (name == u"valign") {
    // The three vertical flags exclude each other, so they are cleared together. A value that is
    // neither "top" nor "bottom" centres the text.
    unsigned a = align_ & ~(DT_TOP | DT_BOTTOM | DT_VCENTER);
    if (value == u"top") a |= DT_TOP;
    else if (value == u"bottom") a |= DT_BOTTOM;
    else a |= DT_VCENTER;
    SetTextStyle(a);
  } else if (name == u"wordbreak") {
    // Turning wrapping on removes DT_SINGLELINE, as the two contradict each other. Turning it off
    // need not restore that flag, because draw_text decides by DT_WORDBREAK alone.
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
  // The skin path is put in front as it stands, with no separator added, so it has to end with
  // one. Absolute paths are used unchanged.
  if (QFileInfo(path).isRelative() && manager_) path = qs(manager_->GetSkinPath()) + path;
  QFileInfo info(path);
  // The modification time is part of the key, so a file that has changed on disk is loaded afresh
  // instead of coming from the cache.
  QString key = path + QString::number(info.lastModified().toMSecsSinceEpoch());
  QPixmap pm;
  if (!QPixmapCache::find(key, &pm)) {
    // A file that cannot be loaded draws nothing and is not cached, so the next paint tries it
    // again.
    if (!pm.load(path)) return;
    QPixmapCache::insert(key, pm);
  }
  QRect target = rect;
  // The destination is given relative to the top left corner of `rect`. Without one the image is
  // stretched over the whole rectangle.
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
  // Qt's single line mode treats line breaks as spaces, so text with breaks in it still stays on
  // one line.
  if (align_ & DT_WORDBREAK) flags |= Qt::TextWordWrap;
  else flags |= Qt::TextSingleLine;
  p.drawText(r, flags, qs(text));
}

void CControlUI::paint(QPainter& p, const QRect& rect) {
  paint_background(p, rect);
  paint_border(p, rect);
}

void CControlUI::paint_background(QPainter& p, const QRect& rect) {
  // An alpha of zero means no fill: 0x00FFFFFF draws nothing, whatever its other bytes hold.
  if (bk_color_ >> 24) {
    if (border_round_.cx > 0 || border_round_.cy > 0) {
      QPainterPath path;
      // border_round_ holds the full width and height of the corner ellipse while Qt takes radii,
      // hence the halving: 10 gives a radius of 5. The border and the progress fill halve it the
      // same way, so their corners line up.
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
  // A pen is centred on its path, so half of it would fall outside the rectangle. With a border of
  // 2 on a 100 by 30 area the path is inset by 1 to 98 by 28, and the stroke ends exactly at the
  // edge.
  qreal half = border_size_ / 2.0;
  QRectF r = QRectF(rect).adjusted(half, half, -half, -half);
  if (border_round_.cx > 0 || border_round_.cy > 0) {
    p.drawRoundedRect(r, border_round_.cx / 2.0, border_round_.cy / 2.0);
  } else {
    p.drawRect(r);
  }
}

// ---- CContainerUI -----------------------------------------------------------

CContainerUI::~CContainerUI() {
  // The container owns its children. They are deleted here, before the base destructor gives up
  // the widget that theirs sit in.
  for (CControlUI* c : items_) delete c;
  items_.clear();
}

// Children are created inside this widget. Lists return their scrolled content instead.
QWidget* CContainerUI::children_parent() const { return widget_; }

QRect CContainerUI::inner_rect() const {
  if (!widget_) return {};
  return widget_->rect().adjusted(inset_.left, inset_.top, -inset_.right, -inset_.bottom);
}

void CContainerUI::attach(CPaintManagerUI* manager, QWidget* parent_widget) {
  // The base call comes first because it creates the widget that children_parent() relies on.
  // Layout comes last, since it skips children that have no widget yet.
  CControlUI::attach(manager, parent_widget);
  for (CControlUI* c : items_) c->attach(manager, children_parent());
  layout_children();
}

void CContainerUI::attach_child(CControlUI* control) {
  // Before the container itself is attached the child is only stored; attach will reach it later.
  if (widget_) {
    control->attach(manager_, children_parent());
    layout_children();
  }
}

bool CContainerUI::Add(CControlUI* control) { return AddAt(control, GetCount()); }

// On success the container takes over the control and will delete it. When false is returned the
// caller still owns it.
bool CContainerUI::AddAt(CControlUI* control, int index) {
  if (!control || index < 0 || index > GetCount()) return false;
  if (!on_ui_thread() && widget_) {
    // True is returned before the insertion has happened, and ownership passes to the closure,
    // which deletes the control if it cannot be added. The cast also yields null for a null owner.
    post_to_widget(widget_, [w = widget_, control, index] {
      if (auto* self = dynamic_cast<CContainerUI*>(w->owner)) {
        // The list may have shrunk since the call was posted, so the index is cut to the present
        // count: index 5 with 3 items left appends at 3.
        if (!self->AddAt(control, std::min(index, self->GetCount()))) delete control;
      } else {
        delete control;
      }
    });
    return true;
  }
  items_.insert(items_.begin() + index, control);
  control->set_parent(this);
  attach_child(control);
  return true;
}

bool CContainerUI::Remove(CControlUI* control) {
  auto it = std::find(items_.begin(), items_.end(), control);
  if (it == items_.end()) return false;
  // The pointer leaves the list before the object is deleted, so nothing that runs during the
  // deletion can reach it through items_.
  items_.erase(it);
  delete control;
  layout_children();
  return true;
}

void CContainerUI::RemoveAll() {
  std::vector<CControlUI*> old;
  // The list is emptied before the deletions, so code that runs from a child's destructor sees an
  // empty container and no dangling entries.
  old.swap(items_);
  for (CControlUI* c : old) delete c;
  layout_children();
}

CControlUI* CContainerUI::GetItemAt(int index) const {
  if (index < 0 || index >= GetCount()) return nullptr;
  return items_[static_cast<size_t>(index)];
}

int CContainerUI::GetItemIndex(CControlUI* control) const {
  auto it = std::find(items_.begin(), items_.end(), control);
  return it == items_.end() ? -1 : static_cast<int>(it - items_.begin());
}

void CContainerUI::SetInset(RECT inset) { inset_ = inset; layout_children(); }
void CContainerUI::SetChildPadding(int padding) { child_padding_ = padding; layout_children(); }

void CContainerUI::SetAttribute(const std::u16string& name, const std::u16string& value) {
  if (name == u"inset") {
    if (auto r = attributes::parse_rect(value)) SetInset(*r);
  } else if (name == u"childpadding") {
    if (auto n = attributes::parse_int(value)) SetChildPadding(*n);
  } else if (name == u"vscrollbar" || name == u"hscrollbar") {
    // Lists scroll when their entries do not fit; other boxes clip.
  } else {
    CControlUI::SetAttribute(name, value);
  }
}

CControlUI* CContainerUI::find_control(const std::u16string& name) {
  // The search is depth first and starts with the container itself, so when a name occurs twice
  // the first match in child order is returned.
  if (name_ == name) return this;
  for (CControlUI* c : items_) {
    if (CControlUI* found = c->find_control(name)) return found;
  }
  return nullptr;
}

void CContainerUI::collect_by_class(const std::u16string& cls, std::vector<CControlUI*>& out) {
  CControlUI::collect_by_class(cls, out);
  for (CControlUI* c : items_) c->collect_by_class(cls, out);
}

void CContainerUI::on_resized() { layout_children(); }

void CContainerUI::layout_children() {
  // Without a widget there is nothing to measure against; attach runs the layout again once there
  // is one.
  if (!widget_ || !on_ui_thread()) return;
  QRect in = inner_rect();
  // The plain container lays its children over one another, each starting at the same corner. With
  // an inner width of 200 and padding of 10 left and right, a child without a fixed width gets
  // 180. Hidden children are placed as well, so a tab page already has its geometry when it is
  // shown.
  for (CControlUI* c : items_) {
    if (!c->widget()) continue;
    SIZE s = c->EstimateSize();
    RECT pad = c->GetPadding();
    int w = s.cx > 0 ? s.cx : in.width() - pad.left - pad.right;
    int h = s.cy > 0 ? s.cy : in.height() - pad.top - pad.bottom;
    c->widget()->setGeometry(in.left() + pad.left, in.top() + pad.top, std::max(0, w), std::max(0, h));
  }
}

// Lines the visible children up along one axis: fixed sizes first, the rest
// of the room shared equally by the children without one.
static void line_up(const std::vector<CControlUI*>& items, const QRect& in, int child_padding, bool vertical) {
  std::vector<CControlUI*> shown;
  for (CControlUI* c : items) {
    // Hidden children take no room and no gap.
    if (c->IsVisible() && c->widget()) shown.push_back(c);
  }
  if (shown.empty()) return;
  // There is one gap fewer than there are children; the test above guarantees at least one.
  int used = child_padding * static_cast<int>(shown.size() - 1);
  int flexible = 0;
  for (CControlUI* c : shown) {
    SIZE s = c->EstimateSize();
    RECT p = c->GetPadding();
    int along = vertical ? s.cy : s.cx;
    used += vertical ? p.top + p.bottom : p.left + p.right;
    if (along > 0) used += along;
    else ++flexible;
  }
  // Take a width of 301, gaps of 10 and three children without padding, one fixed at 80. Used is
  // 20 + 80 = 100, room is 201, and the other two share it: 100 each with 1 left over. When the
  // fixed sizes exceed the space, room is 0 and flexible children shrink to nothing.
  int room = std::max(0, (vertical ? in.height() : in.width()) - used);
  int share = flexible ? room / flexible : 0;
  int rest = flexible ? room % flexible : 0;
  int pos = vertical ? in.top() : in.left();
  int seen_flexible = 0;
  for (CControlUI* c : shown) {
    SIZE s = c->EstimateSize();
    RECT p = c->GetPadding();
    int along = vertical ? s.cy : s.cx;
    if (along <= 0) {
      // The last flexible child also takes the remainder of the division, so the row ends exactly
      // at the edge: 100 and 101 in the example above.
      along = share + (++seen_flexible == flexible ? rest : 0);
    }
    if (vertical) {
      // Across the axis a child keeps its fixed size or fills the container less its own padding.
      int w = s.cx > 0 ? s.cx : in.width() - p.left - p.right;
      pos += p.top;
      c->widget()->setGeometry(in.left() + p.left, pos, std::max(0, w), along);
      pos += along + p.bottom + child_padding;
    } else {
      int h = s.cy > 0 ? s.cy : in.height() - p.top - p.bottom;
      pos += p.left;
      c->widget()->setGeometry(pos, in.top() + p.top, along, std::max(0, h));
      pos += along + p.right + child_padding;
    }
  }
}

void CVerticalLayoutUI::layout_children() {
  if (!widget_ || !on_ui_thread()) return;
  line_up(items_, inner_rect(), child_padding_, true);
}

SIZE CVerticalLayoutUI::EstimateSize() const { return CContainerUI::EstimateSize(); }

void CHorizontalLayoutUI::layout_children() {
  if (!widget_ || !on_ui_thread()) return;
  line_up(items_, inner_rect(), child_padding_, false);
}

SIZE CHorizontalLayoutUI::EstimateSize() const { return CContainerUI::EstimateSize(); }

// ---- CTabLayoutUI -----------------------------------------------------------

bool CTabLayoutUI::Add(CControlUI* control) { return AddAt(control, GetCount()); }

bool CTabLayoutUI::AddAt(CControlUI* control, int index) {
  if (!control || index < 0 || index > GetCount()) return false;
  // The base only queues the insertion in this case. Neither the page's visibility nor cur_sel_ is
  // changed here from a foreign thread.
  if (!on_ui_thread() && widget_) return CContainerUI::AddAt(control, index);
  // Pages other than the current one are hidden; the first page added (or the
  // one the skin names) becomes current.
  bool becomes_current = cur_sel_ < 0 && index == initial_sel_;
  // Visibility is set before the insertion, so a page that is to stay hidden is never shown while
  // it is being attached.
  control->SetVisible(becomes_current);
  if (!CContainerUI::AddAt(control, index)) return false;
  // Inserting before the current page moves that page up by one, so the index follows it: with
  // page 2 current, an insertion at 1 makes it 3.
  if (becomes_current) cur_sel_ = index;
  else if (cur_sel_ >= index) ++cur_sel_;
  return true;
}

bool CTabLayoutUI::Remove(CControlUI* control) {
  // The index is needed after the page has been deleted, so it is looked up first.
  int index = GetItemIndex(control);
  if (index < 0) return false;
  bool was_current = index == cur_sel_;
  CContainerUI::Remove(control);
  if (was_current) {
    cur_sel_ = -1;
    if (GetCount() > 0) {
      // The page that moved into the free slot becomes current, or the last one if there is none:
      // removing page 2 of three leaves a count of 2 and selects page 1. No "tabselect" is sent
      // for this change.
      cur_sel_ = std::min(index, GetCount() - 1);
      items_[static_cast<size_t>(cur_sel_)]->SetVisible(true);
    }
  } else if (index < cur_sel_) {
    --cur_sel_;
  }
  layout_children();
  return true;
}

void CTabLayoutUI::RemoveAll() {
  cur_sel_ = -1;
  CContainerUI::RemoveAll();
}

bool CTabLayoutUI::SelectItem(int index) {
  if (index < 0 || index >= GetCount()) return false;
  // Choosing the current page again succeeds but sends no notification.
  if (index == cur_sel_) return true;
  int old = cur_sel_;
  cur_sel_ = index;
  for (int i = 0; i < GetCount(); ++i) items_[static_cast<size_t>(i)]->SetVisible(i == index);
  layout_children();
  // The new index travels as the first parameter and the old one as the second, which is -1 if no
  // page was current. It is sent last because the handler may delete this control.
  send_notify("tabselect", static_cast<std::uintptr_t>(index), old);
  return true;
}

void CTabLayoutUI::SetAttribute(const std::u16string& name, const std::u16string& value) {
  if (name == u"selectedid") {
    // Only AddAt reads this value, so it has to be set before the page it refers to is added.
    if (auto n = attributes::parse_int(value)) initial_sel_ = std::max(0, *n);
  } else {
    CContainerUI::SetAttribute(name, value);
  }
}

void CTabLayoutUI::layout_children() { CContainerUI::layout_children(); }

// ---- CLabelUI, CTextUI ------------------------------------------------------

void CLabelUI::SetAttribute(const std::u16string& name, const std::u16string& value) {
  CControlUI::SetAttribute(name, value);
}

void CLabelUI::paint(QPainter& p, const QRect& rect) {
  paint_background(p, rect);
  draw_text(p, rect, text_, enabled_ ? text_color_ : disabled_text_color_);
  paint_border(p, rect);
}

SIZE CLabelUI::EstimateSize() const {
  SIZE s{fixed_width_, fixed_height_};
  // An automatic width replaces the fixed one and is measured afresh at each call. Text 50 pixels
  // wide with padding of 4 on both sides gives 60, the last 2 being spare room. Empty text still
  // gives a positive width, so the layout does not take the label for a flexible child.
  if (auto_width_) {
    QFontMetrics fm(text_font());
    s.cx = fm.horizontalAdvance(QString::fromStdU16String(text_)) + text_padding_.left + text_padding_.right + 2;
  }
  return s;
}

CTextUI::CTextUI() { align_ = DT_LEFT | DT_TOP | DT_WORDBREAK; }

// ---- CButtonUI --------------------------------------------------------------

CButtonUI::CButtonUI() { align_ = DT_CENTER | DT_VCENTER | DT_SINGLELINE; }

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
    if (auto c = attributes::parse_color(value)) hot_text_color_ = *c;
  } else {
    CLabelUI::SetAttribute(name, value);
  }
}

// A missing image falls through to the next state: a pressed button without a pushed image uses
// the hot one, and without that the normal one. Disabled comes first.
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
  // A hot text colour of 0 means none was set, and the normal colour is kept.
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
  // No test for enabled here: the highlight must go away even if the button was disabled in the
  // meantime.
  hot_ = false;
  Invalidate();
}

void CButtonUI::on_mouse_press() {
  if (!enabled_) return;
  pushed_ = true;
  Invalidate();
}

void CButtonUI::on_mouse_release(bool inside) {
  // The pushed state is saved, cleared and scheduled for repainting before Activate, as the click
  // handler may delete the button. Moving the cursor off before letting go cancels the click.
  bool was_pushed = pushed_;
  pushed_ = false;
  Invalidate();
  if (inside && was_pushed && effectively_enabled(this)) Activate();
}

// ---- COptionUI --------------------------------------------------------------

void COptionUI::Selected(bool selected) {
  if (selected_ == selected) return;
  selected_ = selected;
  // Options of one group exclude each other across the whole tree under the manager's root, not
  // just among siblings. Before the option is attached there is no root to search and the others
  // are left as they are.
  if (selected_ && !group_.empty() && manager_ && manager_->GetRoot()) {
    std::vector<CControlUI*> options;
    manager_->GetRoot()->collect_by_class(u"OptionUI", options);
    for (CControlUI* c : options) {
      // The unchecked cast relies on the class name: whatever reports "OptionUI" has to be a
      // COptionUI or derived from it.
      auto* o = static_cast<COptionUI*>(c);
      if (o != this && o->group_ == group_ && o->selected_) {
        // The flag is cleared directly and not through Selected(), so the options that lose their
        // selection send no "selectchanged"; only the newly chosen one does.
        o->selected_ = false;
        o->Invalidate();
      }
    }
  }
  Invalidate();
  send_notify("selectchanged");
}

void COptionUI::SetSelectedImage(const std::u16string& image) { selected_image_ = image; Invalidate(); }

bool COptionUI::Activate() {
  // The click goes out before the selection changes, so a click handler still sees the old state
  // and should use "selectchanged" to learn the new one.
  if (!CButtonUI::Activate()) return false;
  // The click handler may have deleted this option.
  if (!control_alive(this)) return true;
  // An option in a group can only be switched on by a click, and goes off when another of the
  // group is chosen. Without a group each click toggles it.
  if (!group_.empty()) Selected(true);
  else Selected(!selected_);
  return true;
}

void COptionUI::SetAttribute(const std::u16string& name, const std::u16string& value) {
  // Selected() reads group_ at this moment, so in an attribute list the group has to come before
  // the selection for the other options to be cleared.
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

std::u16string COptionUI::state_image() const {
  // A selected option shows its selected image even while disabled or pressed. Only if none is set
  // do the ordinary button states apply.
  if (selected_) {
    if (hot_ && !selected_hot_image_.empty()) return selected_hot_image_;
    if (!selected_image_.empty()) return selected_image_;
  }
  return CButtonUI::state_image();
}

void COptionUI::paint(QPainter& p, const QRect& rect) {
  paint_background(p, rect);
  draw_image(p, rect, state_image());
  if (!selected_) draw_image(p, rect, fore_image_);
  // The order is disabled, selected, hot, normal. For the selected and hot colours 0 means not set
  // and falls through to the next.
  std::uint32_t color = !enabled_ ? disabled_text_color_
                        : (selected_ && selected_text_color_) ? selected_text_color_
                        : (hot_ && hot_text_color_) ? hot_text_color_ : text_color_;
  draw_text(p, rect, text_, color);
  paint_border(p, rect);
}

// ---- CEditUI ----------------------------------------------------------------

namespace {

// A control widget with a QLineEdit inside it that does the actual editing. Its signals go to the
// control through `owner`, read anew each time, so once the control is gone they have no effect.
class edit_widget : public control_widget {
 public:
  edit_widget(CEditUI* owner, QWidget* parent) : control_widget(owner, parent), line(new QLineEdit(this)) {
    line->setFrame(false);
    line->setAttribute(Qt::WA_MacShowFocusRect, false);
    // Giving this widget the focus passes it on to the line edit, which is how SetFocus on the
    // control reaches the place where text is typed.
    setFocusProxy(line);
    // textEdited fires for the user's input but not for setText, so changing the text from code
    // sends no "textchanged".
    QObject::connect(line, &QLineEdit::textEdited, line, [this](const QString& text) {
      if (auto* e = static_cast<CEditUI*>(this->owner)) e->user_edited(text.toStdU16String());
    });
    QObject::connect(line, &QLineEdit::returnPressed, line, [this] {
      if (auto* e = static_cast<CEditUI*>(this->owner)) e->user_pressed_return();
    });
  }
  QLineEdit* line;
};

// The cast holds because CEditUI::create_widget makes no other kind of widget.
edit_widget* as_edit(QWidget* w) { return static_cast<edit_widget*>(w); }

}  // namespace

CEditUI::CEditUI() {
  text_padding_ = RECT{4, 0, 4, 0};
}

QWidget* CEditUI::create_widget(QWidget* parent) {
  auto* w = new edit_widget(this, parent);
  // Set here already, though attach will assign the same pointer, because sync_line_edit() does
  // nothing while widget_ is null.
  widget_ = w;
  sync_line_edit();
  w->line->setText(QString::fromStdU16String(text_));
  return w;
}

void CEditUI::sync_line_edit() {
  // Setters called before the widget exists only store their values; create_widget calls this
  // again and applies them together.
  if (!widget_) return;
  QLineEdit* line = as_edit(widget_)->line;
  QColor c = to_qcolor(text_color_);
  QColor tip = to_qcolor(tip_color_);
  // The style sheet takes the password character as a decimal code: for '*' it is 42.
  line->setStyleSheet(QString("QLineEdit { background: transparent; border: none; color: %1;"
                              " lineedit-password-character: %2; }")
                          .arg(c.name(QColor::HexArgb))
                          .arg(static_cast<int>(password_char_)));
  QPalette pal = line->palette();
  pal.setColor(QPalette::PlaceholderText, tip);
  line->setPalette(pal);
  line->setFont(text_font());
  line->setEchoMode(password_ ? QLineEdit::Password : QLineEdit::Normal);
  // Zero or less means no limit of the control's own, and 32767 is the line edit's default
  // maximum.
  line->setMaxLength(max_chars_ > 0 ? max_chars_ : 32767);
  line->setReadOnly(read_only_);
  line->setPlaceholderText(QString::fromStdU16String(tip_));
  // The text padding may have changed, and it decides where the line edit sits.
  on_resized();
}

void CEditUI::on_resized() {
  if (!widget_) return;
  QRect r = widget_->rect().adjusted(text_padding_.left, text_padding_.top, -text_padding_.right, -text_padding_.bottom);
  as_edit(widget_)->line->setGeometry(r);
}

void CEditUI::SetText(const std::u16string& text) {
  if (!on_ui_thread() && widget_) {
    // The base makes the same thread test, so here it only queues the call and changes nothing.
    CControlUI::SetText(text);
    return;
  }
  text_ = text;
  if (widget_) as_edit(widget_)->line->setText(QString::fromStdU16String(text));
}

std::u16string CEditUI::GetText() const {
  // Once it exists, the line edit is the authority: it may hold less than text_ after cutting a
  // long text to the maximum length.
  if (widget_) return as_edit(widget_)->line->text().toStdU16String();
  return text_;
}

void CEditUI::user_edited(const std::u16string& text) {
  // Stored before the notification, so that text_ is already current when the handler runs.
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
    // The line edit keeps its own colour, font and geometry, so these three attributes must be
    // passed on after the base has stored them.
    if (name == u"textcolor" || name == u"font" || name == u"textpadding") sync_line_edit();
  }
}

// The text is not drawn here, as the line edit on top does that. A disabled image comes before a
// focused one.
void CEditUI::paint(QPainter& p, const QRect& rect) {
  paint_background(p, rect);
  std::u16string image = normal_image_;
  if (!enabled_ && !disabled_image_.empty()) image = disabled_image_;
  else if (widget_ && as_edit(widget_)->line->hasFocus() && !focused_image_.empty()) image = focused_image_;
  draw_image(p, rect, image);
  paint_border(p, rect);
}

// ---- CProgressUI ------------------------------------------------------------

void CProgressUI::SetMinValue(int v) { min_ = v; Invalidate(); }
void CProgressUI::SetMaxValue(int v) { max_ = v; Invalidate(); }

void CProgressUI::SetValue(int value) {
  if (!on_ui_thread() && widget_) {
    // The cast covers both a missing owner and one of another type; the value is clamped only when
    // it is applied on the UI thread.
    post_to_widget(widget_, [w = widget_, value] {
      if (auto* self = dynamic_cast<CProgressUI*>(w->owner)) self->SetValue(value);
    });
    return;
  }
  // std::clamp needs its lower bound not to exceed the upper. Ordering the two keeps that true
  // even while min_ and max_ are being set one after the other and are briefly reversed.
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
  // An empty or reversed range has no meaningful share, and an empty one would divide by zero, so
  // no bar is drawn.
  if (max_ > min_) {
    // The product is formed in 64 bits so that a wide bar with a large range does not overflow.
    // With a width of 200, a range of 0 to 100 and a value of 45 the bar is 90 wide.
    int w = static_cast<int>(static_cast<long long>(rect.width()) * (value_ - min_) / (max_ - min_));
    QRect done(rect.left(), rect.top(), w, rect.height());
    p.save();
    // The bar is drawn at full size and cut off, not scaled, so the image keeps its proportions
    // and the rounded left end its shape. Saving and restoring the painter keeps the clip away
    // from the text and the border.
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

// ---- CListContainerElementUI, CListUI ---------------------------------------

CListUI* CListContainerElementUI::owner_list() const { return dynamic_cast<CListUI*>(parent_); }

// The position is looked up each time, so it stays right after entries are added or removed.
// Outside a list it is -1.
int CListContainerElementUI::GetIndex() const {
  CListUI* list = owner_list();
  return list ? list->GetItemIndex(const_cast<CListContainerElementUI*>(this)) : -1;
}

bool CListContainerElementUI::Select(bool select) {
  CListUI* list = owner_list();
  if (!select) {
    set_selected(false);
    return true;
  }
  // Selecting goes through the list, which clears the previous entry and sends the notification;
  // an entry outside a list cannot be selected.
  return list ? list->SelectItem(GetIndex()) : false;
}

void CListContainerElementUI::set_selected(bool on) {
  selected_ = on;
  Invalidate();
}

void CListContainerElementUI::paint(QPainter& p, const QRect& rect) {
  // The background colour is swapped for the length of this call so that paint_background can be
  // used unchanged, then put back. Selected wins over hot, and a list colour of 0 leaves the
  // entry's own.
  std::uint32_t saved = bk_color_;
  if (CListUI* list = owner_list()) {
    if (selected_ && list->selected_color()) bk_color_ = list->selected_color();
    else if (hot_ && list->hot_color()) bk_color_ = list->hot_color();
  }
  paint_background(p, rect);
  bk_color_ = saved;
  paint_border(p, rect);
}

void CListContainerElementUI::on_mouse_enter() {
  if (!effectively_enabled(this)) return;
  hot_ = true;
  Invalidate();
  send_notify("list_item_hover_enter");
}

void CListContainerElementUI::on_mouse_leave() {
  // Leaving is reported only after an entering that was accepted, so an entry that was disabled
  // when the mouse came in sends neither.
  if (!hot_) return;
  hot_ = false;
  Invalidate();
  if (effectively_enabled(this)) send_notify("list_item_hover_leave");
}

void CListContainerElementUI::on_mouse_press() {}

void CListContainerElementUI::on_mouse_release(bool inside) {
  if (!inside || !effectively_enabled(this)) return;
  // Selecting a new entry sends "itemselect", whose handler may rebuild the list and delete this
  // entry, hence the check before the next notification. A click on the entry already selected
  // sends only "itemclick".
  Select(true);
  if (control_alive(this)) send_notify("itemclick");
}

// Three widgets are nested: the control's own, a scroll area that fills it, and the content widget
// that holds the entries and is moved by scrolling.
QWidget* CListUI::create_widget(QWidget* parent) {
  auto* w = new control_widget(this, parent);
  auto* area = new QScrollArea(w);
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The scroll area must not resize the content, because layout_children sets its height from the
  // entries.
  area->setWidgetResizable(false);
  area->setStyleSheet("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }");
  auto* content = new QWidget;
  content->setAttribute(Qt::WA_TranslucentBackground);
  area->setWidget(content);
  scroll_ = area;
  content_ = content;
  return w;
}

// Entries are placed in the content so that they scroll with it. It exists by the time they are
// attached, since the container's attach creates its own widget first.
QWidget* CListUI::children_parent() const { return content_; }

QRect CListUI::inner_rect() const {
  if (!content_) return {};
  return content_->rect();
}

void CListUI::layout_children() {
  if (!widget_ || !scroll_ || !on_ui_thread()) return;
  QRect outer = widget_->rect().adjusted(inset_.left, inset_.top, -inset_.right, -inset_.bottom);
  scroll_->setGeometry(outer);
  // The first pass adds up the height, because the width of the entries depends on whether they
  // all fit. An entry without a fixed height counts as 30. Three such entries with a child padding
  // of 2 give 96, the gap after the last one included.
  int total = 0;
  for (CControlUI* c : items_) {
    if (!c->IsVisible() || !c->widget()) continue;
    RECT p = c->GetPadding();
    int h = c->EstimateSize().cy > 0 ? c->EstimateSize().cy : 30;
    total += p.top + h + p.bottom + child_padding_;
  }
  auto* area = static_cast<QScrollArea*>(scroll_);
  int width = outer.width();
  // Room for the scroll bar is taken off only when it will be needed: a total of 96 in a height of
  // 80 narrows the entries so that the bar does not cover them.
  if (total > outer.height()) width -= area->verticalScrollBar()->sizeHint().width();
  content_->resize(std::max(0, width), std::max(total, 0));
  int y = 0;
  for (CControlUI* c : items_) {
    if (!c->IsVisible() || !c->widget()) continue;
    RECT p = c->GetPadding();
    SIZE s = c->EstimateSize();
    int h = s.cy > 0 ? s.cy : 30;
    int w = s.cx > 0 ? s.cx : width - p.left - p.right;
    y += p.top;
    c->widget()->setGeometry(p.left, y, std::max(0, w), h);
    y += h + p.bottom + child_padding_;
  }
}

bool CListUI::SelectItem(int index, bool take_focus) {
  if (index < 0 || index >= GetCount()) return false;
  // Nothing is repeated for the entry already selected: no notification, and no focus even if it
  // was asked for.
  if (index == cur_sel_) return true;
  // With nothing selected cur_sel_ is -1, GetItemAt returns null and the cast yields null, so
  // there is no old entry to clear.
  if (auto* old = dynamic_cast<CListContainerElementUI*>(GetItemAt(cur_sel_))) old->set_selected(false);
  cur_sel_ = index;
  auto* element = dynamic_cast<CListContainerElementUI*>(GetItemAt(index));
  if (element) {
    element->set_selected(true);
    // With margins of 0 the list scrolls only as far as needed to bring the entry into view.
    if (scroll_ && element->widget()) static_cast<QScrollArea*>(scroll_)->ensureWidgetVisible(element->widget(), 0, 0);
  }
  if (take_focus && element) element->SetFocus();
  send_notify("itemselect", static_cast<std::uintptr_t>(index));
  return true;
}

bool CListUI::Remove(CControlUI* control) {
  int index = GetItemIndex(control);
  if (index < 0) return false;
  // The index is corrected before the base deletes the entry. Removing entry 1 while 3 is selected
  // makes it 2; removing the selected one leaves nothing selected, whereas a tab layout picks a
  // neighbour.
  if (index == cur_sel_) cur_sel_ = -1;
  else if (index < cur_sel_) --cur_sel_;
  return CVerticalLayoutUI::Remove(control);
}

void CListUI::RemoveAll() {
  // Reset before the entries are deleted, so the index does not point into an emptied list.
  cur_sel_ = -1;
  CVerticalLayoutUI::RemoveAll();
}

void CListUI::SetAttribute(const std::u16string& name, const std::u16string& value) {
  if (name == u"itemselectedbkcolor") {
    if (auto c = attributes::parse_color(value)) selected_bk_ = *c;
  } else if (name == u"itemhotbkcolor") {
    if (auto c = attributes::parse_color(value)) hot_bk_ = *c;
  } else if (name == u"header" || name == u"itemshowhtml") {
  } else {
    CVerticalLayoutUI::SetAttribute(name, value);
  }
}
