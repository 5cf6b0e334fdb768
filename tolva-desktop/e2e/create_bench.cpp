// Creating a session in the real window among 1, 20 and 100 stored sessions with worktrees: from
// the goal dialog's Start to the agent CLI running in the new worktree. Wall time and the CPU
// time of everything that takes part, split as it is spent: the application with the children it
// reaped (git above all), its web process, the other processes under it (the tmux clients), and
// the tmux server with the panes the terminal runs in; each creation's application and web
// process also by thread. The CPU per creation should not grow with the fleet. Each creation in two
// parts: Start to the new worktree on disk, and from there to the agent; and how long the page's
// load of the whole fleet took before. Beside it, in the same run, the floor: the `git worktree
// add` a new session stands on, and a tmux pane starting the same agent CLI in it; and the wait for
// a quiet pane before a pane's first command is typed, timed on a pane whose shell is at rest,
// which every new session's agent waits out on top of its floor.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/process.hpp"
#include "base/testing/bench_spread.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/scoped_env.hpp"
#include "tembrik/testing/fake_cli.hpp"
#include "tolva-desktop/e2e/cockpit_world.hpp"
#include "tolva-desktop/e2e/proc_cpu.hpp"
#include "tolva-desktop/src/pty/tmux.hpp"

namespace tolva_e2e {
namespace {

namespace fs = std::filesystem;
using base::testing::Spread;
using nlohmann::json;
using namespace std::chrono_literals;

// The agent CLI of the world, which notes the folder it starts in before it runs.
void note_agent_starts(const fs::path& home) {
  const fs::path link = home / "bin" / "claude";
  fs::remove(link);
  base::testing::write_file(link, "#!/bin/sh\npwd >> " + (home / "agent-starts").string() +
                                      "\nexec " + tembrik::testing::fake_claude_path().string() +
                                      " \"$@\"\n");
  fs::permissions(link, fs::perms::owner_all);
}

// The worktrees an agent has started in so far.
std::set<std::string> agent_folders(const fs::path& home) {
  std::ifstream in(home / "agent-starts");
  std::set<std::string> folders;
  for (std::string line; std::getline(in, line);) {
    if (line.find("/.tolva/worktrees/") != std::string::npos) folders.insert(line);
  }
  return folders;
}

// The session worktrees made so far, of every repository.
size_t worktree_count(const fs::path& home) {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator repos(home / ".tolva" / "worktrees", ec), end; !ec && repos != end;
       repos.increment(ec)) {
    std::error_code inner;
    for (fs::directory_iterator it(repos->path(), inner); !inner && it != end;
         it.increment(inner)) {
      n += it->is_directory(inner);
    }
  }
  return n;
}

// The worktrees of the stored sessions, whose agents (one the reload selects, say) are not the
// new session's.
std::set<std::string>& stored_folders() {
  static std::set<std::string> folders;
  return folders;
}

// Counts the commands the page asks from now on, by name, and the style sheets it writes (the
// engine restyles the whole page for each); notes how many of each event it has heard so far.
// What the page did meanwhile is read by page_traffic.
const char* const kCountTraffic = R"JS(
if (!window.__createBench) {
  const bench = (window.__createBench = { commands: {}, sheets: 0, asked: new Map(), timeline: [] });
  document.addEventListener('tolva:request', (e) => {
    const { id, message } = JSON.parse(e.detail) ?? {};
    const cmd = message?.cmd;
    if (!cmd) return;
    bench.commands[cmd] = (bench.commands[cmd] ?? 0) + 1;
    bench.asked.set(id, { cmd, at: performance.now() });
  });
  document.addEventListener('tolva:reply', (e) => {
    const id = JSON.parse(e.detail)?.id;
    const asked = bench.asked.get(id);
    if (!asked) return;
    bench.asked.delete(id);
    bench.timeline.push([asked.cmd, asked.at, performance.now()]);
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && e.ctrlKey) bench.pressed = performance.now();
  }, true);
  new MutationObserver((list) => {
    for (const m of list) {
      if (m.target instanceof HTMLStyleElement) bench.sheets += 1;
      for (const node of m.addedNodes) if (node instanceof HTMLStyleElement) bench.sheets += 1;
    }
  }).observe(document, { subtree: true, childList: true, characterData: true });
}
window.__createBench.commands = {};
window.__createBench.sheets = 0;
window.__createBench.timeline = [];
window.__createBench.seen = Object.fromEntries(
  Object.entries(window.__TOLVA__.seen).map(([name, s]) => [name, s.count]));
)JS";

