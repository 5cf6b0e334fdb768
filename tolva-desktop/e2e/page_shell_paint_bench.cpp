// Start-up of the window with 100 stored sessions: the time from process start to the shell's
// first paint against the time to the document's load event in the same run. The shell must not
// wait on the back end to paint, so the ratio stays at most 1.5.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "base/src/error.hpp"
#include "tolva-desktop/e2e/harness.hpp"

namespace tolva_e2e {
namespace {

using namespace std::chrono_literals;

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void BM_ShellFirstPaintAgainstLoad(benchmark::State& state) {
  if (!can_run()) {
    state.SkipWithError("Xvfb, WebKitWebDriver or xdotool is missing");
    return;
  }
  World world;
  world.start("shell-bench");
  {
    auto session = world.open_window({});
    if (!wait_for(*session, "window.__TOLVA__", 15s)) {
      state.SkipWithError("the page never showed");
      return;
    }
    for (int i = 0; i < 100; ++i)
      invoke(*session, "create_session", {{"title", "stored session " + std::to_string(i)}});
  }
  wait_until([&] { return world.window_id().empty(); }, 10s);

  double paint_total = 0, load_total = 0;
  for (auto _ : state) {
    double started = epoch_ms();
    auto session = world.open_window({});
    const char* ready =
        "performance.getEntriesByName('tv-shell-first-paint').length > 0 && "
        "performance.getEntriesByType('navigation')[0].loadEventStart > 0";
    if (!wait_for(*session, ready, 20s)) {
      state.SkipWithError("no first paint or load event");
      return;
    }
    auto times = session->execute(
        "return [performance.timeOrigin,"
        " performance.getEntriesByName('tv-shell-first-paint')[0].startTime,"
        " performance.getEntriesByType('navigation')[0].loadEventStart];");
    double offset = times[0].get<double>() - started;  // process start to navigation start
    paint_total += offset + times[1].get<double>();
    load_total += offset + times[2].get<double>();
    session.reset();
    wait_until([&] { return world.window_id().empty(); }, 10s);
  }
  world.stop();
  double n = static_cast<double>(state.iterations());
  state.counters["paint_ms"] = paint_total / n;
  state.counters["load_ms"] = load_total / n;
  state.counters["ratio"] = load_total > 0 ? paint_total / load_total : 0;
}
BENCHMARK(BM_ShellFirstPaintAgainstLoad)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolva_e2e
