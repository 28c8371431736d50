// Skinned windows over a frameless top-level QWidget.
#include "platform/toolkit/WindowImplBase.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "platform/toolkit/accessibility.h"
#include "platform/toolkit/skin_loader.h"

namespace {

std::vector<WindowImplBase*>& live_windows() {
  static std::vector<WindowImplBase*> windows;
  return windows;
}

LPARAM make_lparam(int low, int high) {
  return static_cast<LPARAM>((static_cast<std::uint32_t>(high & 0xFFFF) << 16) | static_cast<std::uint32_t>(low & 0xFFFF));
}

// Keeps the pointer and the keyboard away from everything but a modal child
// window while it runs, as the system does for other windows around a modal one.
class modal_child_filter : public QObject {
 public:
  explicit modal_child_filter(QWidget* box) : box_(box) {}

 protected:
  bool eventFilter(QObject* receiver, QEvent* e) override {
    switch (e->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::Wheel:
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::ShortcutOverride:
      case QEvent::TouchBegin:
      case QEvent::TouchUpdate:
      case QEvent::TouchEnd:
      case QEvent::TabletPress:
      case QEvent::TabletRelease:
      case QEvent::ContextMenu:
        break;
      default:
        return false;
    }
    // Windows hand these on to their widgets, where the check is made.
    auto* w = qobject_cast<QWidget*>(receiver);
    if (!w || !box_) return false;
    return w != box_ && !box_->isAncestorOf(w);
  }

 private:
  QPointer<QWidget> box_;
};

}  // namespace

// The window's widget (top-level, or a child widget for a child window):
// turns window events into the messages the windows handle and lets the
// pupil drag a top-level window by its caption area.
class window_host : public QWidget {
 public:
  window_host(WindowImplBase* owner, QWidget* parent, Qt::WindowFlags flags) : QWidget(parent, flags), owner_(owner) {}

  // Deleted with its owner's widget (child and owned windows are Qt children
  // of it) while its object still lives: the window ends as with its owner.
  ~window_host() override {
    if (WindowImplBase* o = owner_) {
      owner_ = nullptr;
      o->host_ = nullptr;
      o->destroy(0);
    }
  }

  void forget_owner() { owner_ = nullptr; }

 protected:
  void closeEvent(QCloseEvent* e) override {
    // The system's close: WM_CLOSE with code 0, handled from the queue so the
    // window is never destroyed inside one of its own event handlers.
    e->ignore();
    if (owner_ && owner_->hwnd_) PostMessage(owner_->hwnd_, WM_CLOSE, 0, 0);
  }

  void resizeEvent(QResizeEvent*) override {
    if (!owner_) return;
    if (CControlUI* root = owner_->m_PaintManager.GetRoot()) {
      if (root->widget()) root->widget()->setGeometry(rect());
    }
    if (owner_->hwnd_) owner_->handle_message(WM_SIZE, 0, make_lparam(width(), height()));
  }

  void moveEvent(QMoveEvent*) override {
    if (owner_ && owner_->hwnd_) owner_->handle_message(WM_MOVE, 0, make_lparam(geometry().x(), geometry().y()));
  }

