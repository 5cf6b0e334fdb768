// What an idle cockpit costs: 20 sessions, one of them selected with its terminal (focused) and
// its review panel open, and then nothing happening (no output, no file change, no run, no key)
// for 30 s after 15 s of quiet. The CPU time of the application and of its web process, as a
// share of one core. Beside it, in the same run, the floor: the same window once its page is
// emptied, every timer and animation of the page stopped, so only what the platform itself spends
// on a window that shows a still page is left.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/src/error.hpp"
#include "tolva-desktop/e2e/cockpit_world.hpp"
#include "tolva-desktop/e2e/proc_cpu.hpp"

namespace tolva_e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Long enough for everything the last click started to end: the terminal's cursor, for one,
// blinks for ten seconds after the last key.
constexpr auto kSettle = 15s;
constexpr auto kSpan = 30s;

// The application's own time and that of every process under it (the web process and WebKit's
// other helpers), each over the span.
struct Shares {
  double app = 0;
  double web = 0;
};

Shares idle_shares(World& world) {
  const int app = world.app_process();
  if (app == 0) throw base::Error("the application is not running");
  const std::vector<int> helpers = descendants(app);
  auto helpers_time = [&] { return cpu_seconds(helpers); };
  const double app0 = cpu_seconds(app), web0 = helpers_time();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kSpan);
  const double span =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return Shares{100 * (cpu_seconds(app) - app0) / span, 100 * (helpers_time() - web0) / span};
}

// Empties the page: every timer and frame callback it set, every animation, and its content.
const char* const kStillPage = R"JS(
const last = setTimeout(() => {}, 0);
for (let id = 0; id <= last; id++) { clearTimeout(id); clearInterval(id); }
const frame = requestAnimationFrame(() => {});
for (let id = 0; id <= frame; id++) cancelAnimationFrame(id);
for (const a of document.getAnimations()) a.cancel();
document.body.replaceChildren(document.createTextNode('still'));
)JS";

void IdleCockpitOf20Sessions(benchmark::State& state) {
  if (!can_run()) {
    state.SkipWithError("Xvfb, WebKitWebDriver or xdotool is missing");
    return;
  }
  CockpitWindow b;
  std::vector<std::string> ids;
  try {
    if (!b.open("idle-bench")) throw base::Error("the cockpit never showed");
    for (int i = 0; i < 19; ++i) {
      json made = b.page->invoke("create_session", {{"title", fmt::format("Session {:02}", i)}});
      ids.push_back(made["session"]["session_id"]);
    }
    // The one shown has work, so its review panel opens beside its terminal.
    ids.push_back(b.page->session_with_work("Worked session"));
    if (!b.page->reload()) throw base::Error("the sidebar shows no session");
    b.page->click(fmt::format("[data-testid=sidebar] .row[data-session=\"{}\"]", ids.back()));
    if (!eventually([&] { return b.page->find("[data-testid=terminal] .xterm-rows").has_value(); },
                    15s)) {
      throw base::Error("the terminal never showed");
    }
    // The window has the keyboard and the terminal the focus, as when the user last typed there.
    b.world.harness.xdotool({"windowfocus", "--sync", b.world.harness.window_id()});
    // A key typed and taken back: the page is then the one the keyboard is in.
    auto focused = [&] { return b.page->find("[data-testid=terminal] .xterm.focus").has_value(); };
    for (int attempt = 0; attempt < 5 && !focused(); ++attempt) {
      b.page->js(
          "document.querySelector('[data-testid=terminal] .xterm-helper-textarea')?.focus();");
      b.page->press({" "});
      b.page->press({"\uE003"});
      eventually(focused, 3s);
    }
    if (!focused()) throw base::Error("the terminal never took the focus");
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }

  Shares idle, still;
  for (auto _ : state) {
    std::this_thread::sleep_for(kSettle);
    b.page->screenshot("bench-idle");
    idle = idle_shares(b.world.harness);
    b.page->js(kStillPage);
    std::this_thread::sleep_for(5s);
    still = idle_shares(b.world.harness);
    state.SetIterationTime(kSpan.count());
  }

  for (const auto& id : ids) {
    try {
      b.page->invoke("pty_end", {{"sessionId", id}});
    } catch (const base::Error&) {
      // The page was emptied: its host is gone with it; the world's tmux server ends with it.
    }
  }
  b.page.reset();
  if (!b.world.harness.close_window(b.session)) std::printf("the window did not close\n");

  // Percent of one core.
  state.counters["idle_pct"] = idle.app + idle.web;
  state.counters["idle_app_pct"] = idle.app;
  state.counters["idle_web_pct"] = idle.web;
  state.counters["floor_pct"] = still.app + still.web;
  state.counters["floor_app_pct"] = still.app;
  state.counters["floor_web_pct"] = still.web;
}

BENCHMARK(IdleCockpitOf20Sessions)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tolva_e2e