// The commands the page asked, the events it heard and the style sheets it wrote since
// kCountTraffic.
const char* const kReadTraffic = R"JS(
const { commands, seen, sheets, timeline, pressed } = window.__createBench;
const events = {};
for (const [name, s] of Object.entries(window.__TOLVA__.seen)) {
  const n = s.count - (seen[name] ?? 0);
  if (n > 0) events[name] = n;
}
const asked = timeline
  .filter(([, at]) => at >= pressed)
  .map(([cmd, at, done]) => `${cmd} ${Math.round(at - pressed)}+${Math.round(done - at)}`)
  .join(', ');
return { commands, events, sheets, asked };
)JS";

struct Traffic {
  int commands = 0, events = 0, sheets = 0;
  std::string text;   // "name n" each, commands then events, then the sheets written
  std::string asked;  // each command asked after the key: "name start+duration" in ms, in order
};

Traffic page_traffic(CockpitPage& page) {
  const json r = page.js(kReadTraffic);
  Traffic traffic;
  for (const char* kind : {"commands", "events"}) {
    std::string list;
    for (const auto& [name, n] : r[kind].items()) {
      (std::string_view(kind) == "commands" ? traffic.commands : traffic.events) += n.get<int>();
      list += fmt::format("{}{} {}", list.empty() ? "" : ", ", name, n.get<int>());
    }
    traffic.text += fmt::format("{}{}: {}", traffic.text.empty() ? "" : "; ", kind, list);
  }
  traffic.sheets = r["sheets"].get<int>();
  traffic.text += fmt::format("; style sheets written: {}", traffic.sheets);
  traffic.asked = r["asked"].get<std::string>();
  return traffic;
}

struct Cost {
  double wall = 0;
  Cpu before, after;  // of the whole world, at Start and once the creation has settled
  Traffic traffic;    // what the page asked and heard meanwhile
  double part(double Cpu::*of) const { return after.*of - before.*of; }
  double cpu() const {
    return part(&Cpu::app) + part(&Cpu::web) + part(&Cpu::under) + part(&Cpu::tmux);
  }
};

struct Phases {
  double to_worktree = 0;  // Start to the new worktree on disk: the page and the session's record
  double to_agent = 0;     // the worktree to the agent running in it: the terminal and tmux
};

// Start in the goal dialog, then the agent running in the new session's worktree.
Cost create_one(CockpitWindow& b, int n, Phases& phases) {
  const fs::path& home = b.world.harness.home;
  auto is_new = [&](const std::set<std::string>& folders) {
    for (const std::string& folder : folders) {
      if (!stored_folders().contains(folder)) return folder;
    }
    return std::string();
  };
  b.page->click("[data-testid=new-session]");
  b.page->type_into("[data-testid=goal-dialog] textarea", fmt::format("Bench goal {}", n));
  const size_t worktrees = worktree_count(home);
  b.page->js(kCountTraffic);
  Cost cost;
  cost.before = world_cpu(b.world.harness);
  const auto t0 = std::chrono::steady_clock::now();
  b.page->press({kControl, kEnter});
  std::optional<std::chrono::steady_clock::time_point> made;
  std::string folder;
  while ((folder = is_new(agent_folders(home))).empty()) {
    if (!made && worktree_count(home) > worktrees) made = std::chrono::steady_clock::now();
    if (std::chrono::steady_clock::now() - t0 > 30s) throw base::Error("the agent never started");
    std::this_thread::sleep_for(5ms);
  }
  const auto t1 = std::chrono::steady_clock::now();
  stored_folders().insert(folder);
  cost.wall = std::chrono::duration<double>(t1 - t0).count();
  if (!made) made = t1;
  phases.to_worktree = std::chrono::duration<double>(*made - t0).count();
  phases.to_agent = std::chrono::duration<double>(t1 - *made).count();
  // What the creation set going settles (the panels' loads, the terminal's first frames).
  std::this_thread::sleep_for(1500ms);
  cost.after = world_cpu(b.world.harness);
  cost.traffic = page_traffic(*b.page);
  return cost;
}

