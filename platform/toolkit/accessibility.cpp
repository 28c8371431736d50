// Accessibility of the toolkit's windows over Qt's: roles and names of the
// controls, and a tree without the layouts and spacers in between.
#include "platform/toolkit/accessibility.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QAccessibleWidget>
#include <QApplication>
#include <QVariant>
#include <QWidget>
#include <QWindow>

#include "platform/toolkit/control_support.h"
#include "platform/toolkit/control_widget.h"
#include "platform/toolkit/controls.h"

namespace {

using control_support::qs;

bool is_cjk(QChar c) { return c.unicode() >= 0x2E80; }

// "登  录" is spaced out for the eye; a screen reader should say "登录".
QString spoken(const std::u16string& text) {
  QString in = qs(text).simplified();
  QString out;
  for (int i = 0; i < in.size(); ++i) {
    if (in[i] == ' ' && i > 0 && i + 1 < in.size() && is_cjk(in[i - 1]) && is_cjk(in[i + 1])) continue;
    out += in[i];
  }
  return out;
}

bool is_class(const CControlUI* c, const char16_t* cls) { return c->GetClass() == cls; }

// Controls a pupil reads or uses; the rest (layouts, spacers, pictures
// without a name) only arrange them and stay out of the tree.
bool shows_in_tree(const CControlUI* c) {
  if (!c) return false;
  if (is_class(c, u"LabelUI") || is_class(c, u"TextUI")) return !c->GetText().empty() || !c->GetToolTip().empty();
  return is_class(c, u"ButtonUI") || is_class(c, u"OptionUI") || is_class(c, u"EditUI") || is_class(c, u"ListUI") ||
         is_class(c, u"ListContainerElementUI") || is_class(c, u"ProgressUI");
}

CControlUI* control_of(QObject* o) {
  auto* w = dynamic_cast<control_widget*>(o);
  return w ? w->owner : nullptr;
}

bool is_child_window(const QWidget* w) { return !w->isWindow() && w->property("lumo_child_window").toBool(); }

// An owned or child window whose controls a reader finds in its owner's tree
// (the banner over the main window) rather than as a window of its own.
bool reads_inline(const QWidget* w) {
  return (w->isWindow() || is_child_window(w)) && w->parentWidget() && w->property("lumo_read_in_owner").toBool();
}

// A child window that never takes the focus: a twin of one of its parent's
// controls (a floating button), left out of the tree.
bool twin_child(const QWidget* w) {
  return is_child_window(w) && w->property("lumo_no_activate").toBool() && !reads_inline(w);
}

// A window drawn inside a control (the web page's frame) that a reader finds
// where that control is; null for other widgets.
QWidget* embedding_control(const QWidget* w) {
  return w->isWindow() ? qobject_cast<QWidget*>(w->property("lumo_embedded_in").value<QObject*>()) : nullptr;
}

// The node above whatever sits at `from`: the first in-tree control or window
// on the way up, an inline window standing for its owner.
QAccessibleInterface* tree_parent(QWidget* from) {
  for (QWidget* w = from; w; w = w->parentWidget()) {
    if (reads_inline(w)) return QAccessible::queryAccessibleInterface(w->parentWidget()->window());
    if (QWidget* host = embedding_control(w)) return tree_parent(host);
    if (w->isWindow() || is_child_window(w) || shows_in_tree(control_of(w))) {
      return QAccessible::queryAccessibleInterface(w);
    }
  }
  return nullptr;
}

// The nodes below `parent`, in the order of the window (the order Tab takes).
// Inside lists and their entries only controls count; elsewhere a plain Qt
// widget (the pen window, a web view) is a node of its own.
void collect(QWidget* parent, QList<QWidget*>& out, bool controls_only) {
  for (QObject* o : parent->children()) {
    auto* w = qobject_cast<QWidget*>(o);
    if (!w || w->isWindow() || w->isHidden()) continue;
    if (is_child_window(w)) {
      // A child window is a node of its own (a message box), read inline
      // (the banner) or left out (a floating twin).
      if (reads_inline(w)) collect(w, out, controls_only);
      else if (!twin_child(w)) out << w;
      continue;
    }
    if (dynamic_cast<control_widget*>(w)) {
      if (shows_in_tree(control_of(w))) out << w;
      else collect(w, out, controls_only);
      if (is_class(control_of(w), u"WebBrowserUI")) {
        for (QWidget* t : QApplication::topLevelWidgets()) {
          if (embedding_control(t) == w && t->isVisible()) out << t;
        }
      }
    } else if (controls_only) {
      collect(w, out, true);
    } else {
      out << w;
    }
  }
}

bool flattens(const CControlUI* c) { return is_class(c, u"ListUI") || is_class(c, u"ListContainerElementUI"); }

class control_accessible : public QAccessibleWidget {
 public:
  explicit control_accessible(QWidget* w) : QAccessibleWidget(w, role_of(control_of(w))) {}

