// Creating a session in the real window among 1, 20 and 100 stored sessions with worktrees: from
// the goal dialog's Start to the agent CLI running in the new worktree. Wall time and the CPU
// time of everything that takes part: the application with the children it reaped (git above
// all), the processes under it (the web process), and the tmux server the terminal runs in. The
// CPU per creation should not grow with the fleet. Beside it, in the same run, the floor: the
// `git worktree add` a new session stands on, and the agent CLI started in it by a shell.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/process.hpp"
#include "base/testing/git_repo.hpp"
#include "tembrik/testing/fake_cli.hpp"
#include "tolva-desktop/e2e/bench_stats.hpp"
#include "tolva-desktop/e2e/cockpit_world.hpp"
#include "tolva-desktop/e2e/proc_cpu.hpp"

namespace tolva_e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The tmux servers of the world: those whose HOME is its home.
std::vector<int> tmux_servers(const fs::path& home) {
  std::vector<int> out;
  const std::string wanted = "HOME=" + home.string();
  for (const base::ProcessInfo& process : base::list_processes()) {
    std::ifstream comm("/proc/" + std::to_string(process.pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("tmux", 0) != 0) continue;
    std::ifstream environ("/proc/" + std::to_string(process.pid) + "/environ");
    std::string entry;
    while (std::getline(environ, entry, '\0')) {
      if (entry == wanted) {
        out.push_back(process.pid);
        break;
      }
    }
  }
  return out;
}

struct Cost {
  double wall = 0;
  double cpu = 0;
};

// Everything that takes part in a creation, in CPU seconds so far.
double world_cpu(World& world) {
  const int app = world.app_process();
  double sum = cpu_seconds(app, true) + cpu_seconds(descendants(app));
  for (int pid : tmux_servers(world.home)) sum += cpu_seconds(pid, true);
  return sum;
}

// The agent CLI of the world, which notes the folder it starts in before it runs.
void note_agent_starts(const fs::path& home) {
  const fs::path link = home / "bin" / "claude";
  fs::remove(link);
  base::testing::write_file(link, "#!/bin/sh\npwd >> " + (home / "agent-starts").string() +
                                      "\nexec " + tembrik::testing::fake_claude_path().string() +
                                      " \"$@\"\n");
  fs::permissions(link, fs::perms::owner_all);
}

size_t agent_starts(const fs::path& home) {
  std::ifstream in(home / "agent-starts");
  size_t n = 0;
  for (std::string line; std::getline(in, line);)
    n += line.find("/.tolva/worktrees/") != std::string::npos;
  return n;
}

// Start in the goal dialog, then the agent running in the new session's worktree.
Cost create_one(CockpitWindow& b, int n) {
  const fs::path& home = b.world.harness.home;
  const size_t before = agent_starts(home);
  b.page->click("[data-testid=new-session]");
  b.page->type_into("[data-testid=goal-dialog] textarea", fmt::format("Bench goal {}", n));
  const double cpu0 = world_cpu(b.world.harness);
  const auto t0 = std::chrono::steady_clock::now();
  b.page->press({kControl, kEnter});
  while (agent_starts(home) == before) {
    if (std::chrono::steady_clock::now() - t0 > 30s) throw base::Error("the agent never started");
    std::this_thread::sleep_for(5ms);
  }
  Cost cost;
  cost.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // What the creation set going settles (the panels' loads, the terminal's first frames).
  std::this_thread::sleep_for(1500ms);
  cost.cpu = world_cpu(b.world.harness) - cpu0;
  return cost;
}

// Sessions with a worktree and a change each, written through the commands.
void grow_fleet(CockpitWindow& b, int to, int& have) {
  for (; have < to; ++have) {
    json made = b.page->invoke("create_session", {{"title", fmt::format("Stored {:03}", have)}});
    std::string id = made["session"]["session_id"];
    fs::path folder =
        b.page->invoke("ensure_session_workdir", {{"sessionId", id}}).get<std::string>();
    base::testing::write_file(folder / "notes.txt", fmt::format("changed in {}\n", have));
  }
}

// The floor: the worktree git makes, and the agent CLI started in it by a shell, as children of
// this process (their CPU read from the reaped children's usage).
Cost floor_once(const fs::path& repo, const fs::path& home, int n) {
  rusage before{}, after{};
  ::getrusage(RUSAGE_CHILDREN, &before);
  const auto t0 = std::chrono::steady_clock::now();
  const fs::path tree = home / "floor" / std::to_string(n);
  base::testing::git(repo,
                     {"worktree", "add", "-q", "-b", fmt::format("floor-{}", n), tree.string()});
  base::ProcessSpec shell;
  shell.argv = {"sh", "-c",          "cd \"$1\" && exec \"$2\" --version >/dev/null",
                "sh", tree.string(), (home / "bin" / "claude").string()};
  base::run(shell, base::RunLimits{.timeout = std::chrono::milliseconds(10000)});
  Cost cost;
  cost.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::getrusage(RUSAGE_CHILDREN, &after);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  cost.cpu = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) -
             seconds(before.ru_stime);
  return cost;
}

void CreateSessionAmong(benchmark::State& state) {
  if (!can_run()) {
    state.SkipWithError("Xvfb, WebKitWebDriver or xdotool is missing");
    return;
  }
  // One window for the three fleet sizes, which grow in turn; it closes when the program ends.
  static std::unique_ptr<CockpitWindow> window;
  static int have = 0;
  static int made = 0;
  const int stored = static_cast<int>(state.range(0));
  CockpitWindow* b = window.get();
  try {
    if (!b) {
      window = std::make_unique<CockpitWindow>();
      b = window.get();
      if (!b->open("create-bench")) throw base::Error("the cockpit never showed");
      note_agent_starts(b->world.harness.home);
    }
    grow_fleet(*b, stored - made, have);
    if (!b->page->reload()) throw base::Error("the sidebar shows no session");
    // The first frames of the reloaded window settle first.
    std::this_thread::sleep_for(2s);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }

  std::vector<double> walls, cpus, floor_walls, floor_cpus;
  for (auto _ : state) {
    try {
      Cost cost = create_one(*b, made++);
      walls.push_back(cost.wall);
      cpus.push_back(cost.cpu);
      Cost floor = floor_once(b->world.repo, b->world.harness.home, made);
      floor_walls.push_back(floor.wall);
      floor_cpus.push_back(floor.cpu);
      state.SetIterationTime(cost.wall);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
  b->page->screenshot(fmt::format("bench-create-among-{}", stored));
  state.counters["sessions"] = have + made;
  state.counters["wall_s"] = median(walls);
  state.counters["cpu_s"] = median(cpus);
  state.counters["cpu_max_s"] = walls.empty() ? 0 : *std::max_element(cpus.begin(), cpus.end());
  state.counters["floor_wall_s"] = median(floor_walls);
  state.counters["floor_cpu_s"] = median(floor_cpus);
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
