// `fleet_state` through the real command table over 10 and 100 sessions with worktrees, beside
// the git commands that give a row's figures, run by hand 8 at once in the same repetition: the
// branch, the merge base, the new files marked in a copy of the index and the line counts. Each
// session has an agent's transcript and hook event, so the live index reads them and lists the
// processes, as on entering a view after the index's 1.5 s. The figures are CPU time of this
// process and of every process it waited for (git, ps), the process's own share beside it, and
// wall time; the command should cost no more than its floor.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/src/error.hpp"
#include "base/testing/bench_cost.hpp"
#include "base/testing/bench_spread.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/temp_home.hpp"
#include "tolva-core/src/cockpit/live_index.hpp"
#include "tolva-core/src/cockpit/transcript.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-core/src/worktree/git.hpp"
#include "tolva-core/src/worktree/manager.hpp"
#include "tolva-desktop/src/commands/testing/command_harness.hpp"

namespace {

namespace fs = std::filesystem;
using base::testing::git;
using nlohmann::json;
using tolva_core::worktree::run_git;

// A private HOME with one repository and `sessions` sessions, each with a worktree holding a
// small change, and the real command table behind a dispatcher.
struct World {
  base::testing::TempHome home;
  fs::path repo;
  std::vector<fs::path> worktrees;
  std::optional<tolva_desktop::commands::testing::CommandHarness> commands;

  explicit World(int sessions) {
    repo = base::testing::make_git_repo(home.path() / "src" / "app");
    for (int i = 0; i < 40; ++i) {
      base::testing::write_file(repo / fmt::format("f{}.txt", i), std::string(2000, 'a') + "\n");
    }
    git(repo, {"add", "."});
    git(repo, {"commit", "-qm", "files"});
    tolva_core::session::SessionManager store;
    std::string hook_log;
    for (int i = 0; i < sessions; ++i) {
      std::string id = store.create_session(fmt::format("session {}", i)).id;
      store.set_project_root(id, repo);
      fs::path tree = tolva_core::worktree::WorktreeManager(repo).ensure(id);
      std::ofstream(tree / fmt::format("f{}.txt", i % 40), std::ios::app) << "more\nlines\n";
      git(tree, {"status", "--porcelain"});  // the worktree's index knows the files' times
      // What an agent working there leaves: its transcript (80 KiB, its usage last) and the
      // hook event of its last prompt, with its process, so the live index reads them both and
      // lists the processes.
      const std::string cwd = tree.string();
      const std::string sid = fmt::format("{:08}-0000-4000-8000-000000000000", i);
      std::string transcript = fmt::format("{{\"type\":\"user\",\"cwd\":\"{}\"}}\n", cwd);
      while (transcript.size() < 80 * 1024) transcript += std::string(99, 'x') + "\n";
      transcript += fmt::format(
          "{{\"cwd\":\"{}\",\"message\":{{\"model\":\"claude-opus-4-5\",\"usage\":{{"
          "\"input_tokens\":100}}}}}}\n",
          cwd);
      base::testing::write_file(home.path() / ".claude" / "projects" /
                                    tolva_core::cockpit::transcript::encode(cwd) / (sid + ".jsonl"),
                                transcript);
      hook_log += fmt::format("{{\"t\":{},\"ev\":\"prompt\",\"sid\":\"{}\",\"pid\":{}}}\n",
                              1700000000 + i, sid, 100000 + i);
      worktrees.push_back(tree);
    }
    base::testing::write_file(home.path() / ".tolva" / "cockpit" / "events.jsonl", hook_log);
    commands.emplace();
  }
  ~World() { commands->state.stop_runs(); }

  // One world at a time: HOME is the process's.
  static World& with(int sessions) {
    static std::unique_ptr<World> world;
    static int made = -1;
    if (made != sessions) {
      world.reset();
      world = std::make_unique<World>(sessions);
      made = sessions;
    }
    return *world;
  }

  // fleet_state as the page invokes it on entering a view, its live index older than the
  // cache keeps one; its answer's text.
  std::string fleet_state() {
    commands->state.live_cache = std::make_shared<tolva_core::cockpit::LiveCache>();
    return commands->result("fleet_state");
  }
};

// What a row's figures take by hand: its branch, then the merge base with main, the files git
// does not track yet marked in a copy of the index, and the line counts against the base.
void row_by_hand(const fs::path& tree) {
  run_git(tree, {"rev-parse", "--abbrev-ref", "HEAD"});
  benchmark::DoNotOptimize(base::testing::worktree_diff_by_hand(tree, "main", {"--numstat"}));
}

void git_floor(const World& w) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&] {
      for (size_t at = next++; at < w.worktrees.size(); at = next++) row_by_hand(w.worktrees[at]);
    });
  }
  for (auto& t : workers) t.join();
}

using base::testing::Cost;
using base::testing::measure;
using base::testing::Spread;

// The command and its floor turn about, so that a busy machine slows both alike.
void BM_FleetStateBesideGit(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  Spread wall, cpu, own, git_wall, git_cpu, git_own;
  try {
    World& w = World::with(rows);
    for (auto _ : state) {
      std::string answer;
      Cost t = measure([&] { answer = w.fleet_state(); });
      json fleet = json::parse(answer);
      if (fleet["total"] != rows || fleet["rows"][0]["added"] == 0 ||
          fleet["rows"][0]["live_state"].is_null()) {
        throw base::Error("rows incomplete: " + answer.substr(0, 200));
      }
      Cost f = measure([&] { git_floor(w); });
      wall.v.push_back(t.wall);
      cpu.v.push_back(t.cpu);
      own.v.push_back(t.own);
      git_wall.v.push_back(f.wall);
      git_cpu.v.push_back(f.cpu);
      git_own.v.push_back(f.own);
      state.SetIterationTime(t.cpu / 1e3);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  cpu.put(state, "cpu_ms");
  own.put(state, "own_cpu_ms");
  git_cpu.put(state, "git_cpu_ms");
  git_own.put(state, "git_own_cpu_ms");
  wall.put(state, "wall_ms");
  git_wall.put(state, "git_wall_ms");
  state.counters["cpu_per_git"] = cpu.median() / git_cpu.median();
  state.counters["wall_per_git"] = wall.median() / git_wall.median();
}
BENCHMARK(BM_FleetStateBesideGit)
    ->ArgName("rows")
    ->Arg(10)
    ->Arg(100)
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
