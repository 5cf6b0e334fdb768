// A session's diff and its review as the page asks for them, through the real command table, on a
// worktree with 1,000 changed files (half edits, half new files), beside the git commands they
// stand on, run by hand in the same repetition: `git merge-base`, `git add -A -N` on a copy of
// the index and `git diff <merge base>`. The figures are CPU time of this process and of every
// process it waited for, less the agent CLI's own (the review's reviewer is the fake agent CLI,
// whose CPU is counted apart); wall time beside it. Warm: nothing changed since the last look.
// Cold: every changed file written again with the same bytes just before, so git must read each
// one again. The first call of the process is reported apart. `prepare_review` reviews the branch
// "feature", which changes the same 1,000 files in a commit of its own, beside
// `git diff main...feature`. Wall time is also given without the agent CLI's runs (a review runs
// it twice when it finds something: the review and its self-critique), as CPU time is. Beside a
// review stand, measured in the same repetition, those two runs alone: the agent CLI started
// twice through the review's backend with a one-line prompt, the part of a review that its diff
// does not change.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/files.hpp"
#include "base/src/process.hpp"
#include "base/src/unicode.hpp"
#include "base/testing/bench_cost.hpp"
#include "base/testing/bench_spread.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/temp_home.hpp"
#include "tembrik/testing/fake_cli.hpp"
#include "tolva-core/src/config/project_root.hpp"
#include "tolva-core/src/review/backend.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-core/src/shell/login.hpp"
#include "tolva-core/src/tools/served.hpp"
#include "tolva-core/src/worktree/manager.hpp"
#include "tolva-desktop/src/commands/testing/command_harness.hpp"

namespace {

namespace fs = std::filesystem;
using base::testing::git;
using nlohmann::json;

using base::testing::ManyFiles;

const ManyFiles kFiles(1000);

// A private HOME with a repository of kFiles' files, a session on it whose worktree changes them,
// the fake agent CLI as `claude` on PATH answering every review with two findings, and the real
// command table behind a dispatcher.
struct World {
  base::testing::TempHome home;
  fs::path repo;
  fs::path worktree;
  std::string id;
  fs::path agent_log;
  std::optional<tembrik::testing::FakeCli> fake;
  std::optional<tolva_desktop::commands::testing::CommandHarness> commands;

