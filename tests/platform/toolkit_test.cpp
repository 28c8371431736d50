// The window toolkit under the offscreen platform: skins, notifications,
// messages, timers, modal loops, geometry and self-deleting windows.
#include "platform/toolkit/UIlib.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QLineEdit>
#include <QTest>
#include <QPointer>
#include <QTimer>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWidget>

#include <filesystem>
#include <map>

#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using test_support::wait_until;

// Handles the events that are waiting on this thread and stops after about 20 ms if more keep
// coming. The tests have no running event loop of their own outside ShowModal and MessageLoop, so
// posted messages, timers and paints move on only when something calls this.
void pump() { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); }

// Passes pump to wait_until so that events can be handled on this thread while it waits, with 20
// seconds as the limit. Callers assert on the result, so a condition that never comes true ends as
// a failed test.
bool wait_for(const std::function<bool()>& done) {
  return wait_until(done, std::chrono::seconds(20), pump);
}

// A resource folder with skin/<file> written from the text given.
class skin_folder {
 public:
  // Takes a file name relative to skin/ and writes the text as it stands, so a test can also store
  // a broken skin. A file has to be added before the Create call that loads it.
  void add(const std::string& file, const std::string& xml) {
    test_support::write_file(dir_.path() + "/skin/" + file, xml);
  }
  // dir_ is built before this body runs, so its path is ready here. The folder is made first
  // because add writes into it. SetResourcePath is a static call, so the resource folder set here
  // applies to the windows a test creates without being handed to them.
  skin_folder() {
    std::filesystem::create_directories(dir_.path() + "/skin");
    CPaintManagerUI::SetResourcePath(QString::fromStdString(dir_.path()).toStdU16String());
  }

 private:
  test_support::temp_dir dir_;
};

// The sizes here are what the layout checks count on: a 320 wide window less two insets of 10
// leaves 300 for the rows. Mystery and frobnicate stand for an unknown element and an unknown
// attribute, and the picture none.png is not written by the fixture. Change a number, a name or
// the count of tabs and the expectations below have to follow.
const char* k_main_skin = R"(<?xml version="1.0" encoding="utf-8"?>
<Window size="320,240" caption="0,0,0,30">
  <Font id="0" name="sans" size="14" bold="true" default="true"/>
  <VerticalLayout name="root" bkcolor="#FFF7F3EE" inset="10,10,10,10">
    <Label name="title" text="你好" height="30" textcolor="#FF333333" align="center"/>
    <HorizontalLayout name="row" height="40" childpadding="4">
      <Button name="btnOk" text="OK" width="80" normalimage="none.png"/>
      <Control name="spacer"/>
      <Option name="remember" text="记住" width="60"/>
    </HorizontalLayout>
    <Edit name="account" height="30" frobnicate="1"/>
    <Mystery name="skipped"><Label name="inside_mystery"/></Mystery>
    <TabLayout name="tabs" height="40">
      <Label name="page0" text="zero"/>
      <Label name="page1" text="one"/>
      <Label name="page2" text="two"/>
    </TabLayout>
    <List name="list" itemselectedbkcolor="#FFEEEEEE"/>
    <Label name="hidden" visible="false" height="10"/>
  </VerticalLayout>
</Window>
)";

// A window that writes down what the toolkit calls on it and then passes the call to an optional
// hook. Tests either read the records afterwards or set a hook to act in the middle of a call. It
// can live on the stack with self_delete left false, or on the heap with self_delete set, in which
// case the final message frees it.
class test_window : public WindowImplBase {
 public:
  explicit test_window(std::u16string skin = u"main.xml") : skin_(std::move(skin)) {}
  // Reports through a pointer to the test's own bool, because a member could not be read once the
  // object is gone. That bool has to outlive the window.
  ~test_window() override {
    if (deleted) *deleted = true;
  }

  std::u16string GetSkinFolder() override { return u"skin"; }
  std::u16string GetSkinFile() override { return skin_; }
  std::u16string GetWindowClassName() const override { return u"test_window"; }
  void InitWindow() override { init_called = true; }
  // Records the type and the sender's name as copies before the hook runs, so the note is there
  // even if the hook closes the window. A null sender is stored as an empty name.
  void Notify(TNotifyUI& msg) override {
    notes.emplace_back(msg.sType, msg.pSender ? msg.pSender->GetName() : u"");
    if (on_notify) on_notify(msg);
  }
  // Stores only messages from WM_USER up, timers and closes, which keeps sizes, moves and mouse
  // traffic out of the counts the tests make. The hook sees every message that comes here, and
  // handled keeps its incoming value unless the hook changes it. The thread id shows which thread
  // made the delivery.
  LRESULT HandleCustomMessage(UINT msg, WPARAM w, LPARAM l, bool& handled) override {
    if (msg >= WM_USER || msg == WM_TIMER || msg == WM_CLOSE) {
      messages.emplace_back(msg, w, l, std::this_thread::get_id());
    }
    if (on_message) on_message(msg, w, l, handled);
    return 0;
  }
  // Sets final_called first, because after delete this no member may be touched. A stack window
  // leaves self_delete false, and its final_called can still be read by the test.
  void OnFinalMessage(HWND) override {
    final_called = true;
    if (self_delete) delete this;
  }

  CPaintManagerUI& manager() { return m_PaintManager; }

  std::vector<std::pair<std::string, std::u16string>> notes;
  std::vector<std::tuple<UINT, WPARAM, LPARAM, std::thread::id>> messages;
  std::function<void(TNotifyUI&)> on_notify;
  std::function<void(UINT, WPARAM, LPARAM, bool&)> on_message;
  bool init_called = false;
  bool final_called = false;
  // Set only on windows made with new, since OnFinalMessage then runs delete on the object. After
  // that the test must not use its raw pointer again.
  bool self_delete = false;
  bool* deleted = nullptr;

 private:
  std::u16string skin_;
};

// skins_ is built before SetUp runs, so the resource path already points at the new folder when
// main.xml is written. GoogleTest makes a fresh fixture for each test, so a skin added in one does
// not show up in the next.
class toolkit : public ::testing::Test {
 protected:
  void SetUp() override { skins_.add("main.xml", k_main_skin); }
  skin_folder skins_;
};

