// A pupil without a mouse: signing in and entering a lesson by keys alone,
// and what a screen reader finds in the login and main windows. Against the
// simulator and the real pen_sim, under the offscreen platform.
#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>
#include <QTest>
#include <QTimer>

#include <set>

#include "common/Configure.h"
#include "platform/toolkit/control_widget.h"
#include "student/ui/ui_login.h"
#include "student/ui/ui_msgbox.h"
#include "student/ui/ui_popup.h"
#include "tests/support/ui_main_fixture.h"

using namespace ui_main_support;
using namespace std::chrono_literals;

namespace {

// The control holding the keyboard focus, or null.
CControlUI* focused_control() {
  for (QWidget* w = QApplication::focusWidget(); w; w = w->parentWidget()) {
    if (auto* cw = dynamic_cast<control_widget*>(w)) return cw->owner;
  }
  return nullptr;
}

std::u16string focused_name() {
  CControlUI* c = focused_control();
  return c ? c->GetName() : u"<none>";
}

// Keys go where the focus is, as the system sends them.
void key(QWidget* window, Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window;
  QTest::keyClick(target, k, mods);
  pump();
}

void type(QWidget* window, const char* ascii) {
  QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window;
  QTest::keyClicks(target, ascii);
  pump();
}

// Tabs until the focus is on a control for which `is` holds; the names met
// on the way go to `met`. False when it is not met within `limit` presses.
bool tab_to(QWidget* window, const std::function<bool(CControlUI*)>& is, std::vector<std::u16string>* met = nullptr,
            int limit = 40) {
  for (int i = 0; i < limit; ++i) {
    key(window, Qt::Key_Tab);
    CControlUI* c = focused_control();
    if (met) met->push_back(c ? c->GetName() : u"");
    if (c && is(c)) return true;
  }
  return false;
}

// The focus ring's blue, against the warm skin and white.
bool is_ring(const QColor& c) { return c.blue() > c.red() + 80 && c.blue() > c.green() + 40; }

bool activate(QWidget* w) {
  w->activateWindow();
  return wait_for([&] { return QApplication::activeWindow() == w; }, 5s);
}

struct node {
  QAccessible::Role role;
  QString name;
  QString description;
  QAccessible::State state;
  int children;
};

// Walks the tree below `root`, checking on the way that every child names
// its parent back, and returns every node.
std::vector<node> walk(QAccessibleInterface* root) {
  std::vector<node> out;
  std::function<void(QAccessibleInterface*)> visit = [&](QAccessibleInterface* n) {
    out.push_back({n->role(), n->text(QAccessible::Name), n->text(QAccessible::Description), n->state(), n->childCount()});
    for (int i = 0; i < n->childCount(); ++i) {
      QAccessibleInterface* c = n->child(i);
      EXPECT_NE(c, nullptr);
      if (!c) continue;
      EXPECT_EQ(c->parent() ? c->parent()->object() : nullptr, n->object()) << c->text(QAccessible::Name).toStdString();
      EXPECT_EQ(n->indexOfChild(c), i);
      visit(c);
    }
  };
  visit(root);
  return out;
}

const node* find(const std::vector<node>& nodes, QAccessible::Role role, const QString& name) {
  for (const auto& n : nodes) {
    if (n.role == role && n.name == name) return &n;
  }
  return nullptr;
}

class login_by_keys : public ui_main_test {
 protected:
  ui_login* open_login() {
    Configure::instance()->set_login(false, u"", u"");
    auto* login = new ui_login;
    login_hwnd_ = login->Create(nullptr, u"ui_login", UI_WNDSTYLE_DIALOG, 0);
    EXPECT_NE(login_hwnd_, nullptr) << login->last_error();
    login->CenterWindow();
    login->ShowWindow();
    EXPECT_TRUE(activate(login->host_widget()));
    return login;
  }
  void TearDown() override {
    if (IsWindow(login_hwnd_)) {
      PostMessage(login_hwnd_, WM_CLOSE, 0, 0);
      wait_for([&] { return !IsWindow(login_hwnd_); });
    }
    ui_main_test::TearDown();
  }
  HWND login_hwnd_ = nullptr;
};

}  // namespace

