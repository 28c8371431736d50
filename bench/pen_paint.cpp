// Pen window painting: a full redraw of stores of 1,000 to 100,000 points,
// the paint after one new coordinate, and an expose of the whole window.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QWindow>

#include <cmath>
#include <cstdlib>

#include "student/pen/PenWnd.h"
#include "student/pen/pen_page_renderer.h"
#include "student/pen/stroke_store.h"

namespace {

constexpr int k_points_per_stroke = 100;

// Handwriting-like strokes: short wavy runs along the ruled lines.
void fill(stroke_store& store, int points) {
  int written = 0;
  int stroke = 0;
  while (written < points) {
    store.pen_down();
    int row = stroke % 20;
    int col = (stroke / 20) % 30;
    for (int i = 0; i < k_points_per_stroke && written < points; ++i, ++written) {
      double a = i / 8.0;
      int x = 300 + col * 120 + static_cast<int>(i * 1.0 + 40 * std::cos(a));
      int y = 700 + row * 215 + static_cast<int>(60 * std::sin(a * 1.3));
      store.add_coord("1713.1.4.27", x, y, 0);
    }
    ++stroke;
  }
}

const QSize k_size(700, 990);

// Shows the window and waits until it can be painted.
void show(PenWnd& pen) {
  pen.resize(k_size);
  pen.show();
  for (int i = 0; i < 1000 && !(pen.windowHandle() != nullptr && pen.windowHandle()->isExposed()); ++i) {
    QCoreApplication::processEvents();
  }
}

// Fills the pen window's store through its own handlers.
void feed(PenWnd& pen, int points) {
  stroke_store seed;
  fill(seed, points);
  for (std::int32_t line : seed.order()) {
    pen.penDown(0, 0, 0, 0, true);
    for (const auto& p : seed.lines().at(line)) {
      pen.penCoord(0, 0, 0, "p", static_cast<int>(p.x * 4010), static_cast<int>(p.y * 5670), 0, 0);
    }
  }
  pen.repaint();
}

// The whole page redrawn: what a resize, a clear or the first paint costs.
void BM_full_redraw(benchmark::State& state) {
  stroke_store store;
  fill(store, static_cast<int>(state.range(0)));
  pen_page_renderer renderer;
  for (auto _ : state) {
    renderer.invalidate();
    renderer.render(store, k_size);
    benchmark::DoNotOptimize(renderer.back_buffer().constBits());
  }
  state.counters["points"] = static_cast<double>(store.point_count());
}
BENCHMARK(BM_full_redraw)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// From a coordinate event to its pixels on the back buffer and in the window:
// the pen window's own handler and a synchronous paint of the square it invalidated.
void BM_coordinate_to_pixels(benchmark::State& state) {
  PenWnd pen;
  show(pen);
  feed(pen, static_cast<int>(state.range(0)));
  pen.penDown(0, 0, 0, 0, true);
  int i = 0;
  for (auto _ : state) {
    int x = 500 + (i % 3000);
    int y = 5000 + static_cast<int>(30 * std::sin(i / 5.0));
    ++i;
    pen.penCoord(0, 0, 0, "p", x, y, 0, 0);
    page_layout page = fit_page(k_size.width(), k_size.height());
    QRect square(static_cast<int>(page.pixel_x(x / 4010.0f)) - 20, static_cast<int>(page.pixel_y(y / 5670.0f)) - 20, 40,
                 40);
    pen.repaint(square);
  }
  state.counters["points"] = static_cast<double>(pen.strokes().point_count());
}
BENCHMARK(BM_coordinate_to_pixels)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// An uncovered window: the whole area painted with nothing new to draw.
void BM_expose(benchmark::State& state) {
  PenWnd pen;
  show(pen);
  feed(pen, static_cast<int>(state.range(0)));
  for (auto _ : state) pen.repaint();
}
BENCHMARK(BM_expose)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