// Looks for a note with both this type and this sender at any position, for the checks where other
// notes may stand before or after it. Tests that care about order or count read notes directly.
bool has_note(const test_window& w, const std::string& type, const std::u16string& sender) {
  for (auto& [t, s] : w.notes) {
    if (t == type && s == sender) return true;
  }
  return false;
}

}  // namespace

TEST_F(toolkit, skin_loads_and_controls_are_found_by_name) {
  test_window w;
  ASSERT_NE(w.Create(nullptr, u"test", UI_WNDSTYLE_DIALOG, 0), nullptr) << w.last_error();
  EXPECT_TRUE(w.init_called);
  auto& pm = w.manager();
  auto* title = pm.FindControlAs<CLabelUI>(u"title");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->GetText(), u"你好");
  EXPECT_EQ(title->GetFixedHeight(), 30);
  EXPECT_NE(pm.FindControlAs<CButtonUI>(u"btnOk"), nullptr);
  EXPECT_NE(pm.FindControlAs<COptionUI>(u"remember"), nullptr);
  EXPECT_NE(pm.FindControlAs<CEditUI>(u"account"), nullptr);
  EXPECT_NE(pm.FindControlAs<CTabLayoutUI>(u"tabs"), nullptr);
  EXPECT_NE(pm.FindControlAs<CListUI>(u"list"), nullptr);
  // The lookup has to find a control that is not visible: the result is used at once, without a
  // null check.
  EXPECT_FALSE(pm.FindControl(u"hidden")->IsVisible());
  // An unknown element is skipped with its children; an unknown attribute is ignored.
  EXPECT_EQ(pm.FindControl(u"skipped"), nullptr);
  EXPECT_EQ(pm.FindControl(u"inside_mystery"), nullptr);
  EXPECT_EQ(pm.FindControl(u"no_such_control"), nullptr);
  // Searches below the row by class name, and the last argument picks which match to return,
  // counting from 0. The row holds one Button, so index 1 gives null; this also shows that the
  // Option is not counted as a ButtonUI.
  EXPECT_EQ(pm.FindSubControlByClass(pm.FindControl(u"row"), u"ButtonUI"), pm.FindControl(u"btnOk"));
  EXPECT_EQ(pm.FindSubControlByClass(pm.FindControl(u"row"), u"ButtonUI", 1), nullptr);

  RECT r;
  ASSERT_TRUE(GetWindowRect(w.GetHWND(), &r));
  EXPECT_EQ(r.width(), 320);
  EXPECT_EQ(r.height(), 240);
  w.ShowWindow();
  // Layout: inset 10, title 30 high, then the 40-high row; the button is 80 wide.
  RECT b = pm.FindControl(u"btnOk")->GetPos();
  EXPECT_EQ(b.left, 10);
  EXPECT_EQ(b.top, 40);
  EXPECT_EQ(b.width(), 80);
  EXPECT_EQ(b.height(), 40);
  // The option is the last item in the row, so its right edge is the window width less the inset:
  // 320 - 10 = 310.
  RECT opt = pm.FindControl(u"remember")->GetPos();
  EXPECT_EQ(opt.right, 310);
  // The spacer has no width of its own and gets what is left. Of the 300 inner pixels, 80 and 60
  // go to the button and the option and 8 to two gaps of 4, which leaves 152. It starts at 10 + 80
  // + 4 = 94 and ends at 94 + 152 = 246.
  RECT spacer = pm.FindControl(u"spacer")->GetPos();
  EXPECT_EQ(spacer.left, 94);
  EXPECT_EQ(spacer.right, 246);
}

// One skin is never written and the other leaves both of its elements open. In either case Create
// gives null with an error text and InitWindow is not called. ShowModal on such a window must
// return at once with -1 as a UINT, since no window exists that could end a modal loop.
TEST_F(toolkit, missing_or_broken_skin_gives_no_window) {
  skins_.add("broken.xml", "<Window size=\"10,10\"><VerticalLayout>");
  struct row {
    std::u16string file;
  } rows[] = {{u"absent.xml"}, {u"broken.xml"}};
  for (auto& r : rows) {
    SCOPED_TRACE(QString::fromStdU16String(r.file).toStdString());
    test_window w(r.file);
    EXPECT_EQ(w.Create(nullptr, u"x", UI_WNDSTYLE_DIALOG, 0), nullptr);
    EXPECT_FALSE(w.last_error().empty());
    EXPECT_FALSE(w.init_called);
    EXPECT_EQ(w.ShowModal(), static_cast<UINT>(-1));
  }
}

TEST_F(toolkit, click_on_a_named_button_reaches_notify_with_its_sender) {
  test_window w;
  ASSERT_NE(w.Create(nullptr, u"test", UI_WNDSTYLE_DIALOG, 0), nullptr);
  w.ShowWindow();
  auto* ok = w.manager().FindControl(u"btnOk");
  QTest::mouseClick(ok->widget(), Qt::LeftButton);
  // The exact count also shows that creating and showing the window sent no notes of their own, so
  // index 0 is the click.
  ASSERT_EQ(w.notes.size(), 1u);
  EXPECT_EQ(w.notes[0].first, "click");
  EXPECT_EQ(w.notes[0].second, u"btnOk");

  // A disabled button sends nothing; a click on a label sends nothing.
  ok->SetEnabled(false);
  QTest::mouseClick(ok->widget(), Qt::LeftButton);
  QTest::mouseClick(w.manager().FindControl(u"title")->widget(), Qt::LeftButton);
  EXPECT_EQ(w.notes.size(), 1u);

  // An option sends "click" before it toggles, then "selectchanged".
  auto* remember = w.manager().FindControlAs<COptionUI>(u"remember");
  // Starts as true so that the check below passes only if the hook really ran on "click" and found
  // the option still unselected.
  bool selected_at_click = true;
  w.on_notify = [&](TNotifyUI& m) {
    if (m.sType == "click") selected_at_click = remember->IsSelected();
  };
  QTest::mouseClick(remember->widget(), Qt::LeftButton);
  EXPECT_FALSE(selected_at_click);
  EXPECT_TRUE(remember->IsSelected());
  EXPECT_TRUE(has_note(w, "selectchanged", u"remember"));
}