  void changeEvent(QEvent* e) override {
    if (e->type() == QEvent::ActivationChange && isWindow() && owner_ && owner_->hwnd_) {
      owner_->handle_message(WM_ACTIVATE, isActiveWindow() ? WA_ACTIVE : WA_INACTIVE, 0);
    }
    QWidget::changeEvent(e);
  }

  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && isWindow() && in_caption(e->position().toPoint())) {
      dragging_ = true;
      drag_offset_ = e->globalPosition().toPoint() - geometry().topLeft();
    }
  }

  void mouseMoveEvent(QMouseEvent* e) override {
    if (dragging_ && !isMaximized()) move(e->globalPosition().toPoint() - drag_offset_);
  }

  void mouseReleaseEvent(QMouseEvent*) override { dragging_ = false; }

  // Keys no control used reach the window as WM_KEYDOWN (Esc, Return).
  void keyPressEvent(QKeyEvent* e) override {
    WPARAM key = e->key() == Qt::Key_Escape ? VK_ESCAPE
                 : (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) ? VK_RETURN : 0;
    if (key && owner_ && owner_->hwnd_ && e->modifiers() == Qt::NoModifier) {
      owner_->handle_message(WM_KEYDOWN, key, 0);
      return;
    }
    QWidget::keyPressEvent(e);
  }

  void mouseDoubleClickEvent(QMouseEvent* e) override {
    if (owner_ && owner_->hwnd_ && in_caption(e->position().toPoint())) {
      owner_->handle_message(WM_NCLBUTTONDBLCLK, 0, 0);
    }
  }

 private:
  bool in_caption(QPoint p) const {
    if (!owner_) return false;
    const CPaintManagerUI& pm = owner_->m_PaintManager;
    RECT d = pm.GetCaptionRect();
    RECT c{pm.Scale(d.left), pm.Scale(d.top), pm.Scale(d.right), pm.Scale(d.bottom)};
    if (c.bottom <= 0) return false;
    return p.x() >= c.left && p.x() < width() - c.right && p.y() >= c.top && p.y() < c.bottom;
  }

  WindowImplBase* owner_;
  bool dragging_ = false;
  QPoint drag_offset_;
};

WindowImplBase::WindowImplBase() = default;

WindowImplBase::~WindowImplBase() {
  if (hwnd_) {
    // Deleted without being destroyed first: end the handle quietly.
    unregister_window_widget(hwnd_);
    unregister_window_handle(hwnd_);
    hwnd_ = nullptr;
  }
  auto& live = live_windows();
  live.erase(std::remove(live.begin(), live.end(), this), live.end());
  if (host_) {
    host_->forget_owner();
    host_->hide();
    // Later: this may run inside a handler of one of the host's widgets.
    host_->deleteLater();
    host_ = nullptr;
  }
}

LRESULT WindowImplBase::HandleCustomMessage(UINT, WPARAM, LPARAM, bool& handled) {
  handled = false;
  return 0;
}

HWND WindowImplBase::Create(HWND parent, const std::u16string& name, DWORD style, DWORD ex_style, int x, int y, int cx,
                           int cy) {
  if (hwnd_) return hwnd_;
  CPaintManagerUI::attach_message_queue();
  std::u16string folder = CPaintManagerUI::GetResourcePath() + u"/" + GetSkinFolder() + u"/";
  std::string error;
  if (!skin_loader::load(folder + GetSkinFile(), m_PaintManager, &error)) {
    last_error_ = error;
    qWarning("toolkit: %s", error.c_str());
    return nullptr;
  }
  m_PaintManager.SetSkinPath(folder);

  QWidget* owner_widget = window_widget(parent);
  child_ = owner_widget && (style & WS_CHILD) != 0;
  Qt::WindowFlags flags = Qt::FramelessWindowHint;
  if (child_) flags = Qt::Widget;
  else if (!owner_widget) flags |= Qt::Window;
  else if ((style & WS_CAPTION) == WS_CAPTION) flags |= Qt::Dialog;
  else flags |= Qt::Tool;
  no_activate_ = (ex_style & WS_EX_NOACTIVATE) != 0;
  if (no_activate_ && !child_) flags |= Qt::WindowDoesNotAcceptFocus;
  install_toolkit_accessibility();
  host_ = new window_host(this, owner_widget, flags);
  if (no_activate_) host_->setAttribute(Qt::WA_ShowWithoutActivating);
  host_->setProperty("lumo_window", true);
  // What readers make of a child window, which has no window flags to tell.
  if (child_) {
    host_->setProperty("lumo_child_window", true);
    host_->setProperty("lumo_no_activate", no_activate_);
    host_->setProperty("lumo_dialog", (style & WS_CAPTION) == WS_CAPTION);
  }
  host_->setObjectName(QString::fromStdU16String(GetWindowClassName()));
  host_->setWindowTitle(QString::fromStdU16String(name));
  host_->setAttribute(Qt::WA_DeleteOnClose, false);

  owner_ = owner_widget ? parent : nullptr;
  hwnd_ = register_window_handle(this);
  register_window_widget(hwnd_, host_, owner_);
  live_windows().push_back(this);

  m_PaintManager.SetHost(host_);
  m_PaintManager.AddNotifier(this);
  SIZE size = m_PaintManager.GetInitSize();
  int w = cx == CW_USEDEFAULT || cx <= 0 ? (size.cx > 0 ? size.cx : 400) : cx;
  int h = cy == CW_USEDEFAULT || cy <= 0 ? (size.cy > 0 ? size.cy : 300) : cy;
  double scale = fit_scale(owner_widget, w, h);
  m_PaintManager.SetScale(scale);
  host_->setProperty("lumo_scale", scale);
  if (scale != 1.0) {
    w = static_cast<int>(std::floor(w * scale));
    h = static_cast<int>(std::floor(h * scale));
  }
  int left = x == CW_USEDEFAULT ? 0 : x;
  int top = y == CW_USEDEFAULT ? 0 : y;
  host_->setGeometry(left, top, w, h);
  m_PaintManager.GetRoot()->attach(&m_PaintManager, host_);
  m_PaintManager.GetRoot()->widget()->setGeometry(host_->rect());
  if (no_activate_) {
    // A click on such a window's button must not pull the focus out of the owner either.
    for (QWidget* w : host_->findChildren<QWidget*>()) w->setFocusPolicy(Qt::NoFocus);
  }
  InitWindow();
  return hwnd_;
}

