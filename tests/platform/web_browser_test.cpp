// The web browser control keeps a page to its own folder and opens no windows:
// real pages in a real engine under the offscreen platform.
#include "platform/toolkit/UIlib.h"
#include "platform/toolkit/web_page_guard.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWindow>

#include <filesystem>
#include <memory>
#include <mutex>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::write_file;

// Loads real pages into the toolkit's browser control and checks which files they can reach, how
// the control's window behaves and what happens to pages that hang. The fixture builds a window
// from a skin with a single browser control and lays out the folders; a test then writes a page,
// navigates to it and waits. Loads, titles and answers from the renderer arrive through Qt's event
// loop, so waiting has to process events. Pages report their results in their title, or are asked
// for their text. Qt warnings go into a shared list that outlives the single test.
void pump() { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); }

// Gives up after 30 seconds. Passing pump keeps the event loop turning between checks; without it
// the awaited load could not make progress on this thread.
bool wait_for(const std::function<bool()>& done) {
  return test_support::wait_until(done, std::chrono::seconds(30), pump);
}

QString q(const std::string& s) { return QString::fromStdString(s); }

// Warning lines of the toolkit, kept for the checks below.
std::mutex g_warnings_lock;
// Touched only under g_warnings_lock, because Qt calls a message handler on whichever thread logs.
QStringList g_warnings;

// Takes the place of Qt's own handler, so nothing is printed, and messages of other types are
// dropped.
void keep_warnings(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type != QtWarningMsg) return;
  std::lock_guard<std::mutex> hold(g_warnings_lock);
  g_warnings << text;
}

// Counts only refusals: the line must begin with the refusal prefix and name `part`, usually the
// end of an address.
bool warned(const QString& part) {
  std::lock_guard<std::mutex> hold(g_warnings_lock);
  for (const QString& w : g_warnings) {
    if (w.startsWith("web browser: refused") && w.contains(part)) return true;
  }
  return false;
}

// Looks at any warning, whatever its beginning, for messages about loading rather than refusals.
bool warned_line(const QString& part) {
  std::lock_guard<std::mutex> hold(g_warnings_lock);
  for (const QString& w : g_warnings) {
    if (w.contains(part)) return true;
  }
  return false;
}

// Folder and file name together lead to skin/web.xml below the resource path, which the fixture
// writes before it creates the window.
class browser_window : public WindowImplBase {
 public:
  std::u16string GetSkinFolder() override { return u"skin"; }
  std::u16string GetSkinFile() override { return u"web.xml"; }
  std::u16string GetWindowClassName() const override { return u"browser_window"; }
};

// A failed ASSERT leaves only this helper; the calling test goes on.
void write_png(const std::string& path) {
  QImage image(4, 4, QImage::Format_ARGB32);
  image.fill(Qt::red);
  ASSERT_TRUE(image.save(q(path), "PNG"));
}

