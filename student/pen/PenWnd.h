// The pen window: a plain child widget of the main window that links to the
// pen component, keeps and draws the strokes, and passes every coordinate on.
#pragma once

#include <QCursor>
#include <QElapsedTimer>
#include <QRect>
#include <QTimer>
#include <QWidget>

#include <string>

#include "platform/message_queue.h"
#include "platform/toolkit/pointer_follower.h"
#include "student/pen/IPenPathInterface.h"
#include "student/pen/ISPCDEventSinkListener.h"
#include "student/pen/SPCDEventSink.h"
#include "student/pen/pen_page_renderer.h"
#include "student/pen/stroke_store.h"

struct IPenGenericStreamer;

// User-interface thread only: pen events, Qt events and every call.
// Lifetime: created with new; deleted by its Qt parent with it, or by its
// owner. Going away unsubscribes the sink and releases the component, so an
// old link never delivers into a closed main window; nothing is posted or
// called afterwards. The same holds from the moment the parent's handle is
// gone (the toolkit ends the main window's handle and deletes the main window
// before its widgets): the next pen event drops the link instead.
class PenWnd : public QWidget, public ISPCDEventSinkListener, private message_handler {
 public:
  // Connects the pen link (create, run, query, subscribe, set listener,
  // start) and loads the pen cursor from "skin\pen.ico" beside the program.
  // Without the component or the pen service the window still works; the
  // pen connects whenever the service appears.
  PenWnd();
  ~PenWnd() override;

  // Makes this a child of `parent` at (0, 0), 200 x 100, and remembers
  // `parent_hwnd`, the handle WM_PEN_CONNECTED and WM_PEN_DISCONNECTED go to.
  // Returns this window's own handle.
  HWND Create(QWidget* parent, HWND parent_hwnd);
  HWND GetHWND() const { return hwnd_; }

  // Not owned; must stay valid until replaced, set to null or this window goes.
  void SetPathListener(IPenPathInterface* listener) { path_listener_ = listener; }

  // Empties the strokes (line, all and page are kept) and repaints all.
  void ClearStrokes();
  // A copy of the strokes and the latest page address, for resending.
  stroke_store::line_map ReadStrokes(std::string* page = nullptr) const;

  // True when the pen link was set up (component created and subscribed).
  bool IsLinked() const { return streamer_ != nullptr && sink_.cookie() != disp_event_sink::k_not_advised; }
  const stroke_store& strokes() const { return store_; }
  // Brings the back buffer up to date (what a paint does first) and returns it.
  const QImage& RenderBackBuffer();

  // ISPCDEventSinkListener
  void penConnected(const std::u16string& name) override;
  void penDisConnected(const std::u16string& name) override;
  void penDown(std::int32_t w1, std::int32_t w2, std::int32_t w3, std::int32_t w4, bool down) override;
  void penCoord(std::int32_t w1, std::int32_t w2, std::int32_t w3, const std::string& page, std::int32_t x,
                std::int32_t y, std::int32_t w8, std::int32_t w9) override;
  void penUp(std::int32_t w1, std::int32_t w2, std::int32_t w3, std::int32_t w4, std::int32_t w5) override;
  int btDisconnected(std::int32_t w1, std::int32_t w2, std::int32_t w3, std::int32_t w4, std::int32_t w5) override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  void handle_message(UINT msg, WPARAM wparam, LPARAM lparam) override;
  void connect_link();
  // Unsubscribes, stops the stream and releases the component.
  void drop_link();
  // True (and the link dropped) once the parent's handle has ended.
  bool owner_gone();
  // Repaints `area` now if no frame went out in the last display frame, else
  // adds it to the area the next frame repaints.
  void repaint_soon(const QRect& area);
  // Repaints what waits and moves the pointer to the latest point.
  void send_frame();

  IPenGenericStreamer* streamer_ = nullptr;
  SPCDEventSink sink_;
  stroke_store store_;
  pen_page_renderer renderer_;
  IPenPathInterface* path_listener_ = nullptr;
  HWND parent_hwnd_ = nullptr;
  HWND hwnd_ = nullptr;
  QCursor pen_cursor_;
  QRect pending_area_;
  QPoint pointer_target_;  // in this window's coordinates
  bool pointer_pending_ = false;
  pointer_follower pointer_;
  QTimer frame_timer_;
  QElapsedTimer last_frame_;
};