// Sessions with a worktree and a change each, written through the commands.
void grow_fleet(CockpitWindow& b, int to, int& have) {
  for (; have < to; ++have) {
    json made = b.page->invoke("create_session", {{"title", fmt::format("Stored {:03}", have)}});
    std::string id = made["session"]["session_id"];
    fs::path folder =
        b.page->invoke("ensure_session_workdir", {{"sessionId", id}}).get<std::string>();
    stored_folders().insert(folder.string());
    base::testing::write_file(folder / "notes.txt", fmt::format("changed in {}\n", have));
  }
}

// Waits until no agent has started for two seconds (the one of the session a reload selects).
void settle_agents(const fs::path& home) {
  const auto limit = std::chrono::steady_clock::now() + 15s;
  size_t seen = agent_folders(home).size();
  auto quiet_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < limit &&
         std::chrono::steady_clock::now() - quiet_since < 2s) {
    std::this_thread::sleep_for(50ms);
    const size_t now = agent_folders(home).size();
    if (now != seen) {
      seen = now;
      quiet_since = std::chrono::steady_clock::now();
    }
  }
}

// The floor: the worktree git makes, and a tmux pane starting the agent CLI in it, on a tmux
// server of the floor's own that runs already, as the application's does. Its CPU: git and the
// tmux client, reaped by this process, and the floor's server with the pane.
struct Floor {
  double wall = 0;
  double cpu = 0;
  double quiet = 0;  // the wait for a quiet pane, on a pane at rest
};

class FloorTmux {
 public:
  explicit FloorTmux(const fs::path& home)
      : dir_(home / "floor-tmux"), bin_(tolva_desktop::pty::tmux_bin().value_or("tmux")) {
    fs::create_directories(dir_);
    // The pane at rest the quiet wait is timed on; its shell keeps the server running.
    run({"new-session", "-d", "-s", kResting, "-c", dir_.string()});
  }
  ~FloorTmux() { run({"kill-server"}); }

  // tmux on the floor's server, whose HOME is its own: the world's CPU does not count it.
  void run(std::vector<std::string> args) const {
    args.insert(args.begin(), bin_);
    base::run({.argv = std::move(args),
               .env = {{"TMUX_TMPDIR", dir_.string()}, {"HOME", dir_.string()}, {"TMUX", {}}}},
              base::RunLimits{.timeout = std::chrono::milliseconds(10000)});
  }
  double server_cpu() const {
    double sum = 0;
    for (int server : tmux_servers(dir_)) sum += tree_cpu_seconds(server);
    return sum;
  }
  // How long the application's own wait for a quiet pane takes on the resting pane.
  double quiet_wait() const {
    base::testing::ScopedEnv dir("TMUX_TMPDIR", dir_.string());
    const auto t0 = std::chrono::steady_clock::now();
    tolva_desktop::pty::Tmux(bin_).wait_until_quiet(kResting);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

 private:
  static constexpr const char* kResting = "resting";
  fs::path dir_;
  std::string bin_;
};

Floor floor_once(const FloorTmux& tmux, const fs::path& repo, const fs::path& home, int n) {
  const fs::path tree = home / "floor" / std::to_string(n);
  const std::string name = fmt::format("floor-{}", n);
  auto started = [&] {
    std::ifstream in(home / "agent-starts");
    for (std::string line; std::getline(in, line);) {
      if (line == tree.string()) return true;
    }
    return false;
  };
  rusage before{}, after{};
  ::getrusage(RUSAGE_CHILDREN, &before);
  const double server_before = tmux.server_cpu();
  const auto t0 = std::chrono::steady_clock::now();
  base::testing::git(repo, {"worktree", "add", "-q", "-b", name, tree.string()});
  tmux.run(
      {"new-session", "-d", "-s", name, "-c", tree.string(), (home / "bin" / "claude").string()});
  while (!started()) {
    if (std::chrono::steady_clock::now() - t0 > 10s)
      throw base::Error("the floor's agent never started");
    std::this_thread::sleep_for(1ms);
  }
  Floor cost;
  cost.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::getrusage(RUSAGE_CHILDREN, &after);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  cost.cpu = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) -
             seconds(before.ru_stime) + tmux.server_cpu() - server_before;
  tmux.run({"kill-session", "-t", "=" + name});
  cost.quiet = tmux.quiet_wait();
  return cost;
}