// Two sibling folders: the page's own, and one beside it that it must not reach.
class web_browser : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.path() + "/skin");
    write_file(root_.path() + "/skin/web.xml",
               R"(<Window size="300,200"><VerticalLayout><WebBrowser name="ie"/></VerticalLayout></Window>)");
    // Has to come before Create, which looks up the skin below this path.
    CPaintManagerUI::SetResourcePath(q(root_.path()).toStdU16String());
    page_dir_ = root_.path() + "/page";
    other_dir_ = root_.path() + "/other";
    fs::create_directories(page_dir_);
    fs::create_directories(other_dir_);
    write_png(page_dir_ + "/inside.png");
    write_png(other_dir_ + "/secret.png");
    write_file(page_dir_ + "/inside.txt", "inside");
    // A folder below the page's that is not the page's own (the data folder, without a home).
    fs::create_directories(page_dir_ + "/appdata");
    write_file(page_dir_ + "/appdata/config.txt", "account");
    write_file(other_dir_ + "/secret.txt", "secret");
    write_file(other_dir_ + "/secret.html", "<html><head><title>secret</title></head><body>secret</body></html>");
    window_ = std::make_unique<browser_window>();
    ASSERT_NE(window_->Create(nullptr, u"web", UI_WNDSTYLE_DIALOG, 0), nullptr);
    window_->ShowWindow();
    ie_ = window_->GetPaintManager().FindControlAs<CWebBrowserUI>(u"ie");
    ASSERT_NE(ie_, nullptr);
  }

  void TearDown() override {
    // The engine wants its pages gone before the profile at exit.
    window_.reset();
    // Objects given to deleteLater are destroyed only when such events are delivered, and no event
    // loop runs between tests. A null receiver means the events of all objects.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // Null as long as there is no web view, which is why tests check it after the first Navigate.
  QWebEngineView* view() { return qobject_cast<QWebEngineView*>(ie_->view()); }

  // Returns while the page is still loading, so callers wait for a title or a text. The file name
  // is the same each time; an earlier page of the test is overwritten.
  void open_page(const std::string& html) {
    write_file(page_dir_ + "/fenmo.html", html);
    ie_->Navigate(q(page_dir_ + "/fenmo.html").toStdU16String());
    ASSERT_NE(view(), nullptr);
  }

  test_support::temp_dir root_;
  std::string page_dir_;
  std::string other_dir_;
  std::unique_ptr<browser_window> window_;
  // Belongs to window_ and must not be used once TearDown has reset it.
  CWebBrowserUI* ie_ = nullptr;
};

}  // namespace

TEST(web_url_allowed, local_files_only_inside_the_folder) {
  test_support::temp_dir root;
  fs::create_directories(root.path() + "/page/sub");
  fs::create_directories(root.path() + "/pages");
  write_file(root.path() + "/secret.txt", "x");
  // Both links lie inside the page's folder but lead out of it: link.txt to the secret file, and
  // up to the root, so that page/up/secret.txt is that same file. Comparing the text of the paths
  // alone would let both through.
  fs::create_symlink(root.path() + "/secret.txt", root.path() + "/page/link.txt");
  fs::create_symlink(root.path(), root.path() + "/page/up");
  // The temporary folder may itself be reached through a link, so the folder and the addresses are
  // both built from resolved paths.
  QString folder = q(fs::canonical(root.path() + "/page").string());
  std::string base = fs::canonical(root.path()).string();
  // The refused rows reach the secret by different spellings: plain "..", its dots as %2E, its
  // slash as %2F, another host, another case of the scheme. "/pages" begins with the same letters
  // as "/page", so a bare prefix test would accept it. Without a folder no file is allowed, while
  // data and about addresses still are.
  struct row {
    std::string url;
    QString folder;
    bool allowed;
  } rows[] = {
      {"file://" + base + "/page/fenmo.html", folder, true},
      // Folders below the page's are not its own (the data folder may be one).
      {"file://" + base + "/page/sub/a.png", folder, false},
      {"file://" + base + "/page/sub/../a.png", folder, true},
      {"file://" + base + "/page/not-yet-there.png", folder, true},
      {"file://" + base + "/secret.txt", folder, false},
      {"file://" + base + "/page/../secret.txt", folder, false},
      {"file://" + base + "/page/%2E%2E/secret.txt", folder, false},
      {"file://" + base + "/pages/a.png", folder, false},
      {"file://" + base + "/page/link.txt", folder, false},
      {"file://" + base + "/page/up/secret.txt", folder, false},
      {"file://otherhost" + base + "/page/fenmo.html", folder, false},
      {"file://localhost" + base + "/secret.txt", folder, false},
      {"FILE://" + base + "/secret.txt", folder, false},
      {"File://" + base + "/page/fenmo.html", folder, true},
      {"file://" + base + "/page/..%2Fsecret.txt", folder, false},
      {"file:" + base + "/secret.txt", folder, false},
      {"file:///etc/passwd", folder, false},
      {"file://" + base + "/page/fenmo.html", QString(), false},
      {"http://127.0.0.1:1/picture.png", folder, true},
      {"data:text/plain,hello", QString(), true},
      {"about:blank", QString(), true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.url);
    EXPECT_EQ(web_url_allowed(QUrl(q(r.url)), r.folder), r.allowed);
  }
  EXPECT_EQ(web_page_folder(QUrl::fromLocalFile(q(base + "/page/fenmo.html"))), folder);
  EXPECT_EQ(web_page_folder(QUrl("about:blank")), QString());
  // A folder that does not exist gives an empty result, and with an empty folder every file
  // address is refused.
  EXPECT_EQ(web_page_folder(QUrl::fromLocalFile(q(base + "/gone/fenmo.html"))), QString());
}

