// The four tool buttons of the question page (clean, submit, close,
// minimise): small child windows of the main window, stacked above its pen
// window (the right half: none over the question's web view, whose window
// would cover them), that only tell the main window that they were clicked.
#pragma once

#include <array>
#include <string>

#include "platform/toolkit/UIlib.h"

// One floating button: a skin holding one button of the given name, whose
// "click" posts the given message to the owner. Created with new by
// floating_buttons; deletes itself once its window is gone.
class floating_button : public WindowImplBase {
 public:
  std::u16string GetSkinFolder() override { return u"skin"; }
  std::u16string GetSkinFile() override { return class_name_ + u".xml"; }
  std::u16string GetWindowClassName() const override { return class_name_; }
  void Notify(TNotifyUI& msg) override;
  void OnFinalMessage(HWND hwnd) override;

 protected:
  floating_button(std::u16string class_name, std::u16string button, UINT message, WPARAM wparam)
      : class_name_(std::move(class_name)), button_(std::move(button)), message_(message), wparam_(wparam) {}
  ~floating_button() override = default;

 private:
  friend class floating_buttons;
  const std::u16string class_name_;
  const std::u16string button_;
  const UINT message_;
  const WPARAM wparam_;
};

class ui_btnclean : public floating_button {
 public:
  ui_btnclean() : floating_button(u"ui_btnclean", u"btnAgain", WM_FLOAT_CLEAN, 0) {}
};

class ui_btnsubmit : public floating_button {
 public:
  ui_btnsubmit() : floating_button(u"ui_btnsubmit", u"btnSubmit", WM_FLOAT_SUBMIT, 0) {}
};

class ui_btnclose : public floating_button {
 public:
  ui_btnclose() : floating_button(u"ui_btnclose", u"btnClose", WM_FLOAT_CLOSE, 0) {}
};

// The system minimises the owner on this one's message.
class ui_btnmin : public floating_button {
 public:
  ui_btnmin() : floating_button(u"ui_btnmin", u"btnMin", WM_SYSCOMMAND, SC_MINIMIZE) {}
};

// The main window's four buttons, kept by handle so that a button whose window
// has gone is simply absent. All calls on the user-interface thread.
class floating_buttons {
 public:
  enum which { clean, submit, close_button, minimise, count };

  // Where each goes when first shown (a client point of the owner) and its
  // size, and the owner's control it covers after the owner moves.
  struct placement {
    int x, y, width, height;
    const char16_t* placeholder;
  };
  static const std::array<placement, count> k_placements;

  // Creates each missing button as a child window of `owner` (titled for what it does:
  // "擦除重写", "提交答案", "关闭", "最小化"; popup style), shows each
  // without taking the focus from the owner and puts it at its first client point, in the order clean,
  // submit, close, minimise; points and sizes follow the owner's content
  // scale. A button whose window cannot be made stays absent.
  void show(HWND owner);
  // Closes every button with code 1 and forgets them all.
  void close();
  // Moves every button over its placeholder control of `controls` (the
  // owner's), left-top corners matched, sizes kept; does nothing unless the
  // clean, submit, close and minimise buttons all exist. For the owner's
  // WM_MOVE (the buttons move with the owner anyway; this lines them up
  // with the placeholders as laid out then).
  void place(HWND owner, CPaintManagerUI& controls);

  // The button's window, null when absent.
  HWND button(which w) const;
  // The window titles, in the order of `which`.
  static const std::array<const char16_t*, count> k_window_texts;

  // Shows (or hides) the focus ring on the button standing in for the
  // owner's control named `placeholder`: the keyboard focus is on that
  // control, hidden under the question. False when no button stands for it.
  bool mark_focus(const std::u16string& placeholder, bool on);

 private:
  std::array<HWND, count> buttons_{};
  // Valid only while the window of the same index exists.
  std::array<floating_button*, count> objects_{};
};