  CControlUI* control() const { return control_of(object()); }

  static QAccessible::Role role_of(const CControlUI* c) {
    if (!c) return QAccessible::Grouping;
    if (is_class(c, u"ButtonUI")) return QAccessible::Button;
    if (is_class(c, u"OptionUI")) {
      return static_cast<const COptionUI*>(c)->GetGroup().empty() ? QAccessible::CheckBox : QAccessible::RadioButton;
    }
    if (is_class(c, u"LabelUI") || is_class(c, u"TextUI")) {
      return c->IsAccessibleAlert() ? QAccessible::AlertMessage : QAccessible::StaticText;
    }
    if (is_class(c, u"ListUI")) return QAccessible::List;
    if (is_class(c, u"ListContainerElementUI")) return QAccessible::ListItem;
    if (is_class(c, u"ProgressUI")) return QAccessible::ProgressBar;
    // Text boxes: the box around the line edit; both carry the box's name.
    return QAccessible::Grouping;
  }

  QString text(QAccessible::Text t) const override {
    CControlUI* c = control();
    if (!c) return QAccessibleWidget::text(t);
    switch (t) {
      case QAccessible::Name:
        return spoken(c->accessible_name());
      case QAccessible::Description: {
        QString tip = spoken(c->GetToolTip());
        return tip == spoken(c->accessible_name()) ? QString() : tip;
      }
      case QAccessible::Value:
        if (is_class(c, u"ProgressUI")) return QString::number(static_cast<CProgressUI*>(c)->GetValue());
        return QString();
      default:
        return QAccessibleWidget::text(t);
    }
  }

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    CControlUI* c = control();
    if (!c) return s;
    if (is_class(c, u"OptionUI")) {
      s.checkable = true;
      s.checked = static_cast<COptionUI*>(c)->IsSelected();
    } else if (is_class(c, u"ListContainerElementUI")) {
      s.selectable = true;
      s.selected = static_cast<CListContainerElementUI*>(c)->IsSelected();
    }
    if (!control_support::effectively_enabled(c)) s.disabled = true;
    return s;
  }

  QAccessibleInterface* parent() const override {
    QAccessibleInterface* p = tree_parent(widget()->parentWidget());
    return p ? p : QAccessibleWidget::parent();
  }

  int childCount() const override {
    if (!flattens(control())) return QAccessibleWidget::childCount();
    return static_cast<int>(nodes().size());
  }

  QAccessibleInterface* child(int index) const override {
    if (!flattens(control())) return QAccessibleWidget::child(index);
    QList<QWidget*> n = nodes();
    return index >= 0 && index < n.size() ? QAccessible::queryAccessibleInterface(n[index]) : nullptr;
  }

  int indexOfChild(const QAccessibleInterface* child) const override {
    if (!flattens(control())) return QAccessibleWidget::indexOfChild(child);
    return child ? static_cast<int>(nodes().indexOf(qobject_cast<QWidget*>(child->object()))) : -1;
  }

  QStringList actionNames() const override {
    QStringList names = QAccessibleWidget::actionNames();
    CControlUI* c = control();
    if (c && is_class(c, u"OptionUI")) names.prepend(toggleAction());
    else if (c && (is_class(c, u"ButtonUI") || is_class(c, u"ListContainerElementUI"))) names.prepend(pressAction());
    return names;
  }

  void doAction(const QString& name) override {
    CControlUI* c = control();
    if (c && (name == pressAction() || name == toggleAction())) {
      if (control_support::effectively_enabled(c)) c->Activate();
      return;
    }
    QAccessibleWidget::doAction(name);
  }

 private:
  QList<QWidget*> nodes() const {
    QList<QWidget*> out;
    collect(widget(), out, true);
    return out;
  }
};