TEST_F(login_by_keys, a_pupil_signs_in_and_enters_a_lesson_by_keys_alone) {
  start_services(scenario_json({lesson_json("数学", 25), lesson_json("语文", 26)}));
  global_data::instance()->set_account("", "");
  ui_login* login = open_login();
  QWidget* lw = login->host_widget();

  // The phone box has the focus when the window opens.
  EXPECT_EQ(focused_name(), u"account");
  // A short number: Return says what is missing under the box.
  type(lw, "1380000");
  key(lw, Qt::Key_Return);
  EXPECT_EQ(login->GetPaintManager().FindControl(u"lbTelError")->GetText(), u"请输入11位手机号");
  EXPECT_TRUE(IsWindow(login_hwnd_));
  type(lw, "0000");
  EXPECT_EQ(login->GetPaintManager().FindControl(u"lbTelError")->GetText(), u"");

  // Tab goes round the four controls a pupil uses, the close button left out.
  key(lw, Qt::Key_Tab);
  ASSERT_EQ(focused_name(), u"password");
  type(lw, "123456");
  std::vector<std::u16string> order;
  for (int i = 0; i < 4; ++i) {
    key(lw, Qt::Key_Tab);
    order.push_back(focused_name());
  }
  EXPECT_EQ(order, (std::vector<std::u16string>{u"remember", u"btnLogin", u"account", u"password"}));
  key(lw, Qt::Key_Tab);
  ASSERT_EQ(focused_name(), u"remember");

  // Space ticks "记住密码" and unticks it again.
  auto* remember = login->GetPaintManager().FindControlAs<COptionUI>(u"remember");
  key(lw, Qt::Key_Space);
  EXPECT_TRUE(remember->IsSelected());
  key(lw, Qt::Key_Space);
  EXPECT_FALSE(remember->IsSelected());
  key(lw, Qt::Key_Space);
  ASSERT_TRUE(remember->IsSelected());

  // Return in the password box signs in.
  key(lw, Qt::Key_Tab, Qt::ShiftModifier);
  ASSERT_EQ(focused_name(), u"password");
  key(lw, Qt::Key_Return);
  ASSERT_TRUE(wait_for([&] { return !IsWindow(login_hwnd_); }));
  EXPECT_EQ(global_data::instance()->account_phone, "13800000000");
  EXPECT_TRUE(Configure::instance()->remember());

  // The main window: Tab reaches the header's buttons and the lessons, and
  // Return on a lesson enters it.
  open_on_schedule();
  QWidget* mw = window_->host_widget();
  ASSERT_TRUE(activate(mw));
  // The window gives the first control the focus as it opens.
  std::vector<std::u16string> met{focused_name()};
  auto* list = get<CListUI>(u"lstSchedule");
  ASSERT_TRUE(tab_to(mw, [&](CControlUI* c) { return c->GetParent() == list && list->GetItemIndex(c) == 1; }, &met));
  std::set<std::u16string> seen(met.begin(), met.end());
  std::string trail;
  for (const auto& m : met) trail += QString::fromStdU16String(m).toStdString() + " ";
  SCOPED_TRACE(trail);
  for (const char16_t* name : {u"lblNickName", u"btnDetail", u"btnMin", u"btnClose", u"btnRefresh"}) {
    EXPECT_TRUE(seen.count(name)) << QString::fromStdU16String(name).toStdString();
  }
  // The arrow in a card is the card's: Tab does not stop on it.
  EXPECT_FALSE(seen.count(u"btnEntry0"));
  // The focused lesson shows as under the mouse, and the focus ring goes
  // round its card (inside the hover border), not round the row the card
  // sits in.
  CControlUI* card = get(u"btnEntry1")->GetParent()->GetParent()->GetParent();
  EXPECT_EQ(card->GetBorderSize(), 2);
  QWidget* row = list->GetItemAt(1)->widget();
  const QImage shot = row->grab().toImage();
  const QRect face(card->widget()->mapTo(row, QPoint(0, 0)), card->widget()->size());
  ASSERT_GT(face.left(), 8);
  const int middle = face.center().y();
  for (QPoint at : {QPoint(face.center().x(), face.top() + 3), QPoint(face.center().x(), face.bottom() - 3),
                    QPoint(face.left() + 3, middle), QPoint(face.right() - 3, middle)}) {
    EXPECT_TRUE(is_ring(shot.pixelColor(at))) << at.x() << "," << at.y();
  }
  for (QPoint at : {QPoint(1, middle), QPoint(shot.width() - 2, middle), QPoint(face.left() - 2, middle),
                    QPoint(face.center().x(), face.top())}) {
    EXPECT_FALSE(is_ring(shot.pixelColor(at))) << at.x() << "," << at.y();
  }
  key(mw, Qt::Key_Return);
  ASSERT_TRUE(wait_for([&] { return page() == ui_main::k_page_waiting; })) << page();
  EXPECT_EQ(window_->current_lesson().roomId, "26");

  // Back to the schedule by keys too.
  ASSERT_TRUE(tab_to(mw, [](CControlUI* c) { return c->GetName() == u"btnBack"; }));
  key(mw, Qt::Key_Space);
  ASSERT_TRUE(wait_for([&] { return page() == ui_main::k_page_schedule; })) << page();
}

