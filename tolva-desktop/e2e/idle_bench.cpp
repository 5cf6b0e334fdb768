// What an idle cockpit costs: 20 sessions, each with its terminal attached (the agent CLI in a
// tmux pane on the world's own tmux server), the last one selected with its terminal focused and
// its review panel open, and then nothing happening (no output, no file change, no run, no key)
// for three spans of 30 s after 15 s of quiet. Counted as a share of one core: the application
// with the children it reaped, every process under it (the web process, WebKit's other helpers,
// the tmux clients) and the tmux server with what runs in its panes. The target is 1 %. Beside it,
// in the same run, the floor: the same window once its page is emptied, every timer and animation
// of the page stopped, its terminals still attached, so only what the platform and tmux spend on
// a window that shows a still page is left.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/lines.hpp"
#include "base/testing/bench_spread.hpp"
#include "tolva-desktop/e2e/cockpit_world.hpp"
#include "tolva-desktop/e2e/proc_cpu.hpp"

namespace tolva_e2e {
namespace {

using base::testing::best;
using base::testing::median;
using base::testing::worst;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kSessions = 20;
// Long enough for everything the last click started to end: the terminal's cursor, for one,
// blinks for ten seconds after the last key.
constexpr auto kSettle = 15s;
constexpr auto kSpan = 30s;
constexpr int kSpans = 3;
constexpr double kTargetPct = 1.0;

// CPU seconds so far, or, over a span, percent of one core: the application itself with what it
// reaped, the processes under it, and the tmux server with its panes.
struct Parts {
  double app = 0;
  double under = 0;
  double tmux = 0;
  double total() const { return app + under + tmux; }
};

Parts cpu_now(World& world) {
  const int app = world.app_process();
  if (app == 0) throw base::Error("the application is not running");
  Parts p;
  p.app = cpu_seconds(app, true);
  for (int pid : descendants(app)) p.under += cpu_seconds(pid, true);
  for (int server : tmux_servers(world.home)) p.tmux += tree_cpu_seconds(server);
  return p;
}

Parts idle_span(World& world) {
  const Parts before = cpu_now(world);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kSpan);
  const Parts after = cpu_now(world);
  const double span =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto pct = [&](double a, double b) { return 100 * (b - a) / span; };
  return Parts{pct(before.app, after.app), pct(before.under, after.under),
               pct(before.tmux, after.tmux)};
}

// The spans' figures: the total's median and spread, the parts' medians.
struct Spans {
  std::vector<double> total, app, under, tmux;
  void add(const Parts& p) {
    total.push_back(p.total());
    app.push_back(p.app);
    under.push_back(p.under);
    tmux.push_back(p.tmux);
  }
  void report(benchmark::State& state, const std::string& name) const {
    state.counters[name + "_pct"] = median(total);
    state.counters[name + "_min_pct"] = best(total);
    state.counters[name + "_max_pct"] = worst(total);
    state.counters[name + "_app_pct"] = median(app);
    state.counters[name + "_under_pct"] = median(under);
    state.counters[name + "_tmux_pct"] = median(tmux);
  }
};

// The clients attached to the world's tmux server.
size_t tmux_clients(World& world) {
  base::Output out =
      base::run({.argv = {"tmux", "list-clients", "-F", "#{client_name}"}, .env = world.env()});
  return out.status.success() ? base::split_lines(out.out).size() : 0;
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

void IdleCockpitOf20Terminals(benchmark::State& state) {
  if (!can_run()) {
    state.SkipWithError("Xvfb, WebKitWebDriver or xdotool is missing");
    return;
  }
  if (!on_path("tmux")) {
    state.SkipWithError("tmux is missing");
    return;
  }
  CockpitWindow b;
  std::vector<std::string> ids;
  size_t clients = 0;
  try {
    if (!b.open("idle-bench")) throw base::Error("the cockpit never showed");
    for (int i = 0; i + 1 < kSessions; ++i) {
      json made = b.page->invoke("create_session", {{"title", fmt::format("Session {:02}", i)}});
      ids.push_back(made["session"]["session_id"]);
    }
    // The one shown last has work, so its review panel opens beside its terminal.
    ids.push_back(b.page->session_with_work("Worked session"));
    if (!b.page->reload()) throw base::Error("the sidebar shows no session");
    // Each shown once: its pane opens the agent in tmux, and the terminal stays attached when
    // another session is shown.
    for (const auto& id : ids) {
      // The sidebar scrolls: the row is brought into view first, as a user would.
      const std::string row = fmt::format("[data-testid=sidebar] .row[data-session=\"{}\"]", id);
      b.page->js("document.querySelector(arguments[0])?.scrollIntoView({block: 'center'});",
                 json::array({row}));
      b.page->click(row);
      if (!eventually(
              [&] {
                return b.page->invoke("pty_alive", {{"sessionId", id}}) == true;
              },
              30s)) {
        throw base::Error("a session's terminal never opened");
      }
    }
    if (!eventually([&] { return b.page->find("[data-testid=terminal] .xterm-rows").has_value(); },
                    15s)) {
      throw base::Error("the terminal never showed");
    }
    if (!b.page->find("[data-testid=review-panel]")) throw base::Error("no review panel shows");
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
    clients = tmux_clients(b.world.harness);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }

  Spans idle, still;
  for (auto _ : state) {
    std::this_thread::sleep_for(kSettle);
    b.page->screenshot("bench-idle");
    for (int i = 0; i < kSpans; ++i) idle.add(idle_span(b.world.harness));
    b.page->js(kStillPage);
    std::this_thread::sleep_for(5s);
    for (int i = 0; i < kSpans; ++i) still.add(idle_span(b.world.harness));
    state.SetIterationTime(static_cast<double>(2 * kSpans * kSpan.count()));
  }

  for (const auto& id : ids) {
    try {
      b.page->invoke("pty_end", {{"sessionId", id}});
    } catch (const base::Error&) {
      // The page was emptied: its host is gone with it; the world's tmux server ends with it.
    }
  }
  b.page.reset();
  if (!b.world.harness.close_window(b.session)) {
    // What kept it: the window itself, or which of the application's processes.
    std::string left = b.world.harness.window_id().empty() ? "" : " (its window is still shown)";
    for (int pid : b.world.harness.app_processes()) {
      std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
      std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
      std::replace(args.begin(), args.end(), '\0', ' ');
      left += fmt::format("; {} still runs: {}", pid, args);
    }
    std::printf("the window did not close%s\n", left.c_str());
  }

  // Percent of one core.
  idle.report(state, "idle");
  still.report(state, "floor");
  state.counters["target_pct"] = kTargetPct;
  state.counters["tmux_clients"] = static_cast<double>(clients);
  std::printf(
      "idle cockpit, %d terminals attached (%zu tmux clients), review panel open: %.2f %% of a "
      "core (median of %d spans of %llds, %.2f-%.2f; application %.2f, under it %.2f, tmux %.2f); "
      "target <= %.0f %%; floor (still page, terminals attached) %.2f %% (%.2f-%.2f)\n",
      kSessions, clients, median(idle.total), kSpans, static_cast<long long>(kSpan.count()),
      best(idle.total), worst(idle.total), median(idle.app), median(idle.under), median(idle.tmux),
      kTargetPct, median(still.total), best(still.total), worst(still.total));
}

BENCHMARK(IdleCockpitOf20Terminals)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tolva_e2e