double WindowImplBase::fit_scale(QWidget* owner, int width, int height) {
  // Owned windows take their owner's scale, so they match what they sit on.
  if (owner) {
    bool ok = false;
    double s = owner->window()->property("lumo_scale").toDouble(&ok);
    return ok && s > 0 ? s : 1.0;
  }
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen || width <= 0 || height <= 0) return 1.0;
  QRect area = screen->availableGeometry();
  double s = std::min({1.0, static_cast<double>(area.width()) / width, static_cast<double>(area.height()) / height});
  // In hundredths, rounded down, so the window stays inside the area.
  return s >= 1.0 ? 1.0 : std::max(0.25, std::floor(s * 100) / 100);
}

void WindowImplBase::CenterWindow() {
  if (!host_) return;
  QRect area;
  if (child_) {
    QWidget* parent = host_->parentWidget();
    if (!parent) return;
    QRect g = host_->geometry();
    int x = std::max(0, (parent->width() - g.width()) / 2);
    int y = std::max(0, (parent->height() - g.height()) / 2);
    host_->move(x, y);
    return;
  }
  QScreen* screen = host_->screen() ? host_->screen() : QGuiApplication::primaryScreen();
  if (QWidget* owner = window_widget(owner_)) {
    area = owner->geometry();
  } else if (screen) {
    area = screen->availableGeometry();
  }
  if (area.isEmpty()) return;
  QRect g = host_->geometry();
  int x = area.left() + (area.width() - g.width()) / 2;
  int y = area.top() + (area.height() - g.height()) / 2;
  // Never above or left of the screen's usable area: the caption and the
  // window's buttons stay within reach.
  if (screen) {
    QRect usable = screen->availableGeometry();
    x = std::max(usable.left(), std::min(x, usable.right() + 1 - g.width()));
    y = std::max(usable.top(), std::min(y, usable.bottom() + 1 - g.height()));
  }
  host_->move(x, y);
}

void WindowImplBase::ShowWindow(bool show, bool take_focus) {
  if (!host_ || !hwnd_) return;
  if (!show) {
    host_->hide();
    return;
  }
  host_->show();
  if (child_) {
    // Above the parent's own child widgets (the pen window).
    host_->raise();
    if (take_focus && !no_activate_) host_->setFocus(Qt::OtherFocusReason);
    return;
  }
  if (take_focus && !no_activate_) {
    host_->raise();
    host_->activateWindow();
  }
}

