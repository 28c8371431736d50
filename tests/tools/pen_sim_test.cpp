// The pen service: stroke files, generated handwriting, and the sample file
// replayed by the real pen_sim process into a real pen window.
#include "tools/pen_sim/stroke_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QApplication>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/toolkit/qt_message_bridge.h"
#include "student/pen/PenWnd.h"
#include "student/pen/pen_streamer.h"
#include "tests/support/pen_window_support.h"
#include "tests/support/qt_test_main.h"
#include "tests/support/test_support.h"

// Checks the stroke text format by itself, then starts the pen_sim program as a child and judges
// it by its exit status, the file it saves and the points that reach a PenWnd. In the replay tests
// one sample file is both the child's input and the expected result. Both sides must agree on a
// socket path in a temporary folder: it is an argument of the child and the value of
// LUMO_PEN_SOCKET, set before the streamer is registered and the window created. Waits on the
// window pump Qt events, and the window is deleted before the child's normal end is awaited.
extern char** environ;

namespace {

// Without the variable the programs are looked for in the current directory, which gives
// "./pen_sim".
std::string bin_dir() {
  const char* d = std::getenv("LUMO_BIN_DIR");
  return d != nullptr ? d : ".";
}

std::string sample_path() {
  const char* d = std::getenv("LUMO_SOURCE_DIR");
  return std::string(d != nullptr ? d : ".") + "/tools/pen_sim/samples/hello.strokes";
}

// A child process, killed if the test ends early.
class process {
 public:
  // The arguments are taken by value because argv needs writable char pointers into strings that
  // stay alive until posix_spawn returns. The call does not search PATH, so the first argument has
  // to be a path to the program.
  explicit process(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns an error number and may leave the pid unspecified on failure, so -1 is
    // put back for started() to see.
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  // Once wait() has reaped the child its pid may belong to another process, so exited_ keeps the
  // kill away from it. The waitpid after SIGKILL leaves no zombie behind.
  ~process() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  void signal(int number) { ::kill(pid_, number); }
  // Waits for the end; the exit status, or -1 when it does not end in time.
  int wait(std::chrono::milliseconds deadline, const std::function<void()>& poll = {}) {
    bool done = test_support::wait_until(
        [&] {
          int status = 0;
          // WNOHANG returns 0 while the child still runs, so the test thread is not blocked and
          // poll can keep the window's events moving.
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          exited_ = true;
          // A child ended by a signal counts as 128, whichever signal it was, which differs from
          // the 0, 1 and 2 the tests expect.
          status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
          return true;
        },
        deadline, poll);
    // After a timeout exited_ is still false, so the destructor kills the child.
    return done ? status_ : -1;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

using test_support::parent_window;
using test_support::path_recorder;

void pump() { QCoreApplication::processEvents(); }

}  // namespace

TEST(stroke_file, reads_what_it_writes) {
  // The strokes hold what a text form could lose: a page that changes and later returns, two
  // strokes in a row on one page, a stroke without points, a time shared by two strokes, and a
  // negative coordinate.
  std::vector<stroke_file::stroke> strokes = {
      {"0.0.0.0", {{0, 10, 20}, {10, 11, 21}}},
      {"1.2.3.4", {{30, 4010, 5670}}},
      {"1.2.3.4", {}},
      {"0.0.0.0", {{30, 0, 0}, {45, -3, 7}}},
  };
  std::string error;
  auto back = stroke_file::parse(stroke_file::format(strokes), &error);
  ASSERT_TRUE(back.has_value()) << error;
  ASSERT_EQ(back->size(), strokes.size());
  for (size_t i = 0; i < strokes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*back)[i].page, strokes[i].page);
    ASSERT_EQ((*back)[i].points.size(), strokes[i].points.size());
    for (size_t j = 0; j < strokes[i].points.size(); ++j) {
      EXPECT_EQ((*back)[i].points[j].t, strokes[i].points[j].t);
      EXPECT_EQ((*back)[i].points[j].x, strokes[i].points[j].x);
      EXPECT_EQ((*back)[i].points[j].y, strokes[i].points[j].y);
    }
  }
}

TEST(stroke_file, malformed_files_are_refused_with_the_line_number) {
  struct row {
    const char* text;
    const char* error;
  };
  const row rows[] = {
      {"stroke\n0 1 2\n5 3\n", "line 3: expected: <t> <x> <y>"},
      {"0 1 2\n", "line 1: a point outside a stroke"},
      {"stroke\n0 1 2\nend\n1 2 3\n", "line 4: a point outside a stroke"},
      {"# c\nstroke\n10 1 2\n5 1 2\n", "line 4: time goes backwards"},
      {"page\n", "line 1: expected: page <address>"},
      // A control character would not survive writing the file again.
      {"page 1.2.3.\x0e\r\r\nstroke\n", "line 1: expected: page <address>"},
      {"page 1.2\x01.3\n", "line 1: expected: page <address>"},
      {"stroke now\n", "line 1: expected: stroke"},
      {"stroke\n0 1 99999999999\n", "line 2: expected: <t> <x> <y>"},
      {"pen up\n", "line 1: expected: <t> <x> <y>"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    std::string error;
    EXPECT_FALSE(stroke_file::parse(r.text, &error).has_value());
    EXPECT_EQ(error, r.error);
  }
  std::string error;
  EXPECT_FALSE(stroke_file::read("/nonexistent/strokes", &error).has_value());
  EXPECT_FALSE(error.empty());
  // Blank lines, comments and a carriage return before the line end are accepted. The result is
  // present but empty, which callers can tell from a refusal.
  auto ok = stroke_file::parse("\n# only comments\r\n  \n", &error);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->empty());
}

TEST(pen_sim, writes_handwriting_on_the_page_at_100_points_a_second) {
  test_support::temp_dir dir;
  std::string out = dir.path() + "/ab.strokes";
  process sim({bin_dir() + "/pen_sim", "--write", "ab", "--line", "3", "--save", out});
  ASSERT_TRUE(sim.started());
  ASSERT_EQ(sim.wait(std::chrono::seconds(60)), 0);
  std::string error;
  auto strokes = stroke_file::read(out, &error);
  ASSERT_TRUE(strokes.has_value()) << error;
  ASSERT_GE(strokes->size(), 3u) << "a, the bowl of b and its outline";
  // Starting at -1 lets a first point at time 0 pass. The value is carried from stroke to stroke,
  // so time may not go back anywhere in the file.
  std::int64_t last = -1;
  for (const auto& s : *strokes) {
    ASSERT_GE(s.points.size(), 2u);
    for (size_t i = 0; i < s.points.size(); ++i) {
      const auto& p = s.points[i];
      EXPECT_GE(p.x, 0);
      EXPECT_LE(p.x, 4010);
      // On the fourth ruled line: between the third and the fourth rule, give or take a descender.
      EXPECT_GT(p.y, 584 + 2 * 214 - 60);
      // The argument 3 counts from 0. The limits come to 952 below and 1286 above.
      EXPECT_LT(p.y, 584 + 3 * 214 + 60);
      EXPECT_GE(p.t, last);
      // The fixed step holds only inside a stroke; the pause between two strokes may be longer.
      if (i > 0) {
        EXPECT_EQ(p.t - s.points[i - 1].t, 10) << "one point every 10 ms";
      }
      last = p.t;
    }
  }
  // The exit status tells the faults apart: 2 for an argument that cannot be used, 1 for a file
  // that cannot be read.
  process bad({bin_dir() + "/pen_sim", "--speed", "fast"});
  EXPECT_EQ(bad.wait(std::chrono::seconds(30)), 2);
  process missing({bin_dir() + "/pen_sim", "--replay", dir.path() + "/none.strokes"});
  EXPECT_EQ(missing.wait(std::chrono::seconds(30)), 1);
}

TEST(pen_sim, the_sample_replayed_into_a_pen_window_arrives_whole_and_in_order) {
  std::string error;
  auto sample = stroke_file::read(sample_path(), &error);
  ASSERT_TRUE(sample.has_value()) << error;
  ASSERT_FALSE(sample->empty());

  test_support::temp_dir dir;
  std::string socket = dir.path() + "/pen.sock";
  ::setenv("LUMO_PEN_SOCKET", socket.c_str(), 1);
  register_pen_streamer();
  process sim({bin_dir() + "/pen_sim", "--socket", socket, "--replay", sample_path(), "--speed", "8", "--once"});
  ASSERT_TRUE(sim.started());

  parent_window parent;
  path_recorder path;
  auto* pen = new PenWnd();
  pen->SetPathListener(&path);
  pen->Create(&parent.widget, parent.hwnd);
  pen->setGeometry(0, 0, 400, 600);
  parent.widget.resize(400, 600);
  parent.widget.show();
  // The disconnect message comes after the writing, so once both messages are in, the checks below
  // need no further waiting.
  ASSERT_TRUE(test_support::wait_until([&] { return parent.messages.size() >= 2; }, std::chrono::seconds(60), pump))
      << "the pen connects, writes and disconnects";
  EXPECT_EQ(parent.messages, (std::vector<UINT>{WM_PEN_CONNECTED, WM_PEN_DISCONNECTED}));

  const stroke_store& store = pen->strokes();
  ASSERT_EQ(store.order().size(), sample->size());
  size_t call = 0;
  for (size_t i = 0; i < sample->size(); ++i) {
    SCOPED_TRACE(testing::Message() << "stroke " << i);
    const auto& want = (*sample)[i].points;
    std::int32_t line = static_cast<std::int32_t>(i + 1);
    EXPECT_EQ(store.order()[i], line);
    const auto& got = store.lines().at(line);
    ASSERT_EQ(got.size(), want.size());
    for (size_t j = 0; j < want.size(); ++j) {
      // The store keeps fractions of a page of 4010 by 5670 units, so x = 2005 is held as 0.5,
      // while the listener below gets the raw units.
      EXPECT_FLOAT_EQ(got[j].x, static_cast<float>(want[j].x) / 4010.0f);
      EXPECT_FLOAT_EQ(got[j].y, static_cast<float>(want[j].y) / 5670.0f);
      ASSERT_LT(call, path.calls.size());
      EXPECT_EQ(path.calls[call].line, line);
      EXPECT_EQ(path.calls[call].x, want[j].x);
      EXPECT_EQ(path.calls[call].y, want[j].y);
      EXPECT_EQ(path.calls[call].page, (*sample)[i].page);
      ++call;
    }
  }
  // Together with the bound checked in the loop, this shows that the listener got each point once
  // and nothing more.
  EXPECT_EQ(call, path.calls.size());

  // The word is on the page.
  const QImage& img = pen->RenderBackBuffer();
  int dark = 0;
  for (int y = 0; y < img.height(); ++y) {
    // Grey runs from 0 for black to 255 for white, so a limit of 200 also counts the paler edge
    // pixels of a stroke.
    for (int x = 0; x < img.width(); ++x) dark += qGray(img.pixel(x, y)) < 200 ? 1 : 0;
  }
  EXPECT_GT(dark, 50);

  // The service serves one client until it leaves: closing the window ends it.
  delete pen;
  EXPECT_EQ(sim.wait(std::chrono::seconds(30), pump), 0);
  ::unsetenv("LUMO_PEN_SOCKET");
}

TEST(pen_sim, on_signal_the_pen_connects_at_once_and_writes_each_time_it_is_asked) {
  std::string error;
  auto sample = stroke_file::read(sample_path(), &error);
  ASSERT_TRUE(sample.has_value()) << error;
  // The total over all strokes tells when one round of writing is complete.
  size_t points = 0;
  for (const auto& s : *sample) points += s.points.size();

  test_support::temp_dir dir;
  std::string socket = dir.path() + "/pen.sock";
  ::setenv("LUMO_PEN_SOCKET", socket.c_str(), 1);
  register_pen_streamer();
  process sim({bin_dir() + "/pen_sim", "--socket", socket, "--replay", sample_path(), "--speed", "0",
               "--on-signal", "--once"});
  ASSERT_TRUE(sim.started());
  parent_window parent;
  path_recorder path;
  auto* pen = new PenWnd();
  pen->SetPathListener(&path);
  pen->Create(&parent.widget, parent.hwnd);
  ASSERT_TRUE(test_support::wait_until([&] { return !parent.messages.empty(); }, std::chrono::seconds(30), pump));
  // The connection alone must bring no points, since writing waits for the signal.
  EXPECT_TRUE(path.calls.empty());

  for (size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    sim.signal(SIGUSR1);
    // The recorder is not emptied between rounds, so the second one waits for twice the sample's
    // points. The wait accepts more than that, and the exact comparison after it catches a surplus
    // that has already arrived.
    ASSERT_TRUE(test_support::wait_until([&] { return path.calls.size() >= round * points; },
                                         std::chrono::seconds(30), pump));
    EXPECT_EQ(path.calls.size(), round * points);
    EXPECT_EQ(path.calls.back().x, sample->back().points.back().x);
    EXPECT_EQ(path.calls.back().y, sample->back().points.back().y);
  }
  // Unlike the plain replay, no disconnect message follows the writing, so the second signal is
  // served over the same connection.
  EXPECT_EQ(parent.messages, std::vector<UINT>{WM_PEN_CONNECTED}) << "the pen stays connected";
  delete pen;
  EXPECT_EQ(sim.wait(std::chrono::seconds(30), pump), 0);
  ::unsetenv("LUMO_PEN_SOCKET");
}

int main(int argc, char** argv) { return test_support::run_tests_with_message_bridge(argc, argv); }
