// Skin controls: state lives in the control, a Qt widget shows it once the
// control belongs to a window. All members are for the UI thread unless a
// comment says otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/toolkit/geometry.h"

class QWidget;
class QPainter;
class QRect;
class QFont;
class CPaintManagerUI;
class control_widget;

// Text alignment flags for the "align" attribute.
enum : unsigned {
  DT_LEFT = 0x0,
  DT_CENTER = 0x1,
  DT_RIGHT = 0x2,
  DT_VCENTER = 0x4,
  DT_BOTTOM = 0x8,
  DT_TOP = 0x10,
  DT_WORDBREAK = 0x20,
  DT_SINGLELINE = 0x40,
};

class CControlUI {
 public:
  CControlUI();
  virtual ~CControlUI();
  CControlUI(const CControlUI&) = delete;
  CControlUI& operator=(const CControlUI&) = delete;

  // Class name as the skin vocabulary knows it ("ButtonUI", "LabelUI", ...).
  virtual std::u16string GetClass() const { return u"ControlUI"; }

  const std::u16string& GetName() const { return name_; }
  void SetName(const std::u16string& name) { name_ = name; }

  // Any thread: from another thread the change is carried out on the UI thread.
  virtual void SetText(const std::u16string& text);
  virtual std::u16string GetText() const { return text_; }

  void SetToolTip(const std::u16string& tip);
  const std::u16string& GetToolTip() const { return tooltip_; }

  virtual void SetVisible(bool visible);
  bool IsVisible() const { return visible_; }
  virtual void SetEnabled(bool enabled);
  bool IsEnabled() const { return enabled_; }

  // 0 means "no fixed size": the control takes a share of its layout's room.
  void SetFixedWidth(int width);
  void SetFixedHeight(int height);
  int GetFixedWidth() const { return fixed_width_; }
  int GetFixedHeight() const { return fixed_height_; }
  void SetAutoCalcWidth(bool on);
  bool IsAutoCalcWidth() const { return auto_width_; }

  // Outer margin inside the parent layout.
  void SetPadding(RECT padding);
  RECT GetPadding() const { return padding_; }

  void SetBkColor(std::uint32_t argb);
  void SetBkImage(const std::u16string& image);
  const std::u16string& GetBkImage() const { return bk_image_; }
  void SetBorderSize(int size);
  int GetBorderSize() const { return border_size_; }
  void SetBorderColor(std::uint32_t argb);
  void SetBorderRound(SIZE round);

  void SetTextColor(std::uint32_t argb);
  void SetDisabledTextColor(std::uint32_t argb);
  // Index into the window's fonts; -1 is the window's default font.
  void SetFont(int index);
  int GetFont() const { return font_; }
  void SetTextStyle(unsigned align) { align_ = align; Invalidate(); }
  void SetTextPadding(RECT padding);

  // The control's rectangle in the client coordinates of its window; empty
  // while the control is not shown in a window.
  RECT GetPos() const;

  void SetTag(std::uintptr_t tag) { tag_ = tag; }
  std::uintptr_t GetTag() const { return tag_; }

  // Applies one attribute; unknown names are ignored with a debug line.
  virtual void SetAttribute(const std::u16string& name, const std::u16string& value);
  // Applies `name="value" ...` in order through SetAttribute.
  void SetAttributeList(const std::u16string& list);

  void SetFocus();
  bool IsFocused() const;
  // Whether Tab stops here. Buttons, options, edits and list elements do
  // unless the skin says tabstop="false"; other controls never do.
  void SetTabStop(bool on);
  bool IsTabStop() const;
  // Draws the focus ring without the keyboard focus: a window that stands in
  // for another (a floating button over its placeholder) shows it this way.
  void SetFocusMark(bool on);
  bool HasFocusMark() const { return focus_mark_; }
  // The focus ring goes round the named part of this control rather than
  // round the whole of it (a lesson card in a row wider than the card).
  void SetFocusRingPart(const std::u16string& name);
  // That part, or null.
  CControlUI* focus_ring_part();
  // What a screen reader calls this control when its text and tooltip do not
  // say it (a list, by the heading above it).
  void SetAccessibleName(const std::u16string& name) { accessible_name_ = name; }
  // A screen reader announces this control's text whenever it is set to a
  // non-empty one (an error line, a notice): skin attribute accessiblerole="alert".
  void SetAccessibleAlert(bool on) { accessible_alert_ = on; }
  bool IsAccessibleAlert() const { return accessible_alert_; }
  // True once painting had to cut the text short with "…".
  bool IsTextElided() const { return elided_; }

