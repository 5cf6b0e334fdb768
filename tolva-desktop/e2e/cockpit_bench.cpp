// Selecting another session of 100 in the real window, against the commands that selection
// asks the back end for (get_session, session_merge_target, get_worktree_status,
// get_converge_state) run back to back in the same page. Both are timed inside the page.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>

#include "base/src/error.hpp"
#include "tolva-desktop/e2e/cockpit_world.hpp"

namespace tolva_e2e {
namespace {

using nlohmann::json;

// Clicks the next row, waits for the header to show its title and a frame to be painted; then,
// once the terminal is made too, runs the selection's four commands one after another. Both in
// milliseconds.
const char* const kSelectOnce = R"JS(
const done = arguments[arguments.length - 1];
const rows = [...document.querySelectorAll('[data-testid=sidebar] .row')];
const current = rows.findIndex((r) => r.classList.contains('selected'));
const row = rows[(current + 1) % rows.length];
const id = row.dataset.session;
const title = row.querySelector('.title').textContent;
const header = () => document.querySelector('[data-testid=session-header] h2')?.textContent.trim();
const t0 = performance.now();
row.click();
const painted = () => new Promise((resolve) => {
  const check = () => (header() === title ? requestAnimationFrame(() => resolve()) : requestAnimationFrame(check));
  check();
});
const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
painted().then(async () => {
  const t1 = performance.now();
  // The commands are timed once the page is idle again: the terminal is made after the header.
  while (!document.querySelector('[data-testid=terminal] .xterm-rows')) await frame();
  await frame();
  await new Promise((r) => setTimeout(r, 50));
  const t2 = performance.now();
  const invoke = window.__TOLVA__.invoke;
  for (const cmd of ['get_session', 'session_merge_target', 'get_worktree_status', 'get_converge_state'])
    await invoke(cmd, { sessionId: id }).catch(() => null);
  done({ paint: t1 - t0, commands: performance.now() - t2 });
});
)JS";

using Bench = CockpitWindow;

Bench* setup() {
  static Bench* bench = [] {
    auto* b = new Bench();
    if (!b->open("cockpit-bench")) throw base::Error("the cockpit never showed");
    for (int i = 0; i < 100; ++i)
      b->page->invoke("create_session", {{"title", fmt::format("Session {:03}", i)}});
    if (!b->page->reload()) throw base::Error("the sidebar shows no session");
    return b;
  }();
  return bench;
}

void SelectAnotherSessionOf100(benchmark::State& state) {
  Bench* b = nullptr;
  try {
    b = setup();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  double paint = 0, commands = 0;
  for (auto _ : state) {
    json r = b->session->execute_async(kSelectOnce);
    paint += r["paint"].get<double>();
    commands += r["commands"].get<double>();
    state.SetIterationTime(r["paint"].get<double>() / 1000.0);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["header_ms"] = paint / n;
  state.counters["commands_ms"] = commands / n;
  state.counters["ratio"] = commands > 0 ? paint / commands : 0;
}

BENCHMARK(SelectAnotherSessionOf100)
    ->UseManualTime()
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolva_e2e
