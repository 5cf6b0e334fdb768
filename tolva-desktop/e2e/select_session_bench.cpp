// Selecting another session of 100 in the real window, against the commands that selection
// asks the back end for (get_session, session_merge_target, get_worktree_status,
// get_converge_state) run back to back in the same page. Both are timed inside the page. Beside
// them, what a bare text change costs to reach the screen the same way: the floor under the
// header's time that no work of the cockpit's can go below.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "base/testing/bench_spread.hpp"
#include "tolva-desktop/e2e/cockpit_world.hpp"

namespace tolva_e2e {
namespace {

using base::testing::mean;
using base::testing::median;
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
// Looked at in frames only: the frame that first sees the title is the one that draws it. A
// message posted from its animation callback is handled once that frame's rendering (style,
// layout, paint) is done, the usual way a page sees its next paint.
const afterPaint = (resolve) => {
  const channel = new MessageChannel();
  channel.port1.onmessage = () => resolve();
  channel.port2.postMessage(0);
};
const painted = () => new Promise((resolve) => {
  const check = () => (header() === title ? afterPaint(resolve) : requestAnimationFrame(check));
  requestAnimationFrame(check);
});
const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
painted().then(async () => {
  const t1 = performance.now();
  // The commands are timed once the page is idle again: the terminal is made after the header.
  while (!document.querySelector(`[data-testid=sidebar] .row.selected[data-session="${id}"]`)) await frame();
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

// The same wait for one text that changes and nothing else: the text is set in a microtask, as
// the page's own updates are, and the time runs to the end of the frame that draws it.
const char* const kBareFrame = R"JS(
const done = arguments[arguments.length - 1];
let probe = document.getElementById('bench-probe');
if (!probe) {
  probe = document.createElement('span');
  probe.id = 'bench-probe';
  probe.style.cssText = 'position: fixed; right: 4px; bottom: 2px; font-size: 10px; opacity: 0.5;';
  document.body.append(probe);
}
const text = `frame ${performance.now().toFixed(1)}`;
const t0 = performance.now();
queueMicrotask(() => (probe.textContent = text));
const afterPaint = () => {
  const channel = new MessageChannel();
  channel.port1.onmessage = () => done(performance.now() - t0);
  channel.port2.postMessage(0);
};
const check = () => (probe.textContent === text ? afterPaint() : requestAnimationFrame(check));
requestAnimationFrame(check);
)JS";

void SelectAnotherSessionOf100(benchmark::State& state) {
  if (!can_run()) {
    state.SkipWithError("Xvfb, WebKitWebDriver or xdotool is missing");
    return;
  }
  CockpitWindow b;
  std::vector<std::string> ids;
  try {
    if (!b.open("cockpit-bench")) throw base::Error("the cockpit never showed");
    for (int i = 0; i < 100; ++i) {
      json made = b.page->invoke("create_session", {{"title", fmt::format("Session {:03}", i)}});
      ids.push_back(made["session"]["session_id"]);
    }
    if (!b.page->reload()) throw base::Error("the sidebar shows no session");
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }

  std::vector<double> paint, commands, bare;
  for (auto _ : state) {
    json r = b.session->execute_async(kSelectOnce);
    paint.push_back(r["paint"].get<double>());
    commands.push_back(r["commands"].get<double>());
    bare.push_back(b.session->execute_async(kBareFrame).get<double>());
    state.SetIterationTime(paint.back() / 1000.0);
  }
  b.page->screenshot("bench-selected");

  // A selected session's terminal outlives the window in tmux: the ones this run opened end.
  for (const auto& id : ids) {
    try {
      b.page->invoke("pty_end", {{"sessionId", id}});
    } catch (const base::Error& e) {
      std::printf("terminal of %s not ended: %s\n", id.c_str(), e.what());
    }
  }
  b.page.reset();
  if (!b.world.harness.close_window(b.session)) std::printf("the window did not close\n");

  // Means, and medians beside them: on a loaded machine one stalled frame moves a mean a lot.
  const double header = mean(paint), work = mean(commands);
  state.counters["header_ms"] = header;
  state.counters["commands_ms"] = work;
  state.counters["bare_frame_ms"] = mean(bare);
  state.counters["ratio"] = work > 0 ? header / work : 0;
  const double header_median = median(paint), work_median = median(commands);
  state.counters["header_median_ms"] = header_median;
  state.counters["commands_median_ms"] = work_median;
  state.counters["bare_frame_median_ms"] = median(bare);
  state.counters["median_ratio"] = work_median > 0 ? header_median / work_median : 0;
}

BENCHMARK(SelectAnotherSessionOf100)
    ->UseManualTime()
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolva_e2e