  CControlUI* GetParent() const { return parent_; }
  CPaintManagerUI* GetManager() const { return manager_; }

  // Sends the control's main notification as a pupil's click would ("click").
  virtual bool Activate();

  void Invalidate();
  // The size this control wants in a layout; 0 for a dimension it leaves open.
  virtual SIZE EstimateSize() const;

  // The widget showing this control; null until the control is in a window.
  QWidget* widget() const;

  // Toolkit internals, used by containers, the paint manager and the widgets.
  virtual void attach(CPaintManagerUI* manager, QWidget* parent_widget);
  virtual CControlUI* find_control(const std::u16string& name);
  virtual void collect_by_class(const std::u16string& cls, std::vector<CControlUI*>& out);
  void set_parent(CControlUI* parent) { parent_ = parent; }
  virtual void paint(QPainter& painter, const QRect& rect);
  virtual bool wants_mouse() const { return false; }
  virtual void on_mouse_enter() {}
  virtual void on_mouse_leave() {}
  virtual void on_mouse_press() {}
  virtual void on_mouse_release(bool inside) { (void)inside; }
  virtual void on_resized() {}
  // A key pressed while this control has the focus; true when it used it.
  virtual bool on_key(int qt_key) { (void)qt_key; return false; }
  // Controls that can hold the keyboard focus at all.
  virtual bool takes_focus() const { return false; }
  // What a screen reader calls this control (the name set for it, else its
  // text, else its tooltip).
  virtual std::u16string accessible_name() const;
  // Draws the focus ring over the control painted in `rect`.
  void paint_focus_ring(QPainter& painter, const QRect& rect);
  // Design pixels to window pixels at the window's content scale.
  int scaled(int v) const;
  RECT scaled(RECT r) const;
  RECT scaled_padding() const { return scaled(padding_); }

 protected:
  virtual QWidget* create_widget(QWidget* parent);
  void need_parent_update();
  void apply_focus_policy();
  void paint_background(QPainter& painter, const QRect& rect);
  void paint_border(QPainter& painter, const QRect& rect);
  void draw_image(QPainter& painter, const QRect& rect, const std::u16string& image) const;
  void draw_text(QPainter& painter, const QRect& rect, const std::u16string& text, std::uint32_t color) const;
  QFont text_font() const;
  void send_notify(const char* type, std::uintptr_t wparam = 0, std::intptr_t lparam = 0);
  bool on_ui_thread() const;

  std::u16string name_;
  std::u16string text_;
  std::u16string tooltip_;
  bool visible_ = true;
  bool enabled_ = true;
  bool hot_ = false;
  bool pushed_ = false;
  int fixed_width_ = 0;
  int fixed_height_ = 0;
  bool auto_width_ = false;
  RECT padding_{};
  RECT text_padding_{};
  std::uint32_t bk_color_ = 0;
  std::u16string bk_image_;
  int border_size_ = 0;
  std::uint32_t border_color_ = 0;
  SIZE border_round_{};
  std::uint32_t text_color_ = 0xFF000000u;
  std::uint32_t disabled_text_color_ = 0xFFA7A6AAu;
  int font_ = -1;
  unsigned align_ = DT_LEFT | DT_VCENTER | DT_SINGLELINE;
  std::uintptr_t tag_ = 0;
  int tab_stop_ = -1;  // -1: as the control's kind has it
  bool focus_mark_ = false;
  std::u16string focus_ring_part_;
  std::u16string accessible_name_;
  bool accessible_alert_ = false;
  mutable bool elided_ = false;
  CControlUI* parent_ = nullptr;
  CPaintManagerUI* manager_ = nullptr;
  control_widget* widget_ = nullptr;
};

// A box of children. The plain container stacks each child over its whole
// inner rectangle; the layouts below line them up.
class CContainerUI : public CControlUI {
 public:
  ~CContainerUI() override;
  std::u16string GetClass() const override { return u"ContainerUI"; }

  // Takes ownership. Any thread: from another thread the control is added on
  // the UI thread (its widget must be made there).
  virtual bool Add(CControlUI* control);
  virtual bool AddAt(CControlUI* control, int index);
  // Deletes the control.
  virtual bool Remove(CControlUI* control);
  virtual void RemoveAll();
  int GetCount() const { return static_cast<int>(items_.size()); }
  CControlUI* GetItemAt(int index) const;
  int GetItemIndex(CControlUI* control) const;

  void SetInset(RECT inset);
  void SetChildPadding(int padding);
  void SetAttribute(const std::u16string& name, const std::u16string& value) override;

