// Moves the mouse pointer to a point of a widget where that widget is what
// shows, up to once a display frame, without a round trip to the display for
// every move.
#pragma once

#include <QElapsedTimer>
#include <QPoint>

class QWidget;

class pointer_follower {
 public:
  // How long the display's answer on windows of other programs over the
  // widget is taken as still true. Asking costs a round trip per level of
  // windows; this program's own windows are checked at every move.
  static constexpr int k_display_check_ms = 100;

  explicit pointer_follower(int display_check_ms = k_display_check_ms) : display_check_ms_(display_check_ms) {}

  // Moves the pointer to `at` (in `w`'s coordinates) when `w` is shown there
  // and nothing covers it: no child of its window, no other window of this
  // program, and (as the display last said) no window of another program.
  // True when the pointer was moved. On X the move waits in the connection's
  // buffer, so that it goes out with the next repaint: call flush() when no
  // repaint follows. User-interface thread.
  bool follow(QWidget* w, QPoint at);
  static void flush();

  // Forgets the display's last answer, so that the next move asks again.
  void forget() { display_checked_.invalidate(); }

 private:
  bool own_windows_leave_visible(QWidget* w, QPoint at) const;
  bool display_shows(QWidget* w, QPoint at);
  void move_to(QWidget* w, QPoint at);

  int display_check_ms_;
  QElapsedTimer display_checked_;
  bool display_verdict_ = false;
};