TEST_F(login_by_keys, the_phone_box_takes_11_digits_and_its_red_state_clears_on_change) {
  start_services(scenario_json({}));
  ui_login* login = open_login();
  QWidget* lw = login->host_widget();
  auto* account = login->GetPaintManager().FindControlAs<CEditUI>(u"account");
  auto* line = account->widget()->findChild<QLineEdit*>();
  ASSERT_NE(line, nullptr);

  struct row {
    const char* typed;
    const char* kept;
  } rows[] = {
      {"138abc0000", "1380000"},
      {"1380000000012", "13800000000"},
      {"+86 138", "86138"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.typed);
    line->clear();
    QTest::keyClicks(line, r.typed);
    EXPECT_EQ(account->GetText(), QString(r.kept).toStdU16String());
  }
  // A pasted number with spaces and dashes keeps its digits.
  line->clear();
  line->insert("138 0000-0000");
  EXPECT_EQ(account->GetText(), u"13800000000");

  // Leaving a short number names the fault; changing the text clears it, and
  // the box's red picture with it.
  line->clear();
  QTest::keyClicks(line, "138");
  key(lw, Qt::Key_Tab);
  EXPECT_EQ(login->GetPaintManager().FindControl(u"lbTelError")->GetText(), u"请输入11位手机号");
  account->SetNormalImage(u"login/phone_x.png");
  QTest::keyClick(line, Qt::Key_Backspace);
  EXPECT_EQ(login->GetPaintManager().FindControl(u"lbTelError")->GetText(), u"");
  EXPECT_EQ(account->GetNormalImage(), u"login/phone_input_nor.png");
}