// The view sits in a window of its own inside the main window (so that the
// main window's other repaints stay off OpenGL); that window keeps the
// control's place, size and visibility.
TEST_F(web_browser, the_view_window_follows_the_control) {
  ie_->Navigate(u"about:blank");
  ASSERT_NE(view(), nullptr);
  QWidget* host = ie_->widget();
  QWidget* own = view()->window();
  // The view's top-level widget is not the main one, yet its native window is a child of the main
  // native window.
  ASSERT_NE(own, host->window());
  ASSERT_NE(own->windowHandle(), nullptr);
  EXPECT_EQ(own->windowHandle()->parent(), host->window()->windowHandle());
  // The place is measured inside the main window, not on the screen, and the view must fill its
  // own window from the corner.
  auto follows = [&] {
    return own->isVisible() == host->isVisible() &&
           own->geometry() == QRect(host->mapTo(host->window(), QPoint(0, 0)), host->size()) &&
           view()->geometry() == QRect(QPoint(0, 0), host->size());
  };
  EXPECT_TRUE(own->isVisible());
  EXPECT_TRUE(follows());

  // Checked without processing events in between, so the change of visibility has to take effect
  // within the call.
  ie_->SetVisible(false);
  EXPECT_FALSE(own->isVisible());
  ie_->SetVisible(true);
  EXPECT_TRUE(own->isVisible());

  QSize before = host->size();
  ASSERT_TRUE(MoveWindow(window_->GetHWND(), 10, 10, 420, 260, true));
  // The resize may reach the control only through events, so the test waits for the control's size
  // to change before it compares.
  ASSERT_TRUE(wait_for([&] { return host->size() != before; }));
  EXPECT_TRUE(follows()) << own->geometry().width() << "x" << own->geometry().height();

  window_->ShowWindow(false);
  EXPECT_FALSE(own->isVisible());
}

TEST_F(web_browser, a_page_reads_its_own_folder_but_nothing_outside_and_opens_no_window) {
  // The view and its own window first: only a window the page opens counts.
  ie_->Navigate(u"about:blank");
  ASSERT_NE(view(), nullptr);
  const QWidgetList top_levels = QApplication::topLevelWidgets();
  std::string other = "file://" + other_dir_;
  // Each check stores its result under a key, and done() rebuilds the title from all eight keys. A
  // key without a result reads "undefined". The raw string is closed and reopened wherever the
  // other folder's address is inserted.
  open_page(R"html(<html><head><title>loading</title><script>
var results = {};
function done(key, value) {
  results[key] = value;
  document.title = ['inside', 'outside', 'climb', 'frame', 'read_inside', 'read_outside', 'read_below', 'open']
        .map(function (k) { return k + '=' + results[k]; }).join(' ');
}
function framed(frame) {
  var seen = 'blocked';
  try { seen = frame.contentDocument.title == 'secret' ? 'ok' : 'blocked'; } catch (e) {}
  done('frame', seen);
}
function read(key, url) {
  var r = new XMLHttpRequest();
  try {
    r.open('GET', url);
    r.onload = function () { done(key, r.responseText || 'empty'); };
    r.onerror = function () { done(key, 'blocked'); };
    r.send();
  } catch (e) { done(key, 'blocked'); }
}
</script></head><body>
<img src="inside.png" onload="done('inside', 'ok')" onerror="done('inside', 'blocked')">
<img src=")html" + other + R"html(/secret.png" onload="done('outside', 'ok')" onerror="done('outside', 'blocked')">
<img src="../other/secret.png" onload="done('climb', 'ok')" onerror="done('climb', 'blocked')">
<iframe id="f" src=")html" + other + R"html(/secret.html"></iframe>
<script>
// The window's load waits for its frames, so a frame let through has loaded by then.
window.onload = function () { framed(document.getElementById('f')); };
read('read_inside', 'inside.txt');
read('read_outside', ')html" + other + R"html(/secret.txt');
read('read_below', 'appdata/config.txt');
done('open', window.open('inside.txt') ? 'window' : 'none');
</script></body></html>)html");
  // The first title, "loading", holds no "undefined" either, hence the test for the beginning. A
  // refused request must end in an error the page can see; one that stayed silent would leave its
  // key undefined until the deadline.
  ASSERT_TRUE(wait_for([&] { QString t = view()->title(); return t.startsWith("inside=") && !t.contains("undefined"); })) << view()->title().toStdString();
  EXPECT_EQ(view()->title().toStdString(),
            "inside=ok outside=blocked climb=blocked frame=blocked read_inside=inside read_outside=blocked read_below=blocked open=none");
  // Windows of earlier tests may go meanwhile; none may come.
  for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_TRUE(top_levels.contains(w)) << w->metaObject()->className();
}

