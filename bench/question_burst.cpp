// A burst of pushed questions against the real main window: the pupil is in
// class with the simulator, which gets "push <id>" for 3,000 questions in a
// row through its command interface (the same commands its pipe reads). A
// timer on the window's thread asks every 10 ms whether the window answers;
// its longest wait is the longest time a click would have waited. Then: when
// the last question was on screen after the burst ended (its page loaded in
// the browser), and how long closing the window took.
// Goals: every wait under 100 ms, the last question within 1 s, closing under 1 s.
// Run: build/bin/question_burst [questions]; bench/question_burst.sh runs it
// on a virtual display (Xvfb).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include <QEventLoop>
#include <QTimer>
#include <QWebEngineView>

#include "student/ui/question_room.h"
#include "tests/support/ui_main_fixture.h"

using namespace ui_main_support;
using clock_type = std::chrono::steady_clock;

namespace {

int g_questions = 3000;

double ms_between(clock_type::time_point a, clock_type::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// What the calling thread did, in ms: ran on a CPU, and waited for one
// (runnable, another program's turn). On a shared machine a long wait of the
// window is often the latter.
struct thread_times {
  double ran = 0;
  double queued = 0;
};

thread_times this_thread_times() {
  thread_times t;
  if (std::FILE* f = std::fopen("/proc/thread-self/schedstat", "r")) {
    unsigned long long ran = 0, queued = 0;
    if (std::fscanf(f, "%llu %llu", &ran, &queued) == 2) {
      t.ran = static_cast<double>(ran) / 1e6;
      t.queued = static_cast<double>(queued) / 1e6;
    }
    std::fclose(f);
  }
  return t;
}

class question_burst : public ui_main_test {};

}  // namespace

TEST_F(question_burst, three_thousand_pushes) {
  start_services(scenario_json({lesson_json("数学", 25)}));
  enter_class();
  ASSERT_EQ(room_->execute("push 1 <p>warm-up</p>").rfind("question sent", 0), 0u);
  ASSERT_TRUE(wait_for([&] { return page() == ui_main::k_page_question; }));
  {
    QEventLoop settle;
    QTimer::singleShot(1000, &settle, &QEventLoop::quit);
    settle.exec();
  }
  auto* browser = window_->GetPaintManager().FindControlAs<CWebBrowserUI>(u"ieActive");
  ASSERT_NE(browser, nullptr);
  auto* view = qobject_cast<QWebEngineView*>(browser->view());
  ASSERT_NE(view, nullptr);

  const std::string last_marker = "burst question " + std::to_string(g_questions + 1);
  std::atomic<bool> burst_done{false};
  clock_type::time_point burst_end;
  double longest_wait = 0;
  thread_times longest_wait_times;
  clock_type::time_point last_shown{};
  bool checking = false;

  // The probe: due every 10 ms; how late it runs is how long the window was busy.
  QTimer probe;
  probe.setTimerType(Qt::PreciseTimer);
  clock_type::time_point due = clock_type::now() + std::chrono::milliseconds(10);
  thread_times at_due = this_thread_times();
  QObject::connect(&probe, &QTimer::timeout, [&] {
    auto now = clock_type::now();
    const thread_times times = this_thread_times();
    if (ms_between(due, now) > longest_wait) {
      longest_wait = ms_between(due, now);
      longest_wait_times = {times.ran - at_due.ran, times.queued - at_due.queued};
    }
    due = now + std::chrono::milliseconds(10);
    at_due = times;
    // Whether the browser shows the last question (asked of the page itself).
    if (burst_done.load() && last_shown == clock_type::time_point{} && !checking) {
      checking = true;
      view->page()->runJavaScript(QStringLiteral("document.body ? document.body.innerText : ''"),
                                  [&](const QVariant& v) {
                                    checking = false;
                                    if (v.toString().contains(QString::fromStdString(last_marker)) &&
                                        last_shown == clock_type::time_point{}) {
                                      last_shown = clock_type::now();
                                    }
                                  });
    }
  });
  probe.start(10);

  std::thread teacher([&] {
    for (int i = 2; i <= g_questions + 1; ++i) {
      room_->execute("push " + std::to_string(i) + " <p>burst question " + std::to_string(i) + "</p>");
    }
    burst_end = clock_type::now();
    burst_done = true;
  });
  const auto started = clock_type::now();
  QEventLoop loop;
  QTimer stop;
  QObject::connect(&stop, &QTimer::timeout, [&] {
    if ((last_shown != clock_type::time_point{}) || clock_type::now() - started > std::chrono::seconds(120)) loop.quit();
  });
  stop.start(20);
  loop.exec();
  teacher.join();
  probe.stop();
  ASSERT_NE(last_shown, clock_type::time_point{}) << "the last question never showed";
  const double burst_ms = ms_between(started, burst_end);
  const double shown_after = ms_between(burst_end, last_shown);

  // Closing: from the close request to the window gone.
  const auto close_start = clock_type::now();
  window_->Close(1);
  ASSERT_TRUE(wait_for([&] { return !IsWindow(hwnd_); }));
  const double close_ms = ms_between(close_start, clock_type::now());

  const char* platform = std::getenv("QT_QPA_PLATFORM");
  std::printf("question burst: %d pushes in %.0f ms (%s)\n", g_questions, burst_ms, platform ? platform : "?");
  std::printf("  longest wait of the window: %.1f ms (goal < 100 ms); meanwhile its thread ran %.1f ms and waited %.1f ms for a CPU\n",
              longest_wait, longest_wait_times.ran, longest_wait_times.queued);
  std::printf("  last question on screen: %.0f ms after the burst ended (goal < 1000 ms)\n", shown_after);
  std::printf("  closing the window: %.0f ms (goal < 1000 ms)\n", close_ms);
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') g_questions = std::max(10, std::atoi(argv[i]));
  }
  if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  if (!std::getenv("LUMO_SOURCE_DIR")) ::setenv("LUMO_SOURCE_DIR", LUMO_BENCH_SOURCE_DIR, 1);
  return run_ui_main_tests(argc, argv, "question_burst");
}
