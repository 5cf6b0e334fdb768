// The session's panels in the real window, timed inside the page:
// - the review panel over a diff of 20,000 added lines in one file, scrolled three pages a frame
//   from the top to its last line: how long until the first rows show and until the last does, the
//   most rows drawn at once, and how long a click waits meanwhile (from when it was due to the end
//   of the frame that shows its effect);
// - 100 MB of output through a terminal without tmux: the rate at which it reaches the page's
//   listener and the terminal's screen against the rate `script -qc 'cat FILE' /dev/null`
//   reaches through a bare pseudo-terminal, how long a cheap command takes while the output
//   pours in, and how much the application grows meanwhile.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/process.hpp"
#include "base/testing/bench_spread.hpp"
#include "base/testing/git_repo.hpp"
#include "tolva-desktop/e2e/cockpit_world.hpp"
#include "tolva-desktop/e2e/proc_cpu.hpp"

namespace tolva_e2e {
namespace {

using base::testing::median;
using base::testing::worst;
using nlohmann::json;

constexpr int kLines = 20000;

// Closes and opens the side panel, so the review panel loads and draws the diff anew, and scrolls
// it three pages every frame until its last line is drawn; every 30 ms it clicks the file index
// toggle and waits until the frame that shows it is drawn: a message posted from that frame's
// animation callback is handled once its rendering is done.
const char* const kOpenAndClick = R"JS(
const [last] = arguments;
window.__panelsBench = null;
const toggle = () => document.querySelector('[data-testid=panel-toggle]');
const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
const rendered = () => new Promise((r) => {
  const channel = new MessageChannel();
  channel.port1.onmessage = () => r();
  channel.port2.postMessage(0);
});
const panel = () => document.querySelector('[data-testid=review-panel]');
const rows = () => panel()?.querySelectorAll('.row').length ?? 0;
const lastDrawn = () => !!panel()?.querySelector(`.row[data-new="${last}"]`);
(async () => {
  if (toggle().getAttribute('aria-pressed') === 'true') toggle().click();
  await frame();
  await new Promise((r) => setTimeout(r, 100));
  const t0 = performance.now();
  toggle().click();
  let first = null, most = 0, scrolling = true;
  (async () => {
    while (scrolling) {
      const files = panel()?.querySelector('.files');
      const n = rows();
      most = Math.max(most, n);
      if (files && n > 0) {
        if (first === null) first = performance.now() - t0;
        files.scrollTop += 3 * files.clientHeight;
      }
      await frame();
    }
  })();
  const click = async () => {
    const due = performance.now() + 30;
    await new Promise((r) => setTimeout(r, 30));
    const button = panel()?.querySelector('.toolbar button[aria-expanded]');
    if (!button) return null;
    const before = button.getAttribute('aria-expanded');
    button.click();
    while (button.getAttribute('aria-expanded') === before) await frame();
    await rendered();
    return performance.now() - due;
  };
  const waits = [];
  while (!lastDrawn() && performance.now() - t0 < 120000) {
    const w = await click();
    if (w !== null) waits.push(w);
  }
  scrolling = false;
  const render = performance.now() - t0;
  // The same clicks with nothing else going on: what a click costs on this machine anyway.
  const idle = [];
  for (let i = 0; i < 10; i++) {
    const w = await click();
    if (w !== null) idle.push(w);
  }
  window.__panelsBench = { first, render, drawn: lastDrawn(), most, waits, idle };
})();
)JS";

// Types `command` into the session's terminal and counts what reaches the page's listener until
// `marker` comes by, and times when the terminal's screen shows it (the emulator has parsed all
// before it); meanwhile `home_dir` is asked every 50 ms.
const char* const kFlood = R"JS(
const [id, command, marker] = arguments;
window.__panelsBench = null;
const { invoke, listen } = window.__TOLVA__;
let chars = 0, events = 0, tail = '', heard = null, shown = null;
// Answers asked while output still arrived, and while the terminal caught up after.
const waits = [], idle = [], late = [], behind = [];
let t0 = null;
const stop = listen('pty:data', ({ payload }) => {
  if (t0 === null || heard !== null || payload?.session_id !== id) return;
  chars += payload.data.length;
  events += 1;
  if ((tail + payload.data).includes(marker)) heard = performance.now() - t0;
  tail = payload.data.slice(-marker.length);
});
const screen = () => document.querySelector('[data-testid=terminal] .xterm-rows')?.textContent ?? '';
(async () => {
  while (shown === null) {
    if (t0 !== null && screen().includes(marker)) shown = performance.now() - t0;
    await new Promise((r) => requestAnimationFrame(() => r()));
  }
})();
(async () => {
  // The same command before the flood: what it costs on this machine anyway.
  for (let i = 0; i < 10; i++) {
    const asked = performance.now();
    await invoke('home_dir');
    idle.push(performance.now() - asked);
    await new Promise((r) => setTimeout(r, 50));
  }
  t0 = performance.now();
  invoke('pty_write', { sessionId: id, data: command + '\r' });
  while ((heard === null || shown === null) && performance.now() - t0 < 240000) {
    const asked = performance.now();
    const arriving = heard === null;
    await invoke('home_dir');
    const w = performance.now() - asked;
    waits.push(w);
    (arriving ? late : behind).push(w);
    await new Promise((r) => setTimeout(r, 50));
  }
  stop();
  window.__panelsBench = { finished: heard !== null && shown !== null, heard, shown, chars, events, waits, idle, late, behind };
})();
)JS";

