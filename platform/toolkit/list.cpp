// The scrolling list and its container elements.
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

#include <QScrollArea>
#include <QScrollBar>

#include "platform/toolkit/CPaintManagerUI.h"
#include "platform/toolkit/attributes.h"
#include "platform/toolkit/control_support.h"
#include "platform/toolkit/control_widget.h"

using namespace control_support;

// ---- CListContainerElementUI, CListUI ---------------------------------------

CListUI* CListContainerElementUI::owner_list() const { return dynamic_cast<CListUI*>(parent_); }

int CListContainerElementUI::GetIndex() const {
  CListUI* list = owner_list();
  return list ? list->GetItemIndex(const_cast<CListContainerElementUI*>(this)) : -1;
}

// Selecting goes through the list, which clears the previous element and sends "itemselect". An
// element outside a list cannot be selected and gets false.
bool CListContainerElementUI::Select(bool select) {
  CListUI* list = owner_list();
  if (!select) {
    set_selected(false);
    return true;
  }
  return list ? list->SelectItem(GetIndex()) : false;
}

void CListContainerElementUI::set_selected(bool on) {
  selected_ = on;
  Invalidate();
}

void CListContainerElementUI::paint(QPainter& p, const QRect& rect) {
  // paint_background reads bk_color_, so the state's colour is lent to it for this call and then
  // put back. Selected wins over hot, and a colour of 0 counts as not set.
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

// The hot state is cleared even if the element was disabled under the pointer, but then no leave
// notification is sent.
void CListContainerElementUI::on_mouse_leave() {
  if (!hot_) return;
  hot_ = false;
  Invalidate();
  if (effectively_enabled(this)) send_notify("list_item_hover_leave");
}

void CListContainerElementUI::on_mouse_press() {}

// The click counts on release, so moving off the element before letting go cancels it.
void CListContainerElementUI::on_mouse_release(bool inside) {
  if (inside) Activate();
}

bool CListContainerElementUI::Activate() {
  if (!effectively_enabled(this) || !visible_) return false;
  Select(true);
  // The "itemselect" handler run by Select may destroy this element, hence the check before
  // touching it again. "itemclick" is also sent when the element was already selected.
  if (control_alive(this)) send_notify("itemclick");
  return true;
}

// These keys are consumed even when Activate refuses because the element is disabled or hidden.
bool CListContainerElementUI::on_key(int qt_key) {
  if (qt_key != Qt::Key_Space && qt_key != Qt::Key_Return && qt_key != Qt::Key_Enter) return false;
  Activate();
  return true;
}

namespace {

// Walks the tree depth first and joins the texts of visible labels with spaces: "Unit 3" and "12
// words" give "Unit 3 12 words".
void collect_texts(const CControlUI* c, std::u16string& out) {
  auto* label = dynamic_cast<const CLabelUI*>(c);
  if (label && c->IsVisible()) {
    std::u16string text = label->GetText();
    if (!text.empty()) out += (out.empty() ? u"" : u" ") + text;
  }
  if (auto* box = dynamic_cast<const CContainerUI*>(c)) {
    for (int i = 0; i < box->GetCount(); ++i) collect_texts(box->GetItemAt(i), out);
  }
}

}  // namespace

std::u16string CListContainerElementUI::accessible_name() const {
  if (!accessible_name_.empty()) return accessible_name_;
  std::u16string name;
  collect_texts(this, name);
  return name.empty() ? tooltip_ : name;
}

QWidget* CListUI::create_widget(QWidget* parent) {
  auto* w = new control_widget(this, parent);
  auto* area = new QScrollArea(w);
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // layout_children sizes the content itself, so the scroll area must not stretch it.
  area->setWidgetResizable(false);
  // The entries take the focus, not the scrolling frame around them.
  area->setFocusPolicy(Qt::NoFocus);
  area->setProperty("lumo_internal", true);
  area->setStyleSheet("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }");
  auto* content = new QWidget;
  content->setAttribute(Qt::WA_TranslucentBackground);
  content->setProperty("lumo_internal", true);
  // The scroll area takes ownership of content here, which is why it was created without a parent.
  area->setWidget(content);
  scroll_ = area;
  content_ = content;
  return w;
}

// Entries live inside the content widget so that they scroll with it.
QWidget* CListUI::children_parent() const { return content_; }

QRect CListUI::inner_rect() const {
  if (!content_) return {};
  return content_->rect();
}

// Works in two passes, because the total height decides whether the scroll bar takes some of the
// width. At scale 1, three entries without a height count 30 each; with a child padding of 5 and
// no padding of their own the total is 105, the last gap included. A list 100 high then gives up
// the bar's width, and the entries land at 0, 35 and 70.
void CListUI::layout_children() {
  if (!widget_ || !scroll_ || !on_ui_thread()) return;
  RECT inset = scaled(inset_);
  int child_padding = scaled(child_padding_);
  QRect outer = widget_->rect().adjusted(inset.left, inset.top, -inset.right, -inset.bottom);
  scroll_->setGeometry(outer);
  int total = 0;
  for (CControlUI* c : items_) {
    if (!c->IsVisible() || !c->widget()) continue;
    RECT p = c->scaled_padding();
    int h = c->EstimateSize().cy > 0 ? c->EstimateSize().cy : scaled(30);
    total += p.top + h + p.bottom + child_padding;
  }
  auto* area = static_cast<QScrollArea*>(scroll_);
  int width = outer.width();
  if (total > outer.height()) width -= area->verticalScrollBar()->sizeHint().width();
  content_->resize(std::max(0, width), std::max(total, 0));
  int y = 0;
  for (CControlUI* c : items_) {
    if (!c->IsVisible() || !c->widget()) continue;
    RECT p = c->scaled_padding();
    SIZE s = c->EstimateSize();
    int h = s.cy > 0 ? s.cy : scaled(30);
    // An entry's own width wins; otherwise it fills the row between its side paddings.
    int w = s.cx > 0 ? s.cx : width - p.left - p.right;
    y += p.top;
    c->widget()->setGeometry(p.left, y, std::max(0, w), h);
    y += h + p.bottom + child_padding;
  }
}

bool CListUI::SelectItem(int index, bool take_focus) {
  if (index < 0 || index >= GetCount()) return false;
  // Selecting the current entry again succeeds without a notification or a focus change.
  if (index == cur_sel_) return true;
  if (auto* old = dynamic_cast<CListContainerElementUI*>(GetItemAt(cur_sel_))) old->set_selected(false);
  cur_sel_ = index;
  auto* element = dynamic_cast<CListContainerElementUI*>(GetItemAt(index));
  if (element) {
    element->set_selected(true);
    if (scroll_ && element->widget()) static_cast<QScrollArea*>(scroll_)->ensureWidgetVisible(element->widget(), 0, 0);
  }
  if (take_focus && element) element->SetFocus();
  // Sent last, when cur_sel_, the highlight, the scroll position and the focus are settled, so a
  // handler sees the finished selection and may change the list.
  send_notify("itemselect", static_cast<std::uintptr_t>(index));
  return true;
}

bool CListUI::Remove(CControlUI* control) {
  int index = GetItemIndex(control);
  if (index < 0) return false;
  // Keeps cur_sel_ on the same entry as the indexes shift: with 3 selected, removing 1 makes it 2.
  // Removing the selected entry leaves -1, and no "itemselect" is sent.
  if (index == cur_sel_) cur_sel_ = -1;
  else if (index < cur_sel_) --cur_sel_;
  return CVerticalLayoutUI::Remove(control);
}

void CListUI::RemoveAll() {
  cur_sel_ = -1;
  CVerticalLayoutUI::RemoveAll();
}

void CListUI::SetAttribute(const std::u16string& name, const std::u16string& value) {
  // A colour that does not parse leaves the previous one in place. "header" and "itemshowhtml" are
  // accepted without effect and not passed to the base class.
  if (name == u"itemselectedbkcolor") {
    if (auto c = attributes::parse_color(value)) selected_bk_ = *c;
  } else if (name == u"itemhotbkcolor") {
    if (auto c = attributes::parse_color(value)) hot_bk_ = *c;
  } else if (name == u"header" || name == u"itemshowhtml") {
  } else {
    CVerticalLayoutUI::SetAttribute(name, value);
  }
}
