// The review request from a change of 1,000 and of 10,000 files, beside the git commands it
// stands on, run as processes in the same repetition: for a branch, `git diff main...feature`;
// for a session worktree, `git merge-base`, `git add -A -N` on a copy of the index and
// `git diff <merge base>`. Every repetition runs each to its end; the figures are wall time and
// CPU time counting the git processes (min, median and max over the repetitions), warm and
// cold (the worktree's changed files rewritten with the same bytes just before, so git must
// read every one of them again).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/process.hpp"
#include "base/src/unicode.hpp"
#include "base/testing/bench_cost.hpp"
#include "base/testing/bench_spread.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/temp_home.hpp"
#include "pelrin-core/src/review/request.hpp"

namespace {

namespace fs = std::filesystem;
using base::testing::git;

// A repository under a private HOME whose branch "feature" changes `files` files of main, and a
// worktree on main whose `files` files are changed, half of them edits and half new files.
struct ChangedRepo {
  base::testing::TempHome home;
  fs::path path;
  fs::path worktree;
  base::testing::ManyFiles files;

  explicit ChangedRepo(size_t n)
      : path(base::testing::make_git_repo(home.path() / "repo")),
        worktree(home.path() / "wt"),
        files(n) {
    files.commit_with_branch(path, "feature");
    git(path, {"worktree", "add", "-q", "-b", "session", worktree.string(), "main"});
    rewrite_worktree();
    git(worktree, {"status", "--porcelain"});  // warm: the index knows the files' times
  }

  void rewrite_worktree() const { files.write_worktree_change(worktree); }
};

ChangedRepo& repo_with(size_t files) {
  static std::map<size_t, std::unique_ptr<ChangedRepo>> repos;
  auto& slot = repos[files];
  if (!slot) slot = std::make_unique<ChangedRepo>(files);
  return *slot;
}

using base::testing::Cost;
using base::testing::measure;

// The git commands of a worktree review, run by hand.
void worktree_floor(const ChangedRepo& repo) {
  benchmark::DoNotOptimize(base::testing::worktree_diff_by_hand(repo.worktree));
}

using base::testing::Spread;

// Tolva's road and its floor turn about, each to its end; the counters give both spreads and
// the ratio of the medians, for wall and CPU time.
void compare(benchmark::State& state, const std::function<void()>& before,
             const std::function<void()>& tolva, const std::function<void()>& floor) {
  Spread wall, cpu, floor_wall, floor_cpu;
  for (auto _ : state) {
    before();
    Cost t = measure(tolva);
    before();
    Cost f = measure(floor);
    wall.v.push_back(t.wall);
    cpu.v.push_back(t.cpu);
    floor_wall.v.push_back(f.wall);
    floor_cpu.v.push_back(f.cpu);
    state.SetIterationTime(t.wall / 1e3);
  }
  wall.put(state, "wall_ms");
  floor_wall.put(state, "git_wall_ms");
  cpu.put(state, "cpu_ms");
  floor_cpu.put(state, "git_cpu_ms");
  state.counters["wall_per_git"] = wall.median() / floor_wall.median();
  state.counters["cpu_per_git"] = cpu.median() / floor_cpu.median();
}

void BM_BranchReviewRequest(benchmark::State& state) {
  ChangedRepo& repo = repo_with(static_cast<size_t>(state.range(0)));
  compare(
      state, [] {},
      [&] {
        benchmark::DoNotOptimize(
            pelrin_core::review::prepare_branch_review(repo.path, "feature", "main"));
      },
      [&] {
        benchmark::DoNotOptimize(base::testing::git(repo.path, {"diff", "main...feature"}));
      });
}

// Warm: nothing changed since the last look. Cold: every changed file written again just before.
void BM_WorktreeReviewRequest(benchmark::State& state) {
  ChangedRepo& repo = repo_with(static_cast<size_t>(state.range(0)));
  bool cold = state.range(1) != 0;
  compare(
      state,
      [&] {
        if (cold) repo.rewrite_worktree();
      },
      [&] {
        benchmark::DoNotOptimize(
            pelrin_core::review::prepare_worktree_review(repo.worktree, "main"));
      },
      [&] { worktree_floor(repo); });
}

BENCHMARK(BM_BranchReviewRequest)
    ->ArgName("files")
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorktreeReviewRequest)
    ->ArgNames({"files", "cold"})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Iterations(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
