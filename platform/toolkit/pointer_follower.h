// Moves the mouse pointer to a point of a widget where that widget is what
// shows, up to once a display frame, without a round trip to the display for
// every move.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QElapsedTimer>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>

#include <vector>

class QWidget;

class pointer_follower : private QObject, private QAbstractNativeEventFilter {
 public:
  // How long the display's answer on windows of other programs over the
  // widget is taken as still true. Asking costs a round trip per level of
  // windows; this program's own windows are checked at every move.
  static constexpr int k_display_check_ms = 100;

  explicit pointer_follower(int display_check_ms = k_display_check_ms);
  ~pointer_follower() override;
  pointer_follower(const pointer_follower&) = delete;
  pointer_follower& operator=(const pointer_follower& other);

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

  // While the pointer follows steadily (moves less than this apart), the
  // display's echo of a move is dropped as it arrives: the program already
  // knows where the pointer is, and a mouse move per frame would cost a
  // second turn of the event loop. The first move after a pause is echoed,
  // so that the window sees the pointer enter (its cursor shape follows).
  static constexpr int k_steady_ms = 200;

 private:
  // Watches the whole program for windows and widgets shown, hidden, moved,
  // resized or restacked: the covers are gathered again after any of them.
  bool eventFilter(QObject* watched, QEvent* event) override;
  // Drops the echo of the last move (X only).
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;
  // This program's windows and widgets over `w`, in global coordinates.
  void gather_covers(QWidget* w);
  bool own_windows_leave_visible(QWidget* w, QPoint at);
  bool display_shows(QWidget* w, QPoint at);
  void move_to(QWidget* w, QPoint at);

  int display_check_ms_;
  QPointer<QWidget> covers_of_;  // the widget the covers were gathered for
  bool covers_valid_ = false;
  bool watching_ = false;
  QPoint origin_;                // that widget's top left, global
  QRect shown_at_;               // the part of it its parents leave, global
  std::vector<QRect> covers_;
  // The echo awaited: the X window moved in and the point there (native pixels).
  bool drop_echo_ = false;
  unsigned echo_window_ = 0;
  QPoint echo_at_;
  QElapsedTimer last_move_;
  int input_opcode_ = -1;  // the X input extension's major opcode; 0 without it, -1 not asked yet
  QElapsedTimer display_checked_;
  bool display_verdict_ = false;
};
