// The Qt widgets behind controls (toolkit-internal).
#pragma once

#include <QWidget>

class CControlUI;

// Shows a control: paints through it and hands it the mouse. Mouse events the
// control does not want go on to the parent widget (and so to the window's
// caption handling). The owner clears `owner` when it goes.
class control_widget : public QWidget {
 public:
  control_widget(CControlUI* owner, QWidget* parent);
  ~control_widget() override;

  CControlUI* owner;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;

 public:
  // Repaints the focus ring and tells the window ("setfocus", "killfocus").
  void focus_changed(bool in);

 private:
  bool pressed_ = false;
  bool keyboard_focus_ = false;
};

// True while the control object exists (a notification may delete its sender).
bool control_alive(const CControlUI* control);