TEST_F(web_browser, the_page_cannot_navigate_itself_to_a_file_outside_its_folder) {
  write_file(page_dir_ + "/next.html", "<html><head><title>next</title></head></html>");
  open_page("<html><head><title>question</title></head><body>1+1=?</body></html>");
  ASSERT_TRUE(wait_for([&] { return view()->title() == "question"; }));
  QUrl shown = view()->url();
  // The page's own script moves it here, a different way in than the control's Navigate.
  view()->page()->runJavaScript(q("location.href = 'file://" + other_dir_ + "/secret.html';"));
  ASSERT_TRUE(wait_for([&] { return view()->title() == "secret" || warned("/other/secret.html"); }));
  EXPECT_EQ(view()->title().toStdString(), "question");
  EXPECT_EQ(view()->url().toString().toStdString(), shown.toString().toStdString());
  // Pages of its own folder still open.
  view()->page()->runJavaScript("location.href = 'next.html';");
  // The relative address is resolved against the page on show, so this also needs the question
  // page to be still in place.
  ASSERT_TRUE(wait_for([&] { return view()->title() == "next"; }));
}

TEST_F(web_browser, a_later_navigation_moves_the_allowed_folder_with_the_page) {
  write_png(other_dir_ + "/own.png");
  write_file(other_dir_ + "/fenmo.html",
             R"html(<html><head><title>loading</title></head><body>
<img src="own.png" onload="document.title += ' own=ok'" onerror="document.title += ' own=blocked'">
<img src="../page/inside.png" onload="document.title += ' old=ok'" onerror="document.title += ' old=blocked'">
</body></html>)html");
  // Starts in the page's usual folder, so that its files are the allowed ones before the move.
  open_page("<html><head><title>first</title></head></html>");
  ASSERT_TRUE(wait_for([&] { return view()->title() == "first"; }));
  ie_->Navigate(q(other_dir_ + "/fenmo.html").toStdU16String());
  // The two images settle in either order and each adds one "=" to the title, so two of them mean
  // that both have reported.
  ASSERT_TRUE(wait_for([&] { return view()->title().count('=') == 2; })) << view()->title().toStdString();
  EXPECT_TRUE(view()->title().contains("own=ok"));
  EXPECT_TRUE(view()->title().contains("old=blocked"));
}

