// The web browser control: a web view from the web view module, made on the
// first navigation.
#include "platform/toolkit/CWebBrowserUI.h"

#include <QEvent>
#include <QVariant>
#include <QWidget>
#include <QWindow>

#include "platform/toolkit/control_widget.h"
#include "platform/toolkit/web_view_module.h"

namespace {

// The view's own window, made an X child of the main window over the
// control's place. A widget window of its own keeps the view's OpenGL
// composition there: with the view inside the main window, every repaint of
// any part of it (a pen stroke too) composes the whole window through OpenGL.
class web_frame : public QWidget {
 public:
  // Not a child widget of the host: Qt would find the view's texture through
  // the host when it makes the main window and compose that through OpenGL.
  // Ends with the host.
  explicit web_frame(QWidget* host) : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), host_(host) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    // Screen readers find it where the control is, named for what it shows.
    setWindowTitle(QStringLiteral("题目"));
    setProperty("lumo_embedded_in", QVariant::fromValue<QObject*>(host));
    host_->installEventFilter(this);
    QObject::connect(host_, &QObject::destroyed, this, [this] { delete this; });
  }

  // Follows the host's place, size and visibility.
  void place() {
    QWidget* top = host_->window();
    QWindow* parent = top->windowHandle();
    if (parent == nullptr) return;  // the main window is not made yet; its show places us
    winId();
    attach(parent);
    setGeometry(QRect(host_->mapTo(top, QPoint(0, 0)), host_->size()));
    setVisible(host_->isVisible());
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (watched == host_) {
      switch (e->type()) {
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::Move:
        case QEvent::Resize:
          place();
          break;
        default:
          break;
      }
    }
    return false;
  }

  bool event(QEvent* e) override {
    // Qt makes this window again when the view's first texture appears; the
    // new one starts as a top-level window of its own.
    if (e->type() == QEvent::WinIdChange && windowHandle() && windowHandle()->parent() == nullptr) {
      if (QWindow* parent = host_->window()->windowHandle()) {
        attach(parent);
        setGeometry(QRect(host_->mapTo(host_->window(), QPoint(0, 0)), host_->size()));
      }
    }
    return QWidget::event(e);
  }

  void resizeEvent(QResizeEvent*) override {
    for (QWidget* view : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) view->setGeometry(rect());
  }

 private:
  void attach(QWindow* parent) {
    QWindow* own = windowHandle();
    if (own == nullptr || own->parent() == parent) return;
    own->setParent(parent);
    // A window deletes its child windows with it; this one belongs to this
    // widget, which may outlive the main window's (until its host goes).
    QObject::disconnect(parent_gone_);
    parent_gone_ = QObject::connect(parent, &QObject::destroyed, this, [this] {
      if (QWindow* w = windowHandle()) w->setParent(nullptr);
    });
  }

  QWidget* host_;
  QMetaObject::Connection parent_gone_;
};

}  // namespace

QWidget* CWebBrowserUI::create_widget(QWidget* parent) {
  auto* w = new control_widget(this, parent);
  widget_ = w;
  if (!url_.empty() || !home_.empty()) load();
  return w;
}

void CWebBrowserUI::Navigate(const std::u16string& url) {
  url_ = url;
  if (widget_) load();
}

void CWebBrowserUI::load() {
  if (!widget_) return;
  if (url_.empty()) url_ = home_;
  DOCHOSTUIINFO info;
  if (handler_) handler_->GetHostInfo(&info);
  host_flags_ = info.dwFlags;
  const web_view_module_api* api = load_web_view_module();
  if (api == nullptr) return;
  if (!view_) {
    auto* frame = new web_frame(widget_);
    frame_ = frame;
    view_ = api->create_view(frame_);
    view_->setAccessibleName(frame_->windowTitle());
    view_->setGeometry(frame_->rect());
    view_->show();
    frame->place();
  }
  api->load(view_, QString::fromStdU16String(url_), (host_flags_ & DOCHOSTUIFLAG_SCROLL_NO) == 0, k_load_deadline_ms);
}

bool CWebBrowserUI::IsLoading() const {
  if (view_ == nullptr) return false;
  const web_view_module_api* api = load_web_view_module();
  return api != nullptr && api->is_loading(view_);
}

void CWebBrowserUI::SetAttribute(const std::u16string& name, const std::u16string& value) {
  if (name == u"homepage") {
    home_ = value;
  } else if (name == u"autonavi") {
  } else {
    CControlUI::SetAttribute(name, value);
  }
}

void CWebBrowserUI::on_resized() {
  if (frame_) static_cast<web_frame*>(frame_)->place();
}

void CWebBrowserUI::SetVisible(bool visible) { CControlUI::SetVisible(visible); }
