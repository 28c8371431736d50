// Containers: the plain box, the vertical and horizontal layouts and the tab layout.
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

// ---- CContainerUI -----------------------------------------------------------

CContainerUI::~CContainerUI() {
  // The container owns its children. They go first, while its own widget still exists; the base
  // destructor then lets go of that widget.
  for (CControlUI* c : items_) delete c;
  items_.clear();
}

QWidget* CContainerUI::children_parent() const { return widget_; }

QRect CContainerUI::inner_rect() const {
  if (!widget_) return {};
  // The inset holds distances from the four edges, not a rectangle: 10,10,10,10 in a widget of 200
  // by 100 leaves 180 by 80 starting at 10,10.
  RECT in = scaled(inset_);
  return widget_->rect().adjusted(in.left, in.top, -in.right, -in.bottom);
}

void CContainerUI::attach(CPaintManagerUI* manager, QWidget* parent_widget) {
  // Our own widget must exist before the children attach, since theirs are created inside it. The
  // layout waits until all of them have one.
  CControlUI::attach(manager, parent_widget);
  for (CControlUI* c : items_) c->attach(manager, children_parent());
  layout_children();
}

void CContainerUI::attach_child(CControlUI* control) {
  // Without a widget the child is only listed; attach gives it one later together with its
  // siblings.
  if (widget_) {
    control->attach(manager_, children_parent());
    layout_children();
  }
}

bool CContainerUI::Add(CControlUI* control) { return AddAt(control, GetCount()); }

bool CContainerUI::AddAt(CControlUI* control, int index) {
  // On false the caller still owns the control; on true the container does. An index equal to the
  // count appends.
  if (!control || index < 0 || index > GetCount()) return false;
  if (!on_ui_thread() && widget_) {
    post_to_widget(widget_, [w = widget_, control, index] {
      if (auto* self = dynamic_cast<CContainerUI*>(w->owner)) {
        // The list may have shrunk since the call was posted, so the index is clamped again. The
        // caller was already told true and has given the control up, so if it cannot be added it
        // is deleted here.
        if (!self->AddAt(control, std::min(index, self->GetCount()))) delete control;
      } else {
        delete control;
      }
    });
    return true;
  }
  // Listed and given its parent before it attaches, because attach_child ends with a layout that
  // must include it.
  items_.insert(items_.begin() + index, control);
  control->set_parent(this);
  attach_child(control);
  return true;
}

bool CContainerUI::Remove(CControlUI* control) {
  auto it = std::find(items_.begin(), items_.end(), control);
  if (it == items_.end()) return false;
  // Taken off the list before it is deleted, so no walk over items_ meets a dying control. The
  // caller's pointer is dangling after a true result.
  items_.erase(it);
  delete control;
  layout_children();
  return true;
}

