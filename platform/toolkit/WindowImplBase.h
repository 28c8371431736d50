// Base of every skinned window: loads the skin, dispatches notifications and
// window messages, runs modal loops and lets the object delete itself.
#pragma once

#include <cstdint>
#include <string>

#include "platform/component.h"
#include "platform/message_queue.h"
#include "platform/toolkit/CPaintManagerUI.h"
#include "platform/toolkit/geometry.h"

class QWidget;
class QEventLoop;
class window_host;

constexpr DWORD WS_POPUP = 0x80000000u;
// A child window: inside its parent's client area, placed in the parent's
// client coordinates, drawn above the parent's own controls and moved with it.
constexpr DWORD WS_CHILD = 0x40000000u;
constexpr DWORD WS_VISIBLE = 0x10000000u;
constexpr DWORD WS_CLIPSIBLINGS = 0x04000000u;
constexpr DWORD WS_CLIPCHILDREN = 0x02000000u;
constexpr DWORD WS_CAPTION = 0x00C00000u;
constexpr DWORD WS_BORDER = 0x00800000u;
constexpr DWORD WS_SYSMENU = 0x00080000u;
constexpr DWORD WS_MINIMIZEBOX = 0x00020000u;
constexpr DWORD WS_MAXIMIZEBOX = 0x00010000u;
constexpr DWORD WS_EX_WINDOWEDGE = 0x00000100u;
// Never activated, never takes the keyboard focus (clicks still reach it).
constexpr DWORD WS_EX_NOACTIVATE = 0x08000000u;
constexpr DWORD UI_WNDSTYLE_DIALOG = WS_POPUP | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU;
constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000u);
constexpr UINT WA_INACTIVE = 0;
constexpr UINT WA_ACTIVE = 1;
constexpr UINT IDOK = 1;
constexpr UINT IDCANCEL = 2;

class WindowImplBase : public INotifyUI, public message_handler {
 public:
  WindowImplBase();
  ~WindowImplBase() override;
  WindowImplBase(const WindowImplBase&) = delete;
  WindowImplBase& operator=(const WindowImplBase&) = delete;

  // The skin: <resource path>/<skin folder>/<skin file>.
  virtual std::u16string GetSkinFolder() = 0;
  virtual std::u16string GetSkinFile() = 0;
  virtual std::u16string GetWindowClassName() const = 0;
  // After the skin is loaded, before Create returns.
  virtual void InitWindow() {}
  void Notify(TNotifyUI& msg) override { (void)msg; }
  // Every message of this window; leave `handled` false to get the default
  // handling (WM_CLOSE destroys the window, WM_SYSCOMMAND minimises,
  // maximises or restores, WM_NCLBUTTONDBLCLK toggles maximised). Keys that
  // no control used arrive as WM_KEYDOWN with VK_ESCAPE or VK_RETURN.
  virtual LRESULT HandleCustomMessage(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled);
  // Last call after the window is destroyed and its handle is dead; windows
  // created with new delete themselves here.
  virtual void OnFinalMessage(HWND hwnd) { (void)hwnd; }

  // Makes the window from the skin, hidden until ShowWindow or ShowModal. `parent` becomes the owner: this window
  // stays above it and is destroyed with it. With WS_CHILD in `style` (and a
  // parent) it is a child window instead: no window of its own for the window
  // manager or compositor to place, positions in the parent's client
  // coordinates, and stacked above the parent's controls and child widgets
  // (not above a native child window such as the web view's). CW_USEDEFAULT sizes come from
  // the skin; a window without owner whose size does not fit the screen's
  // available area is shrunk to fit with all its content (GetWindowScale),
  // an owned window takes its owner's scale. `ex_style` WS_EX_NOACTIVATE
  // keeps the window and its controls out of the keyboard's way (ShowWindow's
  // take_focus is then ignored). Null when the skin cannot be loaded (the reason is in
  // last_error()); the object then stays alive and unused.
  HWND Create(HWND parent, const std::u16string& name, DWORD style, DWORD ex_style,
              int x = CW_USEDEFAULT, int y = CW_USEDEFAULT, int cx = CW_USEDEFAULT, int cy = CW_USEDEFAULT);
  // Centres on the owner, or on the screen's available area without one;
  // either way the window's left-top corner stays inside that area. A child
  // window centres in its parent's client area.
  void CenterWindow();
  void ShowWindow(bool show = true, bool take_focus = true);
  // Shows the window modally and returns the code it was closed with (-1 when
  // the window does not exist). Other windows take no input meanwhile; when
  // it ends, its owner is active again. A child window takes the keyboard
  // while it runs, its parent's other controls take no input, and the focus
  // goes back where it was. The object may have deleted itself
  // when this returns.
  UINT ShowModal();
  // Queues WM_CLOSE with the code; the window goes when it is handled.
  void Close(UINT code = IDOK);
  // Handles a message now, on the calling (UI) thread.
  LRESULT SendMessage(UINT msg, WPARAM wparam, LPARAM lparam);

  HWND GetHWND() const { return hwnd_; }
  operator HWND() const { return hwnd_; }
  void SetWindowText(const std::u16string& text);
  std::u16string GetWindowText() const;
  QWidget* host_widget() const;
  // The window's controls, for code that drives the window from outside (tests).
  CPaintManagerUI& GetPaintManager() { return m_PaintManager; }
  const std::string& last_error() const { return last_error_; }

  // From message_handler: posted messages and timers arrive here.
  void handle_message(UINT msg, WPARAM wparam, LPARAM lparam) override;

 protected:
  CPaintManagerUI m_PaintManager;

 private:
  friend class window_host;
  void destroy(UINT code);
  void handle_default(UINT msg, WPARAM wparam, LPARAM lparam);
  // The content scale for a window whose skin has this size: its owner's, or
  // what makes it fit the screen's available area (never above 1).
  static double fit_scale(QWidget* owner, int width, int height);

  HWND hwnd_ = nullptr;
  HWND owner_ = nullptr;
  // Created with WS_EX_NOACTIVATE.
  bool no_activate_ = false;
  // Created with WS_CHILD inside its owner.
  bool child_ = false;
  window_host* host_ = nullptr;
  QEventLoop* modal_loop_ = nullptr;
  UINT* modal_result_ = nullptr;
  bool* modal_destroyed_ = nullptr;
  bool destroying_ = false;
  std::string last_error_;
};
