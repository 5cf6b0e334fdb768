// The review panel over a diff of 20,000 added lines in one file, in the real window: how long
// until every line is drawn, and how long a click waits while that happens (from when it was
// due to the frame that shows its effect). Both timed inside the page.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/src/error.hpp"
#include "base/testing/git_repo.hpp"
#include "tolva-desktop/e2e/cockpit_world.hpp"

namespace tolva_e2e {
namespace {

using nlohmann::json;

constexpr int kLines = 20000;

// Closes and opens the side panel, so the review panel loads and draws the diff anew; every
// 30 ms it clicks the file index toggle and waits for the frame that shows it.
const char* const kOpenAndClick = R"JS(
const [lines, done] = arguments;
const toggle = () => document.querySelector('[data-testid=panel-toggle]');
const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
const drawn = () => document.querySelectorAll('[data-testid=review-panel] .row').length;
(async () => {
  if (toggle().getAttribute('aria-pressed') === 'true') toggle().click();
  await frame();
  await new Promise((r) => setTimeout(r, 100));
  const t0 = performance.now();
  toggle().click();
  const waits = [];
  while (drawn() < lines && performance.now() - t0 < 120000) {
    const due = performance.now() + 30;
    await new Promise((r) => setTimeout(r, 30));
    const button = document.querySelector('[data-testid=review-panel] .toolbar button[aria-expanded]');
    if (!button) continue;
    const before = button.getAttribute('aria-expanded');
    button.click();
    while (button.getAttribute('aria-expanded') === before) await frame();
    await frame();
    waits.push(performance.now() - due);
  }
  done({ render: performance.now() - t0, drawn: drawn(), waits });
})();
)JS";

using Bench = CockpitWindow;

Bench* setup() {
  static Bench* bench = [] {
    auto* b = new Bench();
    if (!b->open("panels-bench")) throw base::Error("the cockpit never showed");
    b->page->invoke("set_agent_command", {{"project", nullptr}, {"command", ""}});
    std::string id =
        b->page->invoke("create_session", {{"title", "Lock file"}})["session"]["session_id"];
    std::filesystem::path folder =
        b->page->invoke("ensure_session_workdir", {{"sessionId", id}}).get<std::string>();
    std::string body;
    for (int i = 0; i < kLines; ++i) body += fmt::format("dependency-{} = \"1.{}.0\"\n", i, i);
    base::testing::write_file(folder / "deps.lock", body);
    if (!b->page->reload()) throw base::Error("the sidebar shows no session");
    b->page->click(fmt::format(".row[data-session='{}']", id));
    return b;
  }();
  return bench;
}

void BM_ReviewPanelDrawsALargeDiff(benchmark::State& state) {
  Bench* b = setup();
  std::vector<double> waits;
  double render = 0;
  for (auto _ : state) {
    json r = b->session->execute_async(kOpenAndClick, json::array({kLines}));
    if (r.value("drawn", 0) < kLines) {
      state.SkipWithError("the diff was never drawn whole");
      return;
    }
    render += r["render"].get<double>();
    for (const auto& w : r["waits"]) waits.push_back(w.get<double>());
  }
  std::sort(waits.begin(), waits.end());
  state.counters["render_ms"] = render / static_cast<double>(state.iterations());
  state.counters["click_median_ms"] = waits.empty() ? 0 : waits[waits.size() / 2];
  state.counters["click_worst_ms"] = waits.empty() ? 0 : waits.back();
}
BENCHMARK(BM_ReviewPanelDrawsALargeDiff)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolva_e2e