  World() {
    repo = base::testing::make_git_repo(home.path() / "src" / "app");
    kFiles.commit_with_branch(repo, "feature");
    git(repo, {"gc", "-q"});  // packed, as a cloned repository is
    tolva_core::config::set_project_root_env(repo);
    tolva_core::session::SessionManager store;
    id = store.create_session(std::string("bench")).id;
    store.set_project_root(id, repo);
    worktree = tolva_core::worktree::WorktreeManager(repo).ensure(id);
    rewrite();
    git(worktree, {"status", "--porcelain"});  // the worktree's index knows the files' times

    json findings = json::array({{{"severity", "high"},
                                  {"file", ManyFiles::name(0)},
                                  {"line", 2},
                                  {"body", "Adds one to x for no reason. Fix: Drop the + 1."},
                                  {"confidence", 90}},
                                 {{"severity", "low"},
                                  {"file", ManyFiles::name(2)},
                                  {"line", 1},
                                  {"body", "Name is vague."},
                                  {"confidence", 70}}});
    json review = {
        {"summary", "Looked at it."}, {"recommendation", "APPROVE"}, {"findings", findings}};
    json scenario = {
        {"steps",
         {{{"wait_user", true}}, {{"print", tembrik::testing::result_message(review.dump())}}}}};
    fake.emplace(home.path() / "fake", scenario);
    for (const auto& [k, v] : fake->env()) ::setenv(k.c_str(), v.c_str(), 1);
    // The agent CLI's CPU, its own and its children's, is written down as it exits (the shell's
    // `times`), so that the figures count only Tolva and its git.
    agent_log = home.path() / "agent-times";
    fs::create_directories(home.path() / "bin");
    fs::path claude = home.path() / "bin" / "claude";
    // Its wall time too, in microseconds, on a line of its own.
    base::write_file_atomic(
        claude, fmt::format("#!/bin/bash\nt0=${{EPOCHREALTIME/./}}\n{} \"$@\"\nrc=$?\ntimes >> {}\n"
                            "echo \"wall $(( ${{EPOCHREALTIME/./}} - t0 ))\" >> {}\nexit $rc\n",
                            tembrik::testing::fake_claude_path().string(), agent_log.string(),
                            agent_log.string()));
    fs::permissions(claude, fs::perms::owner_all);
    ::setenv("PATH", ((home.path() / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
    // The login shell finds it too, as a user's profile would have it: looked up once.
    base::write_file_atomic(home.path() / ".profile", "PATH=\"$HOME/bin:$PATH\"\n");
    ::setenv("SHELL", "/bin/sh", 1);
    tolva_core::shell::forget_claude_cli_path();

    commands.emplace();
  }
  ~World() { commands->state.stop_runs(); }

  static World& get() {
    static World world;
    return world;
  }

  // The worktree's change written again, byte for byte: edits of the even files, new files
  // beside the odd ones.
  void rewrite() const { kFiles.write_worktree_change(worktree); }

  // Runs a command as the page invokes it and waits for its answer; throws its error.
  std::string call(std::string_view name, const json& args) {
    return commands->result(name, args.dump());
  }

  // What the agent CLI runs have taken since the last call, in milliseconds: their CPU, the sum
  // of the two lines of every `times` (the wrapper's own, the fake's), and their wall time.
  struct AgentSpent {
    double cpu = 0;
    double wall = 0;
  };
  AgentSpent take_agent() const {
    AgentSpent spent;
    std::optional<std::string> text = base::read_file_if_exists(agent_log);
    if (!text) return spent;
    std::istringstream in(*text);
    std::string field;
    while (in >> field) {
      unsigned minutes = 0;
      double seconds = 0;
      if (field == "wall") {
        double us = 0;
        if (in >> us) spent.wall += us / 1e3;
      } else if (std::sscanf(field.c_str(), "%um%lfs", &minutes, &seconds) == 2) {
        spent.cpu += (minutes * 60.0 + seconds) * 1e3;
      }
    }
    fs::remove(agent_log);
    return spent;
  }
};

// The git commands of a worktree's diff, run by hand.
void git_floor(const World& w) {
  benchmark::DoNotOptimize(base::testing::worktree_diff_by_hand(w.worktree));
}

// The agent CLI's two runs of a review that finds something, through the review's backend and
// with a one-line prompt.
void agent_runs(const World& w) {
  auto backend = tolva_core::review::TolvaReviewBackend::from_config(
      tolva_core::config::Config{}, w.repo,
      tolva_core::tools::cockpit_for_runs({w.repo, base::canonical_or_same(w.repo / ".git")}));
  for (int run = 0; run < 2; ++run) benchmark::DoNotOptimize(backend.complete("Review.", "hi"));
}

// The git commands of a branch review, run by hand.
void branch_floor(const World& w) {
  base::ProcessSpec spec{.argv = {"git", "diff", "main...feature"}, .cwd = w.repo};
  benchmark::DoNotOptimize(base::run(spec));
}

// The cost of a run without the agent CLI's own: its CPU is left out, and its wall time is given
// apart.
struct Cost : base::testing::Cost {
  double net_wall = 0;  // without the agent CLI's runs
};

Cost measure(World& w, const std::function<void()>& fn) {
  w.take_agent();
  base::testing::Cost run = base::testing::measure(fn);
  World::AgentSpent agent = w.take_agent();
  run.cpu -= agent.cpu;
  return Cost{run, run.wall - agent.wall};
}

using base::testing::Spread;

// The first call of each command in the process, before any repetition.
std::map<std::string, Cost>& first_calls() {
  static std::map<std::string, Cost> calls;
  return calls;
}

// The command and its floor turn about, each to its end; the counters give both spreads and the
// ratio of the medians, for wall and CPU time.
void against_git(benchmark::State& state, const std::string& name,
                 const std::function<void(World&)>& command,
                 const std::function<void(const World&)>& floor = git_floor,
                 bool with_agent_runs = false) {
  World& w = World::get();
  bool cold = state.range(0) != 0;
  auto before = [&] {
    if (cold) {
      w.rewrite();
    } else {
      git(w.worktree, {"status", "--porcelain"});
    }
  };
  auto& first = first_calls();
  if (!first.contains(name)) {
    before();
    first[name] = measure(w, [&] { command(w); });
  }
  Spread wall, net_wall, cpu, own, git_wall, git_cpu, agent_wall, agent_net_wall, agent_cpu;
  try {
    for (auto _ : state) {
      before();
      Cost t = measure(w, [&] { command(w); });
      before();
      Cost f = measure(w, [&] { floor(w); });
      if (with_agent_runs) {
        Cost a = measure(w, [&] { agent_runs(w); });
        agent_wall.v.push_back(a.wall);
        agent_net_wall.v.push_back(a.net_wall);
        agent_cpu.v.push_back(a.cpu);
      }
      wall.v.push_back(t.wall);
      net_wall.v.push_back(t.net_wall);
      cpu.v.push_back(t.cpu);
      own.v.push_back(t.own);
      git_wall.v.push_back(f.wall);
      git_cpu.v.push_back(f.cpu);
      state.SetIterationTime(t.cpu / 1e3);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  cpu.put(state, "cpu_ms");
  own.put(state, "own_cpu_ms");
  git_cpu.put(state, "git_cpu_ms");
  wall.put(state, "wall_ms");
  git_wall.put(state, "git_wall_ms");
  state.counters["cpu_per_git"] = cpu.median() / git_cpu.median();
  state.counters["wall_per_git"] = wall.median() / git_wall.median();
  if (net_wall.median() < wall.median()) {
    net_wall.put(state, "wall_without_agent_ms");
    state.counters["wall_without_agent_per_git"] = net_wall.median() / git_wall.median();
  }
  if (with_agent_runs) {
    agent_cpu.put(state, "agent_runs_cpu_ms");
    agent_wall.put(state, "agent_runs_wall_ms");
    state.counters["cpu_per_git_and_agent_runs"] =
        cpu.median() / (git_cpu.median() + agent_cpu.median());
    state.counters["wall_per_git_and_agent_runs"] =
        wall.median() / (git_wall.median() + agent_wall.median());
    // Tolva's part of the wall time alone, the agent CLI's own runs left out of both sides.
    agent_net_wall.put(state, "agent_runs_wall_without_agent_ms");
    state.counters["wall_without_agent_per_git_and_agent_runs"] =
        net_wall.median() / (git_wall.median() + agent_net_wall.median());
  }
  state.counters["first_cpu_ms"] = first[name].cpu;
  state.counters["first_wall_ms"] = first[name].wall;
}

void BM_WorktreeDiff(benchmark::State& state) {
  against_git(state, "worktree_diff", [](World& w) {
    benchmark::DoNotOptimize(w.call("worktree_diff", {{"sessionId", w.id}}));
  });
}

// What the page's diff view asks for first: every file's path and counts with the diff's key.
void BM_WorktreeDiffIndex(benchmark::State& state) {
  against_git(state, "worktree_diff_index", [](World& w) {
    benchmark::DoNotOptimize(w.call("worktree_diff_index", {{"sessionId", w.id}}));
  });
}

void BM_ReviewSessionDiff(benchmark::State& state) {
  against_git(
      state, "review_session_diff",
      [](World& w) {
        json run =
            json::parse(w.call("review_session_diff", {{"sessionId", w.id}, {"diffKey", "k"}}));
        if (run["findings"].empty()) throw base::Error("the review found nothing");
      },
      git_floor, true);
}

// A branch's review as `prepare_review` gives it, beside `git diff main...feature`. Cold: the
// worktree's files written again, which a branch's review does not read.
void BM_PrepareReview(benchmark::State& state) {
  against_git(
      state, "prepare_review",
      [](World& w) {
        json review = json::parse(
            w.call("prepare_review", {{"branch", "feature"}, {"base", "main"}, {"staged", false}}));
        if (review["file_count"] != kFiles.count()) throw base::Error("the review missed files");
      },
      branch_floor, true);
}

// Warm first, then cold.
void warm_and_cold(benchmark::internal::Benchmark* b) {
  b->ArgName("cold")->Arg(0)->Arg(1)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_WorktreeDiff)->Apply(warm_and_cold);
BENCHMARK(BM_WorktreeDiffIndex)->Apply(warm_and_cold);
BENCHMARK(BM_ReviewSessionDiff)->Apply(warm_and_cold);
BENCHMARK(BM_PrepareReview)->Apply(warm_and_cold);

}  // namespace