constexpr size_t kFloodBytes = 100u << 20;

// Starts `script` in the page, which leaves its result in window.__panelsBench, and waits for it
// (a script that ran for a minute would outlast the driver's answer).
json run_in_page(CockpitPage& page, const char* script, const json& args) {
  page.js(script, args);
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    json r = page.js("return window.__panelsBench;");
    if (r.is_object()) return r;
  }
  throw base::Error("the page's run never ended");
}

struct Bench : CockpitWindow {
  std::string session_id;
  std::filesystem::path flood;  // kFloodBytes of 100-character lines
};

// The application's resident memory in MB, summed over its processes.
double app_rss_mb(const CockpitWorld& world) {
  double kb = 0;
  for (int pid : world.harness.app_processes()) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("VmRSS:")) kb += std::stod(line.substr(6));
    }
  }
  return kb / 1024;
}

// The login shell finds every program of PATH but tmux, so terminals are plain login shells.
void hide_tmux(CockpitWorld& world) {
  const std::filesystem::path tools = world.harness.home / "tools";
  std::filesystem::create_directories(tools);
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  for (size_t pos = 0; pos <= dirs.size();) {
    size_t end = std::min(dirs.find(':', pos), dirs.size());
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dirs.substr(pos, end - pos), ec)) {
      std::string name = entry.path().filename().string();
      if (name == "tmux" || std::filesystem::exists(tools / name)) continue;
      std::filesystem::create_symlink(entry.path(), tools / name, ec);
    }
    pos = end + 1;
  }
  base::testing::write_file(world.harness.home / ".profile",
                            "PATH=\"$HOME/bin:$HOME/tools\"\nexport PATH\n");
}

// The window, its driver and X server close when the benchmarks end.
Bench* setup() {
  static std::unique_ptr<Bench> bench = [] {
    auto b = std::make_unique<Bench>();
    if (!b->open("panels-bench", hide_tmux)) throw base::Error("the cockpit never showed");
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
    b->session_id = id;
    b->flood = b->world.harness.home / "flood.txt";
    std::string line(99, 'x');
    line += '\n';
    std::ofstream out(b->flood, std::ios::binary);
    for (size_t n = 0; n < kFloodBytes / line.size(); ++n) out << line;
    return b;
  }();
  return bench.get();
}

// The shared window, or null with the benchmark marked skipped when it could not be made.
Bench* setup_or_skip(benchmark::State& state) {
  try {
    return setup();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return nullptr;
  }
}