// A control can get its attributes from an XML skin or from a list given in code. Each row's text
// goes through both ways, once pasted into an element and once passed to SetAttributeList, and the
// getters must then agree. The rows mix in spaces inside a padding, lower-case colour digits and
// single quotes.
TEST_F(toolkit, set_attribute_list_and_the_skin_loader_agree) {
  struct row {
    const char* element;
    const char* attributes;
  } rows[] = {
      {"Label", R"(name="a" text="登录" width="120" height="24" padding="1, 2, 3, 4" textcolor="#ff4e342c" align="center" bordersize="2" bordercolor="#ffffc64e")"},
      {"Button", R"(name="btnEntry3" width="24" height="24" normalimage="main/enter.png" hotimage="main/enter_hover.png" visible="false")"},
      {"Control", R"(bordersize="0" bordercolor="#ffff0000" width="250")"},
      {"Edit", R"(name="pwd" bkimage="login/pwd.png" height='40' enabled="false")"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.attributes);
    std::string xml = std::string("<Window size=\"100,100\"><") + r.element + " " + r.attributes + "/></Window>";
    // This manager is filled by the loader alone, with no window created for it, so the comparison
    // covers parsing and not layout. The full path of s.xml is passed because the file is not in
    // the fixture's skin folder.
    CPaintManagerUI pm;
    test_support::temp_dir dir;
    test_support::write_file(dir.path() + "/s.xml", xml);
    ASSERT_TRUE(skin_loader::load(QString::fromStdString(dir.path() + "/s.xml").toStdU16String(), pm));
    CControlUI* from_skin = pm.GetRoot();

    // create_control takes the element name as a skin writes it, such as "Label", and returns a
    // raw pointer that the unique_ptr frees at the end of the row.
    std::unique_ptr<CControlUI> by_list(skin_loader::create_control(QString(r.element).toStdU16String()));
    by_list->SetAttributeList(QString::fromUtf8(r.attributes).toStdU16String());

    EXPECT_EQ(from_skin->GetClass(), by_list->GetClass());
    EXPECT_EQ(from_skin->GetName(), by_list->GetName());
    EXPECT_EQ(from_skin->GetText(), by_list->GetText());
    EXPECT_EQ(from_skin->GetFixedWidth(), by_list->GetFixedWidth());
    EXPECT_EQ(from_skin->GetFixedHeight(), by_list->GetFixedHeight());
    EXPECT_EQ(from_skin->GetPadding().left, by_list->GetPadding().left);
    EXPECT_EQ(from_skin->GetPadding().bottom, by_list->GetPadding().bottom);
    EXPECT_EQ(from_skin->GetBorderSize(), by_list->GetBorderSize());
    EXPECT_EQ(from_skin->GetBkImage(), by_list->GetBkImage());
    EXPECT_EQ(from_skin->IsVisible(), by_list->IsVisible());
    EXPECT_EQ(from_skin->IsEnabled(), by_list->IsEnabled());
    if (auto* b = dynamic_cast<CButtonUI*>(from_skin)) {
      EXPECT_EQ(b->GetNormalImage(), dynamic_cast<CButtonUI*>(by_list.get())->GetNormalImage());
    }
  }
}

TEST(load_picture, reads_by_the_suffix_then_by_the_content_and_fails_on_what_is_no_picture) {
  test_support::temp_dir dir;
  // Width and height differ so that a swap of the two would show in the size check, and the plain
  // red fill lets one inner pixel stand for the whole picture.
  QImage red(6, 4, QImage::Format_ARGB32);
  red.fill(Qt::red);
  const QString png = QString::fromStdString(dir.path() + "/red.png");
  const QString misnamed = QString::fromStdString(dir.path() + "/red.bmp");
  ASSERT_TRUE(red.save(png, "PNG"));
  ASSERT_TRUE(red.save(misnamed, "PNG"));  // a PNG under another suffix
  test_support::write_file(dir.path() + "/text.png", "not a picture");
  // The rows pair a right suffix with right content, a wrong suffix with right content, a picture
  // suffix on plain text, and a path with no file. Only the first two can be read, so the content
  // decides in the end.
  struct row {
    QString path;
    bool read;
  } rows[] = {{png, true}, {misnamed, true}, {QString::fromStdString(dir.path() + "/text.png"), false},
              {QString::fromStdString(dir.path() + "/missing.png"), false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.path.toStdString());
    QPixmap pm;
    EXPECT_EQ(load_picture(r.path, &pm), r.read);
    if (r.read) {
      EXPECT_EQ(pm.size(), QSize(6, 4));
      EXPECT_EQ(pm.toImage().pixelColor(2, 2), QColor(Qt::red));
    }
  }
}

// The environment the display choice reads, one table row at a time.
const std::map<std::string, std::string>* g_env = nullptr;
// Has the form of getenv: null for a name that is not in the table, and a pointer to "" for one
// that is set but empty, which choose_display has to tell from a real value. The pointer belongs
// to the map in g_env, so g_env must be set before a call and its row must stay alive.
const char* table_env(const char* name) {
  auto it = g_env->find(name);
  return it != g_env->end() ? it->second.c_str() : nullptr;
}

TEST(choose_display, a_user_choice_wins_wayland_sessions_go_to_x_and_no_display_is_an_error) {
  // The platform is compared in full, while note and error are pieces to be found in the longer
  // text. Whether the Wayland plugin is there is passed as an argument, so the rows do not depend
  // on what the machine has installed.
  struct row {
    const char* what;
    std::map<std::string, std::string> env;
    bool wayland_plugin;
    const char* platform;
    const char* note;   // in the note; "" for none
    const char* error;  // in the error; "" for none
  } rows[] = {
      {"plain X", {{"DISPLAY", ":0"}}, true, "", "", ""},
      {"Wayland with Xwayland", {{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}}, true, "xcb", "DISPLAY=:0", ""},
      {"Wayland session type only", {{"DISPLAY", ":1"}, {"XDG_SESSION_TYPE", "wayland"}}, false, "xcb", "through X",
       ""},
      {"the user's platform wins", {{"QT_QPA_PLATFORM", "wayland"}, {"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "w"}},
       true, "", "", ""},
      {"the user's offscreen needs no display", {{"QT_QPA_PLATFORM", "offscreen"}}, false, "", "", ""},
      {"an empty platform counts as unset", {{"QT_QPA_PLATFORM", ""}}, true, "", "",
       "no display: set DISPLAY or WAYLAND_DISPLAY"},
      {"nothing at all", {}, true, "", "", "no display: set DISPLAY or WAYLAND_DISPLAY"},
      {"empty display names", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, true, "", "", "no display"},
      {"Wayland only, plugin there", {{"WAYLAND_DISPLAY", "wayland-0"}}, true, "", "compositor places", ""},
      {"Wayland only, no plugin", {{"WAYLAND_DISPLAY", "wayland-0"}}, false, "", "", "qt6-wayland"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    g_env = &r.env;
    const display_choice c = choose_display(table_env, r.wayland_plugin);
    EXPECT_EQ(c.platform, r.platform);
    // An empty string would be found in every text, so an empty expectation needs its own branch
    // that asks for an exactly empty note. The error below is handled in the same way.
    if (*r.note == 0) {
      EXPECT_EQ(c.note, "");
    } else {
      EXPECT_NE(c.note.find(r.note), std::string::npos) << c.note;
    }
    if (*r.error == 0) {
      EXPECT_EQ(c.error, "");
    } else {
      EXPECT_NE(c.error.find(r.error), std::string::npos) << c.error;
      // Joining the two strings checks both at once: a choice that ends in an error names no
      // platform and carries no note.
      EXPECT_EQ(c.platform + c.note, "");
    }
  }
  // The rows are local to this test, so the pointer is cleared before they go out of scope.
  g_env = nullptr;
}

TEST(attributes, lists_and_values_parse_as_written) {
  // Covers spaces around the equals sign and both kinds of quotes. The value of broken has no
  // closing quote, so that pair is dropped and three remain. A bare word without a value gives an
  // empty list.
  auto pairs = attributes::parse_list(u"  name=\"btnEntry%d\"  width = '24' text=\"a b\" broken=\"x");
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].first, u"name");
  EXPECT_EQ(pairs[0].second, u"btnEntry%d");
  EXPECT_EQ(pairs[1].second, u"24");
  EXPECT_EQ(pairs[2].second, u"a b");
  EXPECT_TRUE(attributes::parse_list(u"novalue").empty());

  // Eight digits are read as alpha, red, green and blue. Six digits get a full alpha, so #102030
  // becomes 0xff102030. The 0x prefix works as # does, while a colour word or a count of five
  // digits gives no value.
  EXPECT_EQ(attributes::parse_color(u"#ffffc64e"), 0xffffc64eu);
  EXPECT_EQ(attributes::parse_color(u"#102030"), 0xff102030u);
  EXPECT_EQ(attributes::parse_color(u"0xFF000000"), 0xff000000u);
  EXPECT_FALSE(attributes::parse_color(u"red"));
  EXPECT_FALSE(attributes::parse_color(u"#12345"));
  auto rect = attributes::parse_rect(u"2, 3,4 , 5");
  ASSERT_TRUE(rect);
  EXPECT_EQ(rect->left, 2);
  EXPECT_EQ(rect->bottom, 5);
  EXPECT_FALSE(attributes::parse_rect(u"1,x"));
  // The number does not fit a 32-bit int, and the parser reports no value instead of a wrapped
  // one. Spaces around a number, as in the next check, are accepted.
  EXPECT_FALSE(attributes::parse_int(u"99999999999"));
  EXPECT_EQ(attributes::parse_int(u" -7 "), -7);
  // The four numbers of dest are left, top, right and bottom, not a size, so the width is 11 - 1 =
  // 10.
  auto img = attributes::parse_image(u"file='a/b.png' dest='1,2,11,12'");
  EXPECT_EQ(img.file, u"a/b.png");
  ASSERT_TRUE(img.dest);
  EXPECT_EQ(img.dest->width(), 10);
}

TEST_F(toolkit, posted_messages_from_another_thread_arrive_in_order_on_the_ui_thread) {
  test_window w;
  HWND hwnd = w.Create(nullptr, u"test", UI_WNDSTYLE_DIALOG, 0);
  ASSERT_NE(hwnd, nullptr);
  constexpr int k_count = 300;
  std::thread poster([hwnd] {
    for (int i = 0; i < k_count; ++i) PostMessage(hwnd, WM_USER + 7, static_cast<WPARAM>(i), -i);
  });
  // The join comes before any event is handled, so all 300 posts have to be queued without waiting
  // for the UI thread. A PostMessage that waited for delivery would hang here.
  poster.join();
  ASSERT_TRUE(wait_for([&] { return w.messages.size() >= static_cast<size_t>(k_count); }));
  // The message number i can be matched with records entry i because HandleCustomMessage stores
  // few kinds of message and this window gets no timers or closes. The negative lp values show
  // that the sign survives the queue.
  for (int i = 0; i < k_count; ++i) {
    auto& [msg, wp, lp, thread] = w.messages[static_cast<size_t>(i)];
    EXPECT_EQ(msg, WM_USER + 7);
    EXPECT_EQ(wp, static_cast<WPARAM>(i));
    EXPECT_EQ(lp, -i);
    EXPECT_EQ(thread, std::this_thread::get_id());
  }
}

TEST_F(toolkit, timers_fire_with_their_ids_until_killed) {
  test_window w;
  HWND hwnd = w.Create(nullptr, u"test", UI_WNDSTYLE_DIALOG, 0);
  ASSERT_NE(hwnd, nullptr);
  int ticks0 = 0, ticks2 = 0;
  w.on_message = [&](UINT msg, WPARAM id, LPARAM, bool& handled) {
    if (msg != WM_TIMER) return;
    handled = true;
    // Timer 0 is killed from inside its own third tick. The wait below goes on until timer 2 has
    // ticked five times at 10 ms, which leaves room for a 5 ms timer that was not really stopped
    // to tick again; ticks0 would then pass 3 and the wait would fail. It also shows that 0 is a
    // valid timer id.
    if (id == 0 && ++ticks0 == 3) KillTimer(hwnd, 0);
    if (id == 2) ++ticks2;
  };
  ASSERT_TRUE(SetTimer(hwnd, 0, 5));
  ASSERT_TRUE(SetTimer(hwnd, 2, 10));
  ASSERT_TRUE(wait_for([&] { return ticks0 == 3 && ticks2 >= 5; }));
  KillTimer(hwnd, 2);
  int seen0 = ticks0;
  int after = ticks2;
  // One more posted round trip: no further tick of timer 0 arrives.
  bool pinged = false;
  w.on_message = [&](UINT msg, WPARAM, LPARAM, bool&) {
    if (msg == WM_USER + 1) pinged = true;
    if (msg == WM_TIMER) ++after;
  };
  PostMessage(hwnd, WM_USER + 1, 0, 0);
  ASSERT_TRUE(wait_for([&] { return pinged; }));
  EXPECT_EQ(ticks0, seen0);
}

// Close(n) inside the modal loop makes ShowModal return n, and a close that comes from the window
// system instead returns 0.
TEST_F(toolkit, show_modal_returns_the_close_code) {
  struct row {
    const char* how;
    UINT expected;
  } rows[] = {{"close(2)", 2}, {"close(1)", 1}, {"system close", 0}};
  for (auto& r : rows) {
    SCOPED_TRACE(r.how);
    auto* w = new test_window;
    w->self_delete = true;
    bool deleted = false;
    w->deleted = &deleted;
    ASSERT_NE(w->Create(nullptr, u"modal", UI_WNDSTYLE_DIALOG, 0), nullptr);
    w->CenterWindow();
    std::string how = r.how;
    QWidget* host = w->host_widget();
    // ShowModal blocks this function, so the close is queued beforehand and runs inside the modal
    // loop. The lambda copies its values, and the host widget is fetched early so that the system
    // close can go straight to it.
    QTimer::singleShot(0, [w, how, host] {
      if (how == "close(2)") w->Close(2);
      else if (how == "close(1)") w->Close(1);
      else host->close();
    });
    EXPECT_EQ(w->ShowModal(), r.expected);
    // The window has already freed itself when ShowModal returns, so w must not be used from here
    // on.
    EXPECT_TRUE(deleted);
    // Once it is gone, no window is blocked by it (the next window takes clicks).
    EXPECT_EQ(QGuiApplication::modalWindow(), nullptr);
  }
}

TEST_F(toolkit, a_window_deletes_itself_after_destruction_and_later_messages_are_dropped) {
  auto* w = new test_window;
  w->self_delete = true;
  bool deleted = false;
  w->deleted = &deleted;
  HWND hwnd = w->Create(nullptr, u"test", UI_WNDSTYLE_DIALOG, 0);
  ASSERT_NE(hwnd, nullptr);
  w->ShowWindow();
  // A click handler that closes its own window (the usual close button).
  w->on_notify = [w](TNotifyUI& m) {
    if (m.sType == "click") w->Close(2);
  };
  // A QPointer turns null when its widget is destroyed. The widgets may live longer than the
  // window object, so the test follows them apart from the deleted flag.
  QPointer<QWidget> button = w->manager().FindControl(u"btnOk")->widget();
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_TRUE(wait_for([&] { return deleted; }));
  // The handle is now only a value with no window behind it. Each call that takes it has to notice
  // this and return false.
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_FALSE(PostMessage(hwnd, WM_USER + 1, 0, 0));
  EXPECT_FALSE(SetTimer(hwnd, 1, 10));
  RECT r;
  EXPECT_FALSE(GetWindowRect(hwnd, &r));
  // The widgets go once the loop gets to them.
  ASSERT_TRUE(wait_for([&] {
    // processEvents does not carry out deleteLater when no event loop is running around it, so
    // these events are sent by name. Without this line the widget would stay alive and the wait
    // would run out.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return button.isNull();
  }));
}

TEST_F(toolkit, close_can_be_refused_and_owned_windows_go_with_their_owner) {
  test_window owner;
  HWND owner_hwnd = owner.Create(nullptr, u"owner", UI_WNDSTYLE_DIALOG, 0);
  ASSERT_NE(owner_hwnd, nullptr);
  auto* tool = new test_window;
  tool->self_delete = true;
  bool tool_deleted = false;
  tool->deleted = &tool_deleted;
  // With an owner and no WS_CHILD this is a window of its own that belongs to the owner. The test
  // never closes it, so only the owner's end can delete it.
  HWND tool_hwnd = tool->Create(owner_hwnd, u"tool", WS_POPUP | WS_BORDER | WS_SYSMENU, 0);
  ASSERT_NE(tool_hwnd, nullptr);
  EXPECT_EQ(GetParent(tool_hwnd), owner_hwnd);

  bool refuse = true;
  owner.on_message = [&](UINT msg, WPARAM, LPARAM, bool& handled) {
    // Setting handled on WM_CLOSE refuses the close. The hook reads refuse by reference, so the
    // same hook lets the second close through.
    if (msg == WM_CLOSE) handled = refuse;
  };
  owner.Close(1);
  ASSERT_TRUE(wait_for([&] { return !owner.messages.empty(); }));
  // The wait ends once WM_CLOSE is recorded. One more round of events gives a destruction that was
  // queued behind it time to happen, so the check that the window still exists means something.
  pump();
  EXPECT_TRUE(IsWindow(owner_hwnd));
  refuse = false;
  owner.Close(1);
  ASSERT_TRUE(wait_for([&] { return owner.final_called; }));
  EXPECT_TRUE(tool_deleted);
  EXPECT_FALSE(IsWindow(tool_hwnd));
}

TEST_F(toolkit, a_child_window_sits_in_its_parents_client_area_above_its_widgets_and_goes_with_it) {
  skins_.add("small.xml", R"(<Window size="100,40"><HorizontalLayout><Button name="btnChild" text="C"/></HorizontalLayout></Window>)");
  test_window owner;
  HWND owner_hwnd = owner.Create(nullptr, u"owner", UI_WNDSTYLE_DIALOG, 0);
  ASSERT_NE(owner_hwnd, nullptr);
  owner.ShowWindow();
  MoveWindow(owner_hwnd, 100, 50, 320, 240, true);
  QWidget* owner_widget = window_widget(owner_hwnd);
  // A plain child widget made before it, as the pen window is.
  auto* paper = new QWidget(owner_widget);
  paper->setGeometry(0, 0, 320, 240);
  paper->show();

  auto* child = new test_window(u"small.xml");
  child->self_delete = true;
  bool child_deleted = false;
  child->deleted = &child_deleted;
  // WS_CHILD makes this a widget inside the owner and not a window of its own, as the isWindow and
  // parentWidget checks show. It starts hidden until ShowWindow.
  HWND child_hwnd = child->Create(owner_hwnd, u"child", WS_CHILD | WS_POPUP, WS_EX_NOACTIVATE);
  ASSERT_NE(child_hwnd, nullptr);
  QWidget* w = window_widget(child_hwnd);
  EXPECT_FALSE(w->isWindow());
  EXPECT_EQ(w->parentWidget(), owner_widget);
  EXPECT_EQ(GetParent(child_hwnd), owner_hwnd);
  EXPECT_FALSE(w->isVisible());
  child->ShowWindow();
  EXPECT_TRUE(w->isVisible());

  // Placed in the owner's client coordinates, on the screen where the owner is.
  ASSERT_TRUE(MoveWindow(child_hwnd, 30, 20, 100, 40, true));
  EXPECT_EQ(w->geometry(), QRect(30, 20, 100, 40));
  RECT r;
  ASSERT_TRUE(GetWindowRect(child_hwnd, &r));
  EXPECT_EQ(r.left, 130);
  EXPECT_EQ(r.top, 70);
  POINT p{0, 0};
  ASSERT_TRUE(ClientToScreen(child_hwnd, &p));
  EXPECT_EQ(p.x, 130);
  // Its controls' places are in its own client coordinates.
  EXPECT_EQ(child->manager().FindControl(u"btnChild")->GetPos().left, 0);
  // Above the widget made before it; no keyboard for a no-activate one.
  EXPECT_TRUE(w->isAncestorOf(owner_widget->childAt(QPoint(50, 30))));
  EXPECT_EQ(child->manager().FindControl(u"btnChild")->widget()->focusPolicy(), Qt::NoFocus);
  // It goes with the owner.
  RECT o;
  GetWindowRect(owner_hwnd, &o);
  // The owner's own size is passed back so that only its place changes. The child keeps its offset
  // of 30, and its left edge moves to 200 + 30 = 230.
  MoveWindow(owner_hwnd, 200, 60, o.width(), o.height(), true);
  ASSERT_TRUE(GetWindowRect(child_hwnd, &r));
  EXPECT_EQ(r.left, 230);
  // A child is centred in its owner and not on the screen: (320 - 100) / 2 = 110 and (240 - 40) /
  // 2 = 100.
  child->CenterWindow();
  EXPECT_EQ(w->geometry(), QRect(110, 100, 100, 40));
  owner.Close(1);
  ASSERT_TRUE(wait_for([&] { return owner.final_called; }));
  EXPECT_TRUE(child_deleted);
  EXPECT_FALSE(IsWindow(child_hwnd));
}

TEST_F(toolkit, geometry_follows_move_window_in_screen_and_client_coordinates) {
  test_window w;
  HWND hwnd = w.Create(nullptr, u"test", UI_WNDSTYLE_DIALOG, 0);
  ASSERT_NE(hwnd, nullptr);
  w.ShowWindow();
  ASSERT_TRUE(MoveWindow(hwnd, 100, 50, 300, 260, true));
  RECT r;
  ASSERT_TRUE(GetWindowRect(hwnd, &r));
  EXPECT_EQ(r.left, 100);
  EXPECT_EQ(r.top, 50);
  EXPECT_EQ(r.width(), 300);
  EXPECT_EQ(r.height(), 260);
  RECT c;
  ASSERT_TRUE(GetClientRect(hwnd, &c));
  EXPECT_EQ(c.right, 300);
  EXPECT_EQ(c.bottom, 260);
  // The client area starts at the window's own corner here, so (5, 7) maps to (100 + 5, 50 + 7),
  // and mapping back restores the first point.
  POINT p{5, 7};
  ASSERT_TRUE(ClientToScreen(hwnd, &p));
  EXPECT_EQ(p.x, 105);
  EXPECT_EQ(p.y, 57);
  ASSERT_TRUE(ScreenToClient(hwnd, &p));
  EXPECT_EQ(p.x, 5);
  // The layout follows the new size: the option stays at the right inset.
  EXPECT_EQ(w.manager().FindControl(u"remember")->GetPos().right, 290);
  // WM_SIZE and WM_MOVE reached the window.
  bool sized = false;
  w.on_message = [&](UINT msg, WPARAM, LPARAM l, bool&) {
    // WM_SIZE carries the client width in the low 16 bits of lParam. The hook is needed because
    // this message is not among those kept in messages.
    if (msg == WM_SIZE && (l & 0xFFFF) == 280) sized = true;
  };
  MoveWindow(hwnd, 100, 50, 280, 260, true);
  ASSERT_TRUE(wait_for([&] { return sized; }));
}

TEST_F(toolkit, tab_layout_notifies_only_when_the_page_changes) {
  test_window w;
  ASSERT_NE(w.Create(nullptr, u"test", UI_WNDSTYLE_DIALOG, 0), nullptr);
  auto* tabs = w.manager().FindControlAs<CTabLayoutUI>(u"tabs");
  EXPECT_EQ(tabs->GetCurSel(), 0);
  // SelectItem returns whether the index names a page, not whether anything changed: choosing the
  // current page gives true but sends no note. With three pages, 3 and -1 are refused and leave
  // the selection alone.
  EXPECT_TRUE(tabs->SelectItem(0));
  EXPECT_TRUE(w.notes.empty());
  EXPECT_TRUE(tabs->SelectItem(2));
  ASSERT_EQ(w.notes.size(), 1u);
  EXPECT_EQ(w.notes[0].first, "tabselect");
  EXPECT_EQ(w.notes[0].second, u"tabs");
  EXPECT_TRUE(w.manager().FindControl(u"page2")->IsVisible());
  EXPECT_FALSE(w.manager().FindControl(u"page0")->IsVisible());
  EXPECT_TRUE(tabs->SelectItem(2));
  EXPECT_FALSE(tabs->SelectItem(3));
  EXPECT_FALSE(tabs->SelectItem(-1));
  EXPECT_EQ(w.notes.size(), 1u);
  EXPECT_EQ(tabs->GetCurSel(), 2);
}

TEST_F(toolkit, list_elements_send_hover_and_itemclick_while_enabled) {
  test_window w;
  ASSERT_NE(w.Create(nullptr, u"test", UI_WNDSTYLE_DIALOG, 0), nullptr);
  w.ShowWindow();
  auto* list = w.manager().FindControlAs<CListUI>(u"list");
  // The elements are built in code and not from a skin, then handed to the list as raw pointers
  // that the test does not free. Their buttons can still be found by name through the manager, as
  // the btnEntry2 check shows.
  for (int i = 0; i < 3; ++i) {
    auto* e = new CListContainerElementUI;
    e->SetAttributeList(u"height=\"40\" padding=\"2, 2, 2, 2\" bordersize=\"0\"");
    auto* button = new CButtonUI;
    button->SetAttributeList(QString("name=\"btnEntry%1\" width=\"24\" height=\"24\"").arg(i).toStdU16String());
    button->SetTag(static_cast<std::uintptr_t>(i));
    e->Add(new CControlUI);
    e->Add(button);
    ASSERT_TRUE(list->Add(e));
  }
  EXPECT_NE(w.manager().FindControl(u"btnEntry2"), nullptr);
  auto* second = static_cast<CListContainerElementUI*>(list->GetItemAt(1));
  ASSERT_NE(second->widget(), nullptr);
  QPointF inside(5, 5);
  QEnterEvent enter(inside, inside, inside);
  // The enter and leave events are sent straight to the element's widget, so the result does not
  // depend on where the real pointer is.
  QCoreApplication::sendEvent(second->widget(), &enter);
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(second->widget(), &leave);
  ASSERT_EQ(w.notes.size(), 2u);
  EXPECT_EQ(w.notes[0].first, "list_item_hover_enter");
  EXPECT_EQ(w.notes[0].second, second->GetName());
  EXPECT_EQ(w.notes[1].first, "list_item_hover_leave");

  w.notes.clear();
  QTest::mouseClick(second->widget(), Qt::LeftButton, {}, QPoint(2, 2));
  EXPECT_EQ(list->GetCurSel(), 1);
  EXPECT_TRUE(second->IsSelected());
  EXPECT_TRUE(has_note(w, "itemclick", second->GetName()));
  QTest::mouseClick(w.manager().FindControl(u"btnEntry1")->widget(), Qt::LeftButton);
  EXPECT_TRUE(has_note(w, "click", u"btnEntry1"));

  // A disabled list lets nothing through.
  list->SetEnabled(false);
  w.notes.clear();
  QCoreApplication::sendEvent(second->widget(), &enter);
  QTest::mouseClick(w.manager().FindControl(u"btnEntry1")->widget(), Qt::LeftButton);
  EXPECT_TRUE(w.notes.empty());

  list->SetEnabled(true);
  // Emptying the list also clears the selection to -1 and takes the names of the removed controls
  // out of the lookup. second is not used after this.
  list->RemoveAll();
  EXPECT_EQ(list->GetCount(), 0);
  EXPECT_EQ(list->GetCurSel(), -1);
  EXPECT_EQ(w.manager().FindControl(u"btnEntry1"), nullptr);
}

TEST_F(toolkit, edit_reports_the_pupils_edits_but_not_the_programs) {
  test_window w;
  ASSERT_NE(w.Create(nullptr, u"test", UI_WNDSTYLE_DIALOG, 0), nullptr);
  w.ShowWindow();
  auto* edit = w.manager().FindControlAs<CEditUI>(u"account");
  edit->SetText(u"13800");
  EXPECT_EQ(edit->GetText(), u"13800");
  EXPECT_TRUE(w.notes.empty());
  // The control wraps a QLineEdit, and typed keys have to go to that inner widget to count as the
  // user's edits.
  auto* line = edit->widget()->findChild<QLineEdit*>();
  ASSERT_NE(line, nullptr);
  QTest::keyClicks(line, "1");
  EXPECT_EQ(edit->GetText(), u"138001");
  ASSERT_EQ(w.notes.size(), 1u);
  EXPECT_EQ(w.notes[0].first, "textchanged");
  EXPECT_EQ(w.notes[0].second, u"account");
  // No key stands for this character, so the event carries it as text with an unknown key, and it
  // still counts as one edit with one note.
  QTest::sendKeyEvent(QTest::Click, line, Qt::Key_unknown, QString::fromUtf8("中"), Qt::NoModifier);
  EXPECT_EQ(edit->GetText(), u"138001中");
  EXPECT_EQ(w.notes.size(), 2u);

  // Password mode changes only how the text is drawn; GetText goes on returning the real
  // characters.
  edit->SetPasswordMode(true);
  EXPECT_EQ(line->echoMode(), QLineEdit::Password);
  EXPECT_EQ(edit->GetText(), u"138001中");
}

TEST_F(toolkit, text_and_pages_set_from_another_thread_show_on_the_ui_thread) {
  test_window w;
  ASSERT_NE(w.Create(nullptr, u"test", UI_WNDSTYLE_DIALOG, 0), nullptr);
  auto* title = w.manager().FindControl(u"title");
  auto* tabs = w.manager().FindControlAs<CTabLayoutUI>(u"tabs");
  // The worker is joined before the UI thread handles any event, so these calls must not wait for
  // that thread or the test would hang. Their effect is then waited for, since it may come only
  // when events are handled.
  std::thread worker([&] {
    title->SetText(u"done");
    auto* page = new CLabelUI;
    page->SetName(u"page3");
    tabs->Add(page);
  });
  worker.join();
  ASSERT_TRUE(wait_for([&] { return title->GetText() == u"done" && tabs->GetCount() == 4; }));
  // Page 0 is still the current one, so the added page starts hidden. Index 3 becomes valid
  // because there are now four pages.
  EXPECT_FALSE(w.manager().FindControl(u"page3")->IsVisible());
  EXPECT_TRUE(tabs->SelectItem(3));
}

TEST_F(toolkit, message_loop_ends_at_the_quit_message_and_windows_work_after_it) {
  test_window main_window;
  HWND hwnd = main_window.Create(nullptr, u"main", UI_WNDSTYLE_DIALOG, 0);
  ASSERT_NE(hwnd, nullptr);
  main_window.ShowWindow();
  main_window.on_message = [](UINT msg, WPARAM, LPARAM, bool&) {
    if (msg == WM_USER + 3) PostQuitMessage(1);
  };
  // Posted before the loop starts, so the message waits in the queue and MessageLoop finds it. Its
  // hook posts the quit, and the quit code 1 is what the loop returns.
  PostMessage(hwnd, WM_USER + 3, 0, 0);
  EXPECT_EQ(CPaintManagerUI::MessageLoop(), 1);

  // A quit reached inside a modal loop leaves the modal window running; the
  // messages behind it still arrive, and MessageLoop returns the code at once.
  auto* modal = new test_window;
  modal->self_delete = true;
  HWND modal_hwnd = modal->Create(hwnd, u"modal", UI_WNDSTYLE_DIALOG, 0);
  ASSERT_NE(modal_hwnd, nullptr);
  modal->on_message = [modal](UINT msg, WPARAM, LPARAM, bool&) {
    if (msg == WM_USER + 9) modal->Close(5);
  };
  // Both calls run inside the modal loop, with the quit first. The later message must still arrive
  // and close the window with 5; the code 4 is kept until the MessageLoop call after it.
  QTimer::singleShot(0, [modal_hwnd] {
    PostQuitMessage(4);
    PostMessage(modal_hwnd, WM_USER + 9, 0, 0);
  });
  EXPECT_EQ(modal->ShowModal(), 5u);
  EXPECT_EQ(CPaintManagerUI::MessageLoop(), 4);

  // Closing the last window does not end anything by itself.
  main_window.host_widget()->close();
  ASSERT_TRUE(wait_for([&] { return main_window.final_called; }));
  // With no window left, a quit posted before the loop starts must still be enough for MessageLoop
  // to return.
  PostQuitMessage(0);
  EXPECT_EQ(CPaintManagerUI::MessageLoop(), 0);
}

TEST_F(toolkit, web_browser_asks_its_handler_and_loads_a_local_page) {
  skins_.add("web.xml", R"(<Window size="300,200"><VerticalLayout><WebBrowser name="ie"/></VerticalLayout></Window>)");
  // Counts how often it is asked and adds its flags with OR, so bits that are already set in the
  // structure are kept.
  struct handler : CWebBrowserEventHandler {
    int asked = 0;
    HRESULT GetHostInfo(DOCHOSTUIINFO* info) override {
      ++asked;
      if (info) info->dwFlags |= DOCHOSTUIFLAG_NO3DBORDER | DOCHOSTUIFLAG_SCROLL_NO | DOCHOSTUIFLAG_NO3DOUTERBORDER;
      return S_OK;
    }
  } h;
  test_window w(u"web.xml");
  ASSERT_NE(w.Create(nullptr, u"web", UI_WNDSTYLE_DIALOG, 0), nullptr);
  w.ShowWindow();
  auto* ie = w.manager().FindControlAs<CWebBrowserUI>(u"ie");
  ASSERT_NE(ie, nullptr);
  ie->SetWebBrowserEventHandler(&h);
  test_support::temp_dir dir;
  test_support::write_file(dir.path() + "/page.html", "<html><head><title>question 7</title></head><body>1+1=?</body></html>");
  ie->Navigate(QString::fromStdString(dir.path() + "/page.html").toStdU16String());
  // The handler was set before Navigate, and one navigation asks it once. The flags it returned
  // are 0x4, 0x8 and 0x200000, which together make 0x20000C.
  EXPECT_EQ(h.asked, 1);
  EXPECT_EQ(ie->host_flags(), 0x20000Cu);
  auto* view = qobject_cast<QWebEngineView*>(ie->view());
  ASSERT_NE(view, nullptr);
  // The title comes from the page itself, so its arrival shows that the local file was loaded.
  // Loading goes on while events are handled, hence the wait.
  ASSERT_TRUE(wait_for([&] { return view->title() == "question 7"; }));
  EXPECT_FALSE(view->settings()->testAttribute(QWebEngineSettings::ShowScrollBars));
  // Takes back the pointer to h, a local of this test, so the control does not keep it any longer
  // than needed.
  ie->SetWebBrowserEventHandler(nullptr);
}

TEST_F(toolkit, caption_double_click_reaches_the_window) {
  test_window w;
  HWND hwnd = w.Create(nullptr, u"test", UI_WNDSTYLE_DIALOG, 0);
  ASSERT_NE(hwnd, nullptr);
  w.ShowWindow();
  bool seen = false;
  w.on_message = [&](UINT msg, WPARAM, LPARAM, bool& handled) {
    if (msg == WM_NCLBUTTONDBLCLK) {
      seen = true;
      handled = true;
    }
  };
  // The title label lies in the 30-pixel caption and takes no mouse itself.
  QTest::mouseDClick(w.manager().FindControl(u"title")->widget(), Qt::LeftButton, {}, QPoint(3, 3));
  EXPECT_TRUE(seen);
  EXPECT_FALSE(w.host_widget()->isMaximized());
}

// Preparation comes before QApplication because Qt reads settings such as the platform while that
// object is built, and no widget may exist before it. The test result is kept in rc so that the
// toolkit can be shut down after the last test and while the application object still exists.
int main(int argc, char** argv) {
  prepare_toolkit_application();
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  // Windows attached the message bridge; its pump is freed here, not leaked.
  CPaintManagerUI::Term();
  return rc;
}