void CreateSessionAmong(benchmark::State& state) {
  if (!can_run()) {
    state.SkipWithError("Xvfb, WebKitWebDriver or xdotool is missing");
    return;
  }
  // One window for the three fleet sizes, which grow in turn; it closes when the program ends.
  static std::unique_ptr<CockpitWindow> window;
  static std::unique_ptr<FloorTmux> floor_tmux;
  static int have = 0;
  static int made = 0;
  const int stored = static_cast<int>(state.range(0));
  CockpitWindow* b = window.get();
  double load_wall = 0;
  try {
    if (!b) {
      window = std::make_unique<CockpitWindow>();
      b = window.get();
      if (!b->open("create-bench")) throw base::Error("the cockpit never showed");
      note_agent_starts(b->world.harness.home);
      floor_tmux = std::make_unique<FloorTmux>(b->world.harness.home);
    }
    grow_fleet(*b, stored - made, have);
    // The whole fleet is read once as the page loads: how long until the sidebar shows it.
    const auto loading = std::chrono::steady_clock::now();
    if (!b->page->reload(60s)) throw base::Error("the sidebar shows no session");
    load_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - loading).count();
    // The first frames of the reloaded window, and the agent of the session it selects, settle
    // first.
    std::this_thread::sleep_for(2s);
    settle_agents(b->world.harness.home);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }

  Spread walls, cpus, app, reaped, web, under, tmux, floor_walls, floor_cpus, quiets, to_worktree,
      to_agent, commands, events, sheets;
  std::vector<std::string> threads;  // each creation's, as threads_spent tells them
  for (auto _ : state) {
    try {
      Phases phases;
      Cost cost = create_one(*b, made++, phases);
      to_worktree.v.push_back(phases.to_worktree);
      to_agent.v.push_back(phases.to_agent);
      walls.v.push_back(cost.wall);
      cpus.v.push_back(cost.cpu());
      app.v.push_back(cost.part(&Cpu::app));
      reaped.v.push_back(cost.part(&Cpu::reaped));
      web.v.push_back(cost.part(&Cpu::web));
      under.v.push_back(cost.part(&Cpu::under));
      tmux.v.push_back(cost.part(&Cpu::tmux));
      commands.v.push_back(cost.traffic.commands);
      events.v.push_back(cost.traffic.events);
      sheets.v.push_back(cost.traffic.sheets);
      // The threads that spent a tenth of a second or more, by name.
      auto spent = [](const std::map<std::string, double>& before,
                      const std::map<std::string, double>& after, double process) {
        const std::string listed = threads_spent(before, after, process, "ended threads");
        return listed.empty() ? std::string("none") : listed;
      };
      threads.push_back(fmt::format(
          "{:.2f} CPU-s; application {:.2f} (its reaped children {:.2f}; threads: {}); web process "
          "{:.2f} (threads: {}); the page's {}; worktree at {:.0f} ms, agent at {:.0f} ms; asked "
          "(ms after the key, start+duration): {}",
          cost.cpu(), app.v.back(), reaped.v.back(),
          spent(cost.before.app_threads, cost.after.app_threads, app.v.back() - reaped.v.back()),
          web.v.back(), spent(cost.before.web_threads, cost.after.web_threads, web.v.back()),
          cost.traffic.text, phases.to_worktree * 1e3, cost.wall * 1e3, cost.traffic.asked));
      Floor floor = floor_once(*floor_tmux, b->world.repo, b->world.harness.home, made);
      floor_walls.v.push_back(floor.wall);
      floor_cpus.v.push_back(floor.cpu);
      quiets.v.push_back(floor.quiet);
      state.SetIterationTime(cost.wall);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
  b->page->screenshot(fmt::format("bench-create-among-{}", stored));
  state.counters["sessions"] = have + made;
  walls.put(state, "wall_s");
  cpus.put(state, "cpu_s");
  app.put(state, "app_cpu_s");
  reaped.put(state, "app_reaped_cpu_s");
  web.put(state, "web_cpu_s");
  under.put(state, "other_under_app_cpu_s");
  tmux.put(state, "tmux_server_cpu_s");
  state.counters["page_commands"] = commands.median();
  state.counters["page_events"] = events.median();
  state.counters["page_sheet_writes"] = sheets.median();
  state.counters["load_s"] = load_wall;
  state.counters["to_worktree_s"] = to_worktree.median();
  state.counters["to_agent_s"] = to_agent.median();
  state.counters["floor_wall_s"] = floor_walls.median();
  state.counters["floor_cpu_s"] = floor_cpus.median();
  state.counters["quiet_wait_s"] = quiets.median();
  state.counters["wall_over_floor"] = walls.median() / floor_walls.median();
  state.counters["wall_less_quiet_over_floor"] =
      (walls.median() - quiets.median()) / floor_walls.median();
  std::printf(
      "creation among %d stored sessions beside its floor (git worktree add and a tmux pane "
      "starting the agent CLI, the same run): wall %.3f s, floor %.3f s (%.3f-%.3f), %.1f x the "
      "floor; of the wall, the wait for a quiet pane before the first command is typed %.3f s "
      "(%.3f-%.3f), and the rest %.1f x the floor; CPU %.2f s, floor %.3f s\n",
      stored, walls.median(), floor_walls.median(), floor_walls.min(), floor_walls.max(),
      walls.median() / floor_walls.median(), quiets.median(), quiets.min(), quiets.max(),
      (walls.median() - quiets.median()) / floor_walls.median(), cpus.median(),
      floor_cpus.median());
  std::printf(
      "creation among %d stored sessions: %.2f CPU-s (median of %zu, %.2f-%.2f; application "
      "with its reaped children %.2f (those %.2f), web process %.2f, the other processes under the "
      "application %.2f, tmux server and panes %.2f), wall %.2f s (%.2f-%.2f)\n",
      stored, cpus.median(), cpus.v.size(), cpus.min(), cpus.max(), app.median(), reaped.median(),
      web.median(), under.median(), tmux.median(), walls.median(), walls.min(), walls.max());
  for (size_t i = 0; i < threads.size(); ++i) {
    std::printf("  creation %zu: %s\n", i + 1, threads[i].c_str());
  }
  if (stored == 100) {
    // Every terminal this run opened ends; the window closes.
    for (const std::string& id : b->page->session_ids()) {
      try {
        b->page->invoke("pty_end", {{"sessionId", id}});
      } catch (const base::Error&) {
      }
    }
    b->page.reset();
    b->world.harness.close_window(b->session);
    floor_tmux.reset();
  }
}

BENCHMARK(CreateSessionAmong)
    ->Arg(1)
    ->Arg(20)
    ->Arg(100)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolva_e2e