void CContainerUI::RemoveAll() {
  std::vector<CControlUI*> old;
  // The list is emptied before any child is deleted, so code reached from their destructors finds
  // an empty container.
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

// Searches depth first, this box before its children, and the first match wins when a name is used
// twice. An empty name matches the first control without a name.
CControlUI* CContainerUI::find_control(const std::u16string& name) {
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
  // Widgets may be moved on the UI thread only, and before attach there is nothing to place.
  if (!widget_ || !on_ui_thread()) return;
  QRect in = inner_rect();
  // A plain box stacks its children on top of each other, each at the inner corner plus its own
  // padding. Hidden ones are placed too, so they are right when shown.
  for (CControlUI* c : items_) {
    if (!c->widget()) continue;
    SIZE s = c->EstimateSize();
    RECT pad = c->scaled_padding();
    // A size of 0 means fill: in an inner width of 180, padding of 5 left and right gives 170.
    int w = s.cx > 0 ? s.cx : in.width() - pad.left - pad.right;
    int h = s.cy > 0 ? s.cy : in.height() - pad.top - pad.bottom;
    c->widget()->setGeometry(in.left() + pad.left, in.top() + pad.top, std::max(0, w), std::max(0, h));
  }
}

// Lines the visible children up along one axis: fixed sizes first, the rest
// of the room shared equally by the children without one. When the fixed
// sizes do not fit across, labels sized to their text give up room (and show
// their text cut short) before anything is pushed out of the row.
static void line_up(const std::vector<CControlUI*>& items, const QRect& in, int child_padding, bool vertical) {
  std::vector<CControlUI*> shown;
  for (CControlUI* c : items) {
    // Hidden children take neither room nor padding, so the others close up.
    if (c->IsVisible() && c->widget()) shown.push_back(c);
  }
  if (shown.empty()) return;
  std::vector<SIZE> sizes;
  // There is one gap fewer than children; the empty case has returned above, as size() - 1 would
  // wrap round.
  int used = child_padding * static_cast<int>(shown.size() - 1);
  int flexible = 0;
  for (CControlUI* c : shown) {
    SIZE s = c->EstimateSize();
    sizes.push_back(s);
    RECT p = c->scaled_padding();
    int along = vertical ? s.cy : s.cx;
    // Padding counts for the children without a size as well; only what remains after it is shared
    // out.
    used += vertical ? p.top + p.bottom : p.left + p.right;
    if (along > 0) used += along;
    else ++flexible;
  }
  int length = vertical ? in.height() : in.width();
  if (!vertical && used > length) {
    int excess = used - length;
    for (size_t i = 0; i < shown.size() && excess > 0; ++i) {
      auto* label = dynamic_cast<CLabelUI*>(shown[i]);
      if (!label || !label->IsAutoCalcWidth() || sizes[i].cx <= 0) continue;
      // Labels give way in order, not evenly, and each keeps 1 pixel so that it does not turn into
      // a flexible child of size 0. With an excess of 30, labels of 20 and 50 give 19 and 11,
      // leaving 1 and 39.
      int give = std::min(excess, sizes[i].cx - 1);
      sizes[i].cx -= give;
      used -= give;
      excess -= give;
    }
  }
  // When the fixed sizes still do not fit, the flexible children get 0 and the row runs past its
  // end.
  int room = std::max(0, length - used);
  int share = flexible ? room / flexible : 0;
  int rest = flexible ? room % flexible : 0;
  int pos = vertical ? in.top() : in.left();
  int seen_flexible = 0;
  for (size_t i = 0; i < shown.size(); ++i) {
    CControlUI* c = shown[i];
    SIZE s = sizes[i];
    RECT p = c->scaled_padding();
    int along = vertical ? s.cy : s.cx;
    if (along <= 0) {
      // The last flexible child takes the remainder so that the row ends flush: 100 pixels among
      // three become 33, 33 and 34.
      along = share + (++seen_flexible == flexible ? rest : 0);
    }
    if (vertical) {
      // Across the line there is no sharing: a child without a size fills the width, less its own
      // padding.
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
  line_up(items_, inner_rect(), scaled(child_padding_), true);
}

SIZE CVerticalLayoutUI::EstimateSize() const { return CContainerUI::EstimateSize(); }

void CHorizontalLayoutUI::layout_children() {
  if (!widget_ || !on_ui_thread()) return;
  line_up(items_, inner_rect(), scaled(child_padding_), false);
}

SIZE CHorizontalLayoutUI::EstimateSize() const { return CContainerUI::EstimateSize(); }

// ---- CTabLayoutUI -----------------------------------------------------------

bool CTabLayoutUI::Add(CControlUI* control) { return AddAt(control, GetCount()); }

bool CTabLayoutUI::AddAt(CControlUI* control, int index) {
  if (!control || index < 0 || index > GetCount()) return false;
  // The base only posts the add to the UI thread, so the page state is not touched from here.
  if (!on_ui_thread() && widget_) return CContainerUI::AddAt(control, index);
  // Pages other than the current one are hidden; the first page added (or the
  // one the skin names) becomes current.
  bool becomes_current = cur_sel_ < 0 && index == initial_sel_;
  // Set before the page is added, because attaching shows or hides the new widget by this flag; a
  // page that is not current never flashes up.
  control->SetVisible(becomes_current);
  if (!CContainerUI::AddAt(control, index)) return false;
  // A page put in at or before the current one moves it along: with page 2 current, an insert at 0
  // makes it page 3, still the same control.
  if (becomes_current) cur_sel_ = index;
  else if (cur_sel_ >= index) ++cur_sel_;
  return true;
}

bool CTabLayoutUI::Remove(CControlUI* control) {
  // The position is looked up first, as the base deletes the control.
  int index = GetItemIndex(control);
  if (index < 0) return false;
  bool was_current = index == cur_sel_;
  CContainerUI::Remove(control);
  if (was_current) {
    cur_sel_ = -1;
    if (GetCount() > 0) {
      // The page that moved into the gap becomes current, or the new last one: removing current
      // page 2 of 0 to 2 selects page 1. No "tabselect" is sent for this.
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
  // With no current page, the next one added at the initial index becomes current again.
  cur_sel_ = -1;
  CContainerUI::RemoveAll();
}

bool CTabLayoutUI::SelectItem(int index) {
  if (index < 0 || index >= GetCount()) return false;
  // Choosing the current page succeeds without a notification.
  if (index == cur_sel_) return true;
  int old = cur_sel_;
  cur_sel_ = index;
  for (int i = 0; i < GetCount(); ++i) items_[static_cast<size_t>(i)]->SetVisible(i == index);
  layout_children();
  // The new index travels in wparam and the old one in lparam; the old one is -1 when no page was
  // current.
  send_notify("tabselect", static_cast<std::uintptr_t>(index), old);
  return true;
}

void CTabLayoutUI::SetAttribute(const std::u16string& name, const std::u16string& value) {
  if (name == u"selectedid") {
    // This steers pages added later and does not switch existing ones. A negative number counts as
    // page 0.
    if (auto n = attributes::parse_int(value)) initial_sel_ = std::max(0, *n);
  } else {
    CContainerUI::SetAttribute(name, value);
  }
}

void CTabLayoutUI::layout_children() { CContainerUI::layout_children(); }