TEST_F(login_by_keys, a_screen_reader_finds_every_control_of_the_login_window_by_role_and_name) {
  start_services(scenario_json({}));
  ui_login* login = open_login();
  QAccessibleInterface* root = QAccessible::queryAccessibleInterface(login->host_widget());
  ASSERT_NE(root, nullptr);
  std::vector<node> nodes = walk(root);
  EXPECT_EQ(nodes[0].role, QAccessible::Window);
  EXPECT_EQ(nodes[0].name, "登录");

  struct want {
    QAccessible::Role role;
    const char* name;
  } wanted[] = {
      {QAccessible::EditableText, "请输入手机号"}, {QAccessible::EditableText, "请输入密码"},
      {QAccessible::CheckBox, "记住密码"},         {QAccessible::Button, "登录"},
      {QAccessible::Button, "关闭"},               {QAccessible::StaticText, "同学你好，欢迎来上课"},
  };
  for (const auto& w : wanted) {
    SCOPED_TRACE(w.name);
    EXPECT_NE(find(nodes, w.role, w.name), nullptr);
  }
  // Nothing unnamed; the boxes around the line edits are named as their
  // boxes; no layouts or spacers.
  std::vector<QString> groups;
  for (const auto& n : nodes) {
    EXPECT_FALSE(n.name.isEmpty()) << n.role;
    if (n.role != QAccessible::Grouping) continue;
    groups.push_back(n.name);
    EXPECT_EQ(n.children, 1);
  }
  EXPECT_EQ(groups, (std::vector<QString>{"请输入手机号", "请输入密码"}));
  EXPECT_LT(nodes.size(), 15u);

  // The check box says whether it is ticked, and ticks by its action.
  const node* box = find(nodes, QAccessible::CheckBox, "记住密码");
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->state.checkable);
  EXPECT_FALSE(box->state.checked);
  auto* remember = login->GetPaintManager().FindControl(u"remember");
  QAccessibleInterface* option = QAccessible::queryAccessibleInterface(remember->widget());
  ASSERT_NE(option->actionInterface(), nullptr);
  option->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  EXPECT_TRUE(option->state().checked);
  // The disabled sign-in button says so.
  EXPECT_TRUE(find(walk(root), QAccessible::Button, "登录")->state.disabled);
}

TEST_F(ui_main_test, a_screen_reader_finds_the_header_and_the_lessons_of_the_main_window) {
  start_services(scenario_json({lesson_json("数学", 25), lesson_json("语文", 26)}));
  open_on_schedule();
  QAccessibleInterface* root = QAccessible::queryAccessibleInterface(window_->host_widget());
  ASSERT_NE(root, nullptr);
  std::vector<node> nodes = walk(root);
  EXPECT_EQ(nodes[0].role, QAccessible::Window);
  EXPECT_EQ(nodes[0].name, "Lumo答题本");

  const node* name = find(nodes, QAccessible::Button, "小明");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->description, "个人信息");
  for (auto [role, text] : std::vector<std::pair<QAccessible::Role, const char*>>{
           {QAccessible::CheckBox, "个人信息"}, {QAccessible::Button, "最小化"}, {QAccessible::Button, "关闭"},
           {QAccessible::Button, "刷新"}, {QAccessible::StaticText, "今天的课程"}}) {
    SCOPED_TRACE(text);
    EXPECT_NE(find(nodes, role, text), nullptr);
  }
  // The list and its lessons, each named by its texts, each with its arrow.
  int items = 0;
  for (const auto& n : nodes) {
    if (n.role == QAccessible::List) {
      EXPECT_EQ(n.children, 2);
      EXPECT_EQ(n.name, "今天的课程");
    }
    if (n.role != QAccessible::ListItem) continue;
    ++items;
    EXPECT_TRUE(n.name.startsWith(items == 1 ? "数学 " : "语文 ")) << n.name.toStdString();
    EXPECT_TRUE(n.state.selectable);
  }
  EXPECT_EQ(items, 2);
  int arrows = 0;
  for (const auto& n : nodes) arrows += n.role == QAccessible::Button && n.name == "进入课堂";
  EXPECT_EQ(arrows, 2);
  // Hidden pages stay out of the tree.
  EXPECT_EQ(find(nodes, QAccessible::Button, "重新连接"), nullptr);
  for (const auto& n : nodes) EXPECT_FALSE(n.name.isEmpty()) << n.role;

  // Pressing a lesson by its action enters it.
  QAccessibleInterface* list = nullptr;
  for (int i = 0; i < root->childCount(); ++i) {
    if (root->child(i)->role() == QAccessible::List) list = root->child(i);
  }
  ASSERT_NE(list, nullptr);
  list->child(0)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  ASSERT_TRUE(wait_for([&] { return page() == ui_main::k_page_waiting; })) << page();
}