UINT WindowImplBase::ShowModal() {
  if (!host_ || !hwnd_) return static_cast<UINT>(-1);
  UINT result = 0;
  bool destroyed = false;
  QEventLoop loop;
  modal_loop_ = &loop;
  modal_result_ = &result;
  modal_destroyed_ = &destroyed;
  // Kept apart from the object, which may be gone when the loop ends.
  const bool child = child_;
  const HWND owner = owner_;
  QPointer<QWidget> had_focus = QApplication::focusWidget();
  std::optional<modal_child_filter> filter;
  if (child) {
    filter.emplace(host_);
    qApp->installEventFilter(&*filter);
    host_->show();
    host_->raise();
    host_->setFocus(Qt::OtherFocusReason);
  } else {
    if (host_->isVisible()) host_->hide();
    host_->setWindowModality(Qt::ApplicationModal);
    host_->show();
    host_->raise();
    host_->activateWindow();
  }
  // A quit message reached meanwhile also ends this loop (the window then stays).
  loop.exec();
  if (filter) {
    qApp->removeEventFilter(&*filter);
    if (had_focus && had_focus->isVisible()) had_focus->setFocus(Qt::OtherFocusReason);
  } else if (QWidget* o = window_widget(owner); o != nullptr && o->isVisible()) {
    // Otherwise the window manager may give the focus to any window, or none.
    o->raise();
    o->activateWindow();
  }
  if (!destroyed) {
    // Ended by a quit message: the window (and this object) are still there.
    modal_loop_ = nullptr;
    modal_result_ = nullptr;
    modal_destroyed_ = nullptr;
  }
  return result;
}

void WindowImplBase::Close(UINT code) {
  if (hwnd_) PostMessage(hwnd_, WM_CLOSE, code, 0);
}

LRESULT WindowImplBase::SendMessage(UINT msg, WPARAM wparam, LPARAM lparam) {
  if (!hwnd_) return 0;
  bool handled = false;
  LRESULT r = HandleCustomMessage(msg, wparam, lparam, handled);
  if (!handled) {
    // The default handling below may destroy the window.
    handle_default(msg, wparam, lparam);
  }
  return r;
}

void WindowImplBase::handle_message(UINT msg, WPARAM wparam, LPARAM lparam) { SendMessage(msg, wparam, lparam); }

void WindowImplBase::handle_default(UINT msg, WPARAM wparam, LPARAM) {
  if (!host_) return;
  switch (msg) {
    case WM_CLOSE:
      destroy(static_cast<UINT>(wparam));
      break;
    case WM_SYSCOMMAND:
      if (wparam == SC_MINIMIZE) host_->showMinimized();
      else if (wparam == SC_MAXIMIZE) host_->showMaximized();
      else if (wparam == SC_RESTORE) host_->showNormal();
      break;
    case WM_NCLBUTTONDBLCLK:
      if (host_->isMaximized()) host_->showNormal();
      else host_->showMaximized();
      break;
    default:
      break;
  }
}

void WindowImplBase::destroy(UINT code) {
  if (destroying_ || !hwnd_) return;
  destroying_ = true;
  HWND self = hwnd_;
  // Owned windows go first, as when an owner is destroyed.
  std::vector<WindowImplBase*> owned;
  for (WindowImplBase* w : live_windows()) {
    if (w != this && w->owner_ == self) owned.push_back(w);
  }
  for (WindowImplBase* w : owned) {
    auto& live = live_windows();
    if (std::find(live.begin(), live.end(), w) != live.end()) w->destroy(0);
  }
  hwnd_ = nullptr;
  unregister_window_widget(self);
  unregister_window_handle(self);
  auto& live = live_windows();
  live.erase(std::remove(live.begin(), live.end(), this), live.end());
  if (host_) {
    // Hidden first: a modal window that stops being modal while shown stays
    // in the list of modal windows and keeps blocking the others.
    host_->hide();
    host_->setWindowModality(Qt::NonModal);
  }
  if (modal_loop_) {
    *modal_result_ = code;
    *modal_destroyed_ = true;
    modal_loop_->exit(static_cast<int>(code));
    modal_loop_ = nullptr;
    modal_result_ = nullptr;
    modal_destroyed_ = nullptr;
  }
  OnFinalMessage(self);
}

void WindowImplBase::SetWindowText(const std::u16string& text) {
  if (host_) host_->setWindowTitle(QString::fromStdU16String(text));
}

std::u16string WindowImplBase::GetWindowText() const {
  return host_ ? host_->windowTitle().toStdU16String() : std::u16string();
}

QWidget* WindowImplBase::host_widget() const { return host_; }
