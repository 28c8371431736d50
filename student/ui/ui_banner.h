// The notice over the main window while the pupil stays in class without the
// classroom link or the pen: a child window of the main window, so that no
// window manager or compositor places it and it goes where the window goes.
#pragma once

#include <string>

#include "platform/toolkit/UIlib.h"

class ui_banner : public WindowImplBase {
 public:
  std::u16string GetSkinFolder() override { return u"skin"; }
  std::u16string GetSkinFile() override { return u"ui_banner.xml"; }
  std::u16string GetWindowClassName() const override { return u"ui_banner"; }
  void OnFinalMessage(HWND hwnd) override;

  // Where it sits: a client point of the owner (below its title bar, over
  // the question's left half, never over the pen paper's ink on the right)
  // and its size.
  static constexpr int k_x = 40, k_y = 68, k_width = 400, k_height = 36;
  // The question's view sits below it while it shows (the view's own window
  // would cover it): the room the view leaves under the main window's
  // 60-pixel title bar.
  static constexpr int k_room_below_title = k_y + k_height + 8 - 60;

 private:
  friend class status_banner;
  ~ui_banner() override = default;
};

// The main window's banner, kept by handle so that a banner whose window has
// gone is simply absent. User-interface thread.
class status_banner {
 public:
  // Shows `text` at the banner's place over `owner`, making the window when
  // it is missing (without taking the focus); an empty text closes it.
  void show(HWND owner, const std::u16string& text);
  void close();
  // Puts it at its place, at the owner's content scale.
  void place(HWND owner);
  // The text on show; empty when there is no banner.
  std::u16string text() const;
  HWND window() const;

 private:
  HWND hwnd_ = nullptr;
  ui_banner* banner_ = nullptr;
};