// True once the page on show has text holding `part` (asked of its renderer,
// so a renderer that never answers fails by the deadline).
bool shows_text(QWebEngineView* view, const QString& part) {
  // Shared with the callback, which may still run after this function has given up and returned.
  auto seen = std::make_shared<QString>();
  auto asking = std::make_shared<bool>(false);
  QWebEnginePage* asked = nullptr;
  return wait_for([&] {
    if (seen->contains(part)) return true;
    // Ask again after an answer, or when a new page took the old one's place.
    if (!*asking || asked != view->page()) {
      *asking = true;
      asked = view->page();
      // The answer comes later, during one of the next rounds of event processing.
      asked->toPlainText([seen, asking](const QString& text) {
        *seen = text;
        *asking = false;
      });
    }
    return false;
  });
}

TEST_F(web_browser, a_page_whose_script_never_yields_cannot_hide_the_next) {
  // The first loop runs while the document is being parsed, so loading cannot finish. The second
  // starts from a timer, which lets the parser get past the script first.
  struct row {
    const char* name;
    std::string first;
  } rows[] = {
      {"loops while loading", "<html><body>第一题<script>for (;;) {}</script></body></html>"},
      {"loops once loaded", "<html><body>第一题<script>setTimeout(function () { for (;;) {} }, 0);</script></body></html>"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    open_page(r.first);
    write_file(page_dir_ + "/second.html", "<html><body>第二题</body></html>");
    ie_->Navigate(q(page_dir_ + "/second.html").toStdU16String());
    EXPECT_TRUE(shows_text(view(), "第二题"));
    // Showing the text is not enough; the control must also stop counting as loading.
    EXPECT_TRUE(wait_for([&] { return !ie_->IsLoading(); }));
  }
}

TEST_F(web_browser, a_page_that_does_not_load_in_time_is_shown_again_without_its_scripts) {
  open_page("<html><body>第一题<script>for (;;) {}</script></body></html>");
  EXPECT_TRUE(ie_->IsLoading());
  // A renderer caught in the loop cannot answer, so getting the text at all means the page is
  // shown without its script running.
  EXPECT_TRUE(shows_text(view(), "第一题"));
  EXPECT_TRUE(wait_for([&] { return !ie_->IsLoading(); }));
  EXPECT_TRUE(warned_line("did not finish loading"));
}

// A new page for every address would cost the window's thread a new renderer
// view each time: the page on show takes the next address, also while it is
// still loading the one before.
TEST_F(web_browser, addresses_in_a_row_load_into_the_page_on_show_and_the_last_one_shows) {
  {
    // Tests before this one provoke such warnings on purpose, and the check at the end must see
    // only those from here on.
    std::lock_guard<std::mutex> hold(g_warnings_lock);
    g_warnings.clear();
  }
  open_page("<html><body>第一题</body></html>");
  ASSERT_TRUE(wait_for([&] { return !ie_->IsLoading(); }));
  // Taken once the first page has loaded, to compare the page object with it after the whole row.
  QWebEnginePage* shown = view()->page();
  for (int i = 2; i <= 6; ++i) {
    const std::string name = "/q" + std::to_string(i) + ".html";
    write_file(page_dir_ + name, "<html><body>第" + std::to_string(i) + "题<img src=\"inside.png\"></body></html>");
    ie_->Navigate(q(page_dir_ + name).toStdU16String());
    // Events are processed only after 2, 4 and 6. So 4 and 6 follow right behind the address
    // before them, while 3 and 5 come when that one has had a moment to start loading.
    if (i % 2 == 0) pump();
  }
  EXPECT_TRUE(shows_text(view(), "第6题"));
  EXPECT_TRUE(wait_for([&] { return !ie_->IsLoading(); }));
  // The same object as before: none of the five addresses replaced the page.
  EXPECT_EQ(view()->page(), shown);
  EXPECT_FALSE(warned_line("did not"));
}

int main(int argc, char** argv) {
  // Runs before the QApplication exists, since some Qt settings take effect only when made before
  // it is constructed.
  prepare_toolkit_application();
  QApplication app(argc, argv);
  qInstallMessageHandler(keep_warnings);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  // The toolkit is shut down while the QApplication still exists; app is destroyed only when main
  // returns.
  CPaintManagerUI::Term();
  return rc;
}