  void attach(CPaintManagerUI* manager, QWidget* parent_widget) override;
  CControlUI* find_control(const std::u16string& name) override;
  void collect_by_class(const std::u16string& cls, std::vector<CControlUI*>& out) override;
  void on_resized() override;
  // Places the children inside the widget's current rectangle.
  virtual void layout_children();

 protected:
  // Where the children's widgets live (a scroll area's content for lists).
  virtual QWidget* children_parent() const;
  virtual QRect inner_rect() const;
  void attach_child(CControlUI* control);

  std::vector<CControlUI*> items_;
  RECT inset_{};
  int child_padding_ = 0;
};

class CVerticalLayoutUI : public CContainerUI {
 public:
  std::u16string GetClass() const override { return u"VerticalLayoutUI"; }
  void layout_children() override;
  SIZE EstimateSize() const override;
};

class CHorizontalLayoutUI : public CContainerUI {
 public:
  std::u16string GetClass() const override { return u"HorizontalLayoutUI"; }
  void layout_children() override;
  SIZE EstimateSize() const override;
};

// Shows one child at a time.
class CTabLayoutUI : public CContainerUI {
 public:
  std::u16string GetClass() const override { return u"TabLayoutUI"; }
  bool Add(CControlUI* control) override;
  bool AddAt(CControlUI* control, int index) override;
  bool Remove(CControlUI* control) override;
  void RemoveAll() override;
  // Shows page `index` and sends "tabselect" (wParam new page, lParam old);
  // when that page is already shown nothing changes and nothing is sent.
  // False for an index out of range.
  bool SelectItem(int index);
  int GetCurSel() const { return cur_sel_; }
  void SetAttribute(const std::u16string& name, const std::u16string& value) override;
  void layout_children() override;

 private:
  int cur_sel_ = -1;
  int initial_sel_ = 0;
};

class CLabelUI : public CControlUI {
 public:
  std::u16string GetClass() const override { return u"LabelUI"; }
  void SetAttribute(const std::u16string& name, const std::u16string& value) override;
  void paint(QPainter& painter, const QRect& rect) override;
  SIZE EstimateSize() const override;
};

// A label whose text wraps.
class CTextUI : public CLabelUI {
 public:
  CTextUI();
  std::u16string GetClass() const override { return u"TextUI"; }
};

// Sends "click" when pressed and released over it.
class CButtonUI : public CLabelUI {
 public:
  CButtonUI();
  std::u16string GetClass() const override { return u"ButtonUI"; }
  void SetNormalImage(const std::u16string& image);
  const std::u16string& GetNormalImage() const { return normal_image_; }
  void SetHotImage(const std::u16string& image);
  void SetPushedImage(const std::u16string& image);
  void SetDisabledImage(const std::u16string& image);
  void SetForeImage(const std::u16string& image);
  void SetAttribute(const std::u16string& name, const std::u16string& value) override;
  void paint(QPainter& painter, const QRect& rect) override;
  bool wants_mouse() const override { return true; }
  void on_mouse_enter() override;
  void on_mouse_leave() override;
  void on_mouse_press() override;
  void on_mouse_release(bool inside) override;
  bool on_key(int qt_key) override;
  bool takes_focus() const override { return true; }

 protected:
  virtual std::u16string state_image() const;
  std::u16string normal_image_, hot_image_, pushed_image_, disabled_image_, fore_image_;
  std::uint32_t hot_text_color_ = 0;
};

// A check box, or a radio button when it has a group. While selected it shows
// its selected image alone (no fore image over it).
class COptionUI : public CButtonUI {
 public:
  std::u16string GetClass() const override { return u"OptionUI"; }
  // Changes the state; sends "selectchanged" when it changed. Selecting a
  // grouped option deselects the others of its group in the same window.
  void Selected(bool selected);
  bool IsSelected() const { return selected_; }
  void SetGroup(const std::u16string& group) { group_ = group; }
  const std::u16string& GetGroup() const { return group_; }
  void SetSelectedImage(const std::u16string& image);
  void SetAttribute(const std::u16string& name, const std::u16string& value) override;
  bool Activate() override;
  void paint(QPainter& painter, const QRect& rect) override;

 protected:
  std::u16string state_image() const override;

 private:
  bool selected_ = false;
  std::u16string group_;
  std::u16string selected_image_, selected_hot_image_;
  std::uint32_t selected_text_color_ = 0;
};