TEST_F(ui_main_test, a_screen_reader_reads_the_banner_as_an_alert_in_the_main_window_not_as_a_window) {
  start_services(scenario_json({lesson_json("数学", 25)}));
  enter_class();
  pen_off();
  ASSERT_TRUE(wait_for([&] { return window_->banner_text() == u"数码笔已断开"; }));

  // The application lists the main window, and not the banner's window,
  // which never takes the focus.
  QAccessibleInterface* app = QAccessible::queryAccessibleInterface(QCoreApplication::instance());
  ASSERT_NE(app, nullptr);
  int mains = 0;
  for (int i = 0; i < app->childCount(); ++i) {
    QAccessibleInterface* w = app->child(i);
    ASSERT_NE(w, nullptr);
    SCOPED_TRACE(w->text(QAccessible::Name).toStdString());
    EXPECT_EQ(app->indexOfChild(w), i);
    mains += w->object() == window_->host_widget();
    auto* widget = qobject_cast<QWidget*>(w->object());
    ASSERT_NE(widget, nullptr);
    EXPECT_FALSE(widget->windowFlags() & Qt::WindowDoesNotAcceptFocus);
  }
  EXPECT_EQ(mains, 1);

  // Its notice is an alert below the main window, which it names as parent.
  std::vector<node> nodes = walk(QAccessible::queryAccessibleInterface(window_->host_widget()));
  EXPECT_NE(find(nodes, QAccessible::AlertMessage, "数码笔已断开"), nullptr);
  for (const auto& n : nodes) EXPECT_FALSE(n.name.isEmpty()) << n.role;

  pen_on();
  ASSERT_TRUE(wait_for([&] { return window_->banner_text().empty(); }));
  EXPECT_EQ(find(walk(QAccessible::queryAccessibleInterface(window_->host_widget())), QAccessible::AlertMessage,
                 "数码笔已断开"),
            nullptr);
}

TEST_F(ui_main_test, helper_windows_have_titles_a_person_reads_and_esc_closes_the_dialogs) {
  start_services(scenario_json({lesson_json("数学", 25)}));
  open_on_schedule();
  // The popup: its button has the focus, Esc closes it and unticks the option.
  click(u"lblNickName");
  QWidget* popup = nullptr;
  ASSERT_TRUE(wait_for([&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->isVisible() && w->objectName() == "ui_popup") popup = w;
    }
    return popup != nullptr;
  }));
  EXPECT_EQ(popup->windowTitle(), "个人信息");
  ASSERT_TRUE(activate(popup));
  EXPECT_EQ(focused_name(), u"btnExit");
  EXPECT_TRUE(get<COptionUI>(u"btnDetail")->IsSelected());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  ASSERT_TRUE(wait_for([&] { return !get<COptionUI>(u"btnDetail")->IsSelected(); }));
  EXPECT_TRUE(wait_for([&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->isVisible() && w->objectName() == "ui_popup") return false;
    }
    return true;
  }));

  // The message box: Esc closes it before its two seconds.
  QWidget* box = nullptr;
  bool closed_by_esc = false;
  auto started = std::chrono::steady_clock::now();
  QTimer::singleShot(0, [&] {
    // A child window of the main window.
    for (QWidget* w : QApplication::allWidgets()) {
      if (w->isVisible() && w->objectName() == "ui_msgbox") box = w;
    }
    if (!box) return;
    EXPECT_EQ(box->windowTitle(), "答案已提交");
    QTest::keyClick(box, Qt::Key_Escape);
    closed_by_esc = true;
  });
  EXPECT_EQ(ui_msgbox::show_modal(hwnd_), 1u);
  EXPECT_TRUE(closed_by_esc);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(ui_msgbox::k_lifetime_ms));

  // The floating buttons are named for what they do.
  EXPECT_EQ(floating_buttons::k_window_texts[floating_buttons::clean], std::u16string(u"擦除重写"));
  EXPECT_EQ(floating_buttons::k_window_texts[floating_buttons::submit], std::u16string(u"提交答案"));
}

int main(int argc, char** argv) { return run_ui_main_tests(argc, argv, "keyboard_and_reader_test"); }