class window_accessible : public QAccessibleWidget {
 public:
  explicit window_accessible(QWidget* w)
      : QAccessibleWidget(w, w->windowType() == Qt::Dialog || w->property("lumo_dialog").toBool() ? QAccessible::Dialog
                                                                                                  : QAccessible::Window) {}

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return widget()->windowTitle();
    return QAccessibleWidget::text(t);
  }

  // Readers list every window under the application, owned ones too; a
  // child window is found in its parent.
  QAccessibleInterface* parent() const override {
    if (is_child_window(widget())) {
      if (QAccessibleInterface* p = tree_parent(widget()->parentWidget())) return p;
    }
    return QAccessible::queryAccessibleInterface(QCoreApplication::instance());
  }

  int childCount() const override { return static_cast<int>(nodes().size()); }

  QAccessibleInterface* child(int index) const override {
    QList<QWidget*> n = nodes();
    return index >= 0 && index < n.size() ? QAccessible::queryAccessibleInterface(n[index]) : nullptr;
  }

  int indexOfChild(const QAccessibleInterface* child) const override {
    return child ? static_cast<int>(nodes().indexOf(qobject_cast<QWidget*>(child->object()))) : -1;
  }

 private:
  QList<QWidget*> nodes() const {
    QList<QWidget*> out;
    collect(widget(), out, false);
    for (QObject* o : widget()->children()) {
      auto* w = qobject_cast<QWidget*>(o);
      if (w && w->isWindow() && reads_inline(w) && w->isVisible()) collect(w, out, false);
    }
    return out;
  }
};

// A window drawn inside a control, as a panel named by its title where the
// control is; below it whatever the window holds (the web view's page).
class embedded_accessible : public QAccessibleWidget {
 public:
  explicit embedded_accessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Grouping) {}

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return widget()->windowTitle();
    return QAccessibleWidget::text(t);
  }

  QAccessibleInterface* parent() const override {
    QAccessibleInterface* p = tree_parent(embedding_control(widget()));
    return p ? p : QAccessibleWidget::parent();
  }
};

// The application's windows as a reader lists them. Windows that never take
// the focus (the floating buttons, twins of buttons in their owner; the
// banner, read in its owner) and windows without widgets (the web engine's
// hidden offscreen window) stay out: a reader would list each as a window.
class application_accessible : public QAccessibleApplication {
 public:
  int childCount() const override { return static_cast<int>(windows().size()); }

  QAccessibleInterface* child(int index) const override {
    QList<QObject*> w = windows();
    return index >= 0 && index < w.size() ? QAccessible::queryAccessibleInterface(w[index]) : nullptr;
  }

  int indexOfChild(const QAccessibleInterface* child) const override {
    return child ? static_cast<int>(windows().indexOf(child->object())) : -1;
  }

 private:
  static QList<QObject*> windows() {
    QList<QObject*> out;
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
      if (window->type() == Qt::Popup || window->type() == Qt::Desktop) continue;
      QAccessibleInterface* root = window->accessibleRoot();
      auto* w = root ? qobject_cast<QWidget*>(root->object()) : nullptr;
      if (!w || (w->windowFlags() & Qt::WindowDoesNotAcceptFocus) || embedding_control(w)) continue;
      out << w;
    }
    return out;
  }
};

QAccessibleInterface* toolkit_factory(const QString&, QObject* object) {
  if (object && object == QCoreApplication::instance()) return new application_accessible;
  if (!object || !object->isWidgetType()) return nullptr;
  auto* w = static_cast<QWidget*>(object);
  if (dynamic_cast<control_widget*>(w)) return new control_accessible(w);
  if (embedding_control(w)) return new embedded_accessible(w);
  if ((w->isWindow() || is_child_window(w)) && w->property("lumo_window").toBool()) return new window_accessible(w);
  return nullptr;
}

}  // namespace

void install_toolkit_accessibility() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  QAccessible::installFactory(toolkit_factory);
  // A reader may have asked for the application before: drop Qt's own
  // interface so the next question gets ours.
  if (QCoreApplication::instance()) {
    QAccessibleInterface* app = QAccessible::queryAccessibleInterface(QCoreApplication::instance());
    if (app && !dynamic_cast<application_accessible*>(app)) QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(app));
  }
}