// A one-line text box. Sends "textchanged" when the pupil edits the text (not
// when the program sets it) and "return" on Enter.
class CEditUI : public CLabelUI {
 public:
  CEditUI();
  std::u16string GetClass() const override { return u"EditUI"; }
  void SetText(const std::u16string& text) override;
  std::u16string GetText() const override;
  void SetPasswordMode(bool on);
  bool IsPasswordMode() const { return password_; }
  void SetPasswordChar(char16_t c);
  void SetMaxChar(int max_chars);
  void SetReadOnly(bool on);
  void SetTipValue(const std::u16string& tip);
  const std::u16string& GetTipValue() const { return tip_; }
  // Digits only (typed or pasted).
  void SetNumberOnly(bool on);
  bool IsNumberOnly() const { return number_only_; }
  int GetMaxChar() const { return max_chars_; }
  bool takes_focus() const override { return true; }
  std::u16string accessible_name() const override;
  void SetNormalImage(const std::u16string& image);
  const std::u16string& GetNormalImage() const { return normal_image_; }
  void SetAttribute(const std::u16string& name, const std::u16string& value) override;
  void paint(QPainter& painter, const QRect& rect) override;
  void on_resized() override;
  void SetEnabled(bool enabled) override;

  // Called by the edit box when the pupil changed the text.
  void user_edited(const std::u16string& text);
  void user_pressed_return();

 protected:
  QWidget* create_widget(QWidget* parent) override;

 private:
  void sync_line_edit();
  std::u16string normal_image_, hot_image_, focused_image_, disabled_image_;
  std::u16string tip_;
  std::uint32_t tip_color_ = 0xFFBAB7B3u;
  bool password_ = false;
  char16_t password_char_ = u'*';
  int max_chars_ = 255;
  bool read_only_ = false;
  bool number_only_ = false;
};

// A horizontal bar from min to max.
class CProgressUI : public CLabelUI {
 public:
  std::u16string GetClass() const override { return u"ProgressUI"; }
  void SetMinValue(int v);
  void SetMaxValue(int v);
  int GetMinValue() const { return min_; }
  int GetMaxValue() const { return max_; }
  // Any thread: from another thread the value is shown on the UI thread.
  void SetValue(int value);
  int GetValue() const { return value_; }
  void SetForeImage(const std::u16string& image);
  void SetAttribute(const std::u16string& name, const std::u16string& value) override;
  void paint(QPainter& painter, const QRect& rect) override;

 private:
  int min_ = 0;
  int max_ = 100;
  int value_ = 0;
  std::u16string fore_image_;
  std::uint32_t fore_color_ = 0xFF4CAF50u;
};

class CListUI;

// One entry of a list, holding any controls. Sends "list_item_hover_enter" and
// "list_item_hover_leave" when the mouse enters or leaves it while it is
// enabled, and "itemclick" (after selecting itself) when clicked.
class CListContainerElementUI : public CHorizontalLayoutUI {
 public:
  std::u16string GetClass() const override { return u"ListContainerElementUI"; }
  int GetIndex() const;
  bool IsSelected() const { return selected_; }
  bool Select(bool select = true);
  void paint(QPainter& painter, const QRect& rect) override;
  bool wants_mouse() const override { return true; }
  void on_mouse_enter() override;
  void on_mouse_leave() override;
  void on_mouse_press() override;
  void on_mouse_release(bool inside) override;
  bool on_key(int qt_key) override;
  bool takes_focus() const override { return true; }
  // Selects the element and sends "itemclick", as a click does.
  bool Activate() override;
  // The texts of its labels, in order.
  std::u16string accessible_name() const override;
  CListUI* owner_list() const;

 private:
  friend class CListUI;
  void set_selected(bool on);
  bool selected_ = false;
};

// A scrolling column of list elements.
class CListUI : public CVerticalLayoutUI {
 public:
  std::u16string GetClass() const override { return u"ListUI"; }
  int GetCurSel() const { return cur_sel_; }
  // Selects element `index`, deselecting the previous one, and sends
  // "itemselect". False for an index out of range.
  bool SelectItem(int index, bool take_focus = false);
  bool Remove(CControlUI* control) override;
  void RemoveAll() override;
  void SetAttribute(const std::u16string& name, const std::u16string& value) override;
  void layout_children() override;
  std::uint32_t selected_color() const { return selected_bk_; }
  std::uint32_t hot_color() const { return hot_bk_; }

 protected:
  QWidget* create_widget(QWidget* parent) override;
  QWidget* children_parent() const override;
  QRect inner_rect() const override;

 private:
  int cur_sel_ = -1;
  std::uint32_t selected_bk_ = 0;
  std::uint32_t hot_bk_ = 0;
  QWidget* scroll_ = nullptr;
  QWidget* content_ = nullptr;
};