void BM_ReviewPanelDrawsALargeDiff(benchmark::State& state) {
  Bench* b = setup_or_skip(state);
  if (!b) return;
  std::vector<double> waits, idle;
  double first = 0, render = 0, most = 0;
  for (auto _ : state) {
    json r;
    try {
      r = run_in_page(*b->page, kOpenAndClick, json::array({kLines}));
    } catch (const base::Error& e) {
      state.SkipWithError(e.what());
      return;
    }
    if (r.value("drawn", false) != true) {
      state.SkipWithError("the diff's last line was never drawn");
      return;
    }
    first += r["first"].get<double>();
    render += r["render"].get<double>();
    most = std::max(most, r["most"].get<double>());
    for (const auto& w : r["waits"]) waits.push_back(w.get<double>());
    for (const auto& w : r["idle"]) idle.push_back(w.get<double>());
  }
  state.counters["idle_click_median_ms"] = median(idle);
  const double n = static_cast<double>(state.iterations());
  state.counters["first_rows_ms"] = first / n;
  state.counters["last_row_ms"] = render / n;
  state.counters["rows_drawn_most"] = most;
  state.counters["click_median_ms"] = median(waits);
  state.counters["click_worst_ms"] = worst(waits);
}
BENCHMARK(BM_ReviewPanelDrawsALargeDiff)->Iterations(3)->Unit(benchmark::kMillisecond);

// MB/s at which `script -qc 'cat FILE' /dev/null` puts the file through a pseudo-terminal.
double bare_pty_mb_s(const std::filesystem::path& file) {
  auto start = std::chrono::steady_clock::now();
  script_cat(file);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(std::filesystem::file_size(file)) / (1 << 20) / s;
}

void BM_TerminalFloodOf100MB(benchmark::State& state) {
  Bench* b = setup_or_skip(state);
  if (!b) return;
  if (!eventually(
          [&] {
            return b->page->invoke("pty_alive", {{"sessionId", b->session_id}}) == true;
          },
          std::chrono::seconds(20))) {
    state.SkipWithError("the session's terminal never opened");
    return;
  }
  std::vector<double> waits, idle;
  double worst_arriving = 0, worst_behind = 0;
  double page_rate = 0, screen_rate = 0, bare_rate = 0, events = 0, growth = 0;
  int run = 0;
  for (auto _ : state) {
    // A marker of its own each run, as the last run's may still be on the screen; the quotes
    // keep the typed command from showing it.
    const std::string marker = fmt::format("__FLOOD_END_{}__", ++run);
    const std::string command =
        fmt::format("cat {}; echo __FLOOD_''END_{}__", b->flood.string(), run);
    bare_rate += bare_pty_mb_s(b->flood);
    double before = app_rss_mb(b->world);
    json r;
    try {
      r = run_in_page(*b->page, kFlood, json::array({b->session_id, command, marker}));
    } catch (const base::Error& e) {
      state.SkipWithError(e.what());
      return;
    }
    growth = std::max(growth, app_rss_mb(b->world) - before);
    if (!r.value("finished", false)) {
      state.SkipWithError("the output never came through whole");
      return;
    }
    const double mb = static_cast<double>(kFloodBytes) / (1 << 20);
    page_rate += mb / (r["heard"].get<double>() / 1000);
    screen_rate += mb / (r["shown"].get<double>() / 1000);
    events += r["events"].get<double>();
    for (const auto& w : r["waits"]) waits.push_back(w.get<double>());
    for (const auto& w : r["idle"]) idle.push_back(w.get<double>());
    for (const auto& w : r["late"]) worst_arriving = std::max(worst_arriving, w.get<double>());
    for (const auto& w : r["behind"]) worst_behind = std::max(worst_behind, w.get<double>());
  }
  state.counters["cmd_worst_arriving_ms"] = worst_arriving;
  state.counters["cmd_worst_catching_up_ms"] = worst_behind;
  state.counters["idle_cmd_median_ms"] = median(idle);
  const double n = static_cast<double>(state.iterations());
  state.counters["page_MB_s"] = page_rate / n;
  state.counters["bare_pty_MB_s"] = bare_rate / n;
  state.counters["rate_vs_bare"] = page_rate / bare_rate;
  state.counters["screen_MB_s"] = screen_rate / n;
  state.counters["screen_vs_bare"] = screen_rate / bare_rate;
  state.counters["events"] = events / n;
  state.counters["cmd_median_ms"] = median(waits);
  state.counters["cmd_worst_ms"] = worst(waits);
  state.counters["app_growth_MB"] = growth;
}
BENCHMARK(BM_TerminalFloodOf100MB)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolva_e2e
