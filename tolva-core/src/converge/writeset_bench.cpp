// The write set of a fix pass in a large worktree, against git's own view of its changes.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>

#include "base/src/process.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/temp_home.hpp"
#include "tolva-core/src/converge/writeset.hpp"

namespace {

namespace fs = std::filesystem;
using base::testing::git;
using base::testing::write_file;
using tolva_core::converge::WriteSet;

// 10,000 tracked files, `untracked` untracked ones and `modified` tracked files changed before
// the fix pass, none of which the pass touches.
struct LargeWorktree {
  base::testing::TempHome home;
  fs::path path;

  LargeWorktree(int untracked, int modified)
      : path(base::testing::make_git_repo(home.path() / "repo")) {
    // No automatic gc of the many new objects while the benchmark measures.
    git(path, {"config", "gc.auto", "0"});
    git(path, {"config", "maintenance.auto", "false"});
    for (int i = 0; i < 10000; ++i) {
      write_file(path / fmt::format("src/m{}/f{}.rs", i % 100, i),
                 fmt::format("fn f{0}() {{\n    let x = {0};\n}}\n", i));
    }
    git(path, {"add", "-A"});
    git(path, {"commit", "-qm", "tracked"});
    for (int i = 0; i < untracked; ++i) {
      write_file(path / fmt::format("notes/n{}/u{}.txt", i % 20, i),
                 std::string(2048, static_cast<char>('a' + i % 26)));
    }
    for (int i = 0; i < modified; ++i) {
      write_file(path / fmt::format("src/m{0}/f{1}.rs", i % 100, 100 + i),
                 fmt::format("fn f{0}() {{\n    let x = {0} + 1;\n}}\n", 100 + i));
    }
    // Settle the index's stat data, as in a worktree that has been looked at before.
    git(path, {"status", "--porcelain"});
  }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double git_seconds(const fs::path& dir, std::vector<std::string> args) {
  auto start = std::chrono::steady_clock::now();
  args.insert(args.begin(), "git");
  base::Output out = base::run({.argv = std::move(args), .cwd = dir});
  benchmark::DoNotOptimize(out);
  return seconds_since(start);
}

// The time is snapshot plus since around a pass that edits three tracked files and adds one;
// "per_status_and_stat" is that over `git status --porcelain` plus `git diff --stat` in the same
// run, right after the pass. The tracked files are put back between rounds, unmeasured. Worktrees:
// 2,000 untracked files and no earlier change (0), and 100 untracked files and 100 tracked files
// changed before the pass (1).
void BM_WriteSetOfAFixPass(benchmark::State& state) {
  LargeWorktree tree(state.range(0) == 0 ? 2000 : 100, state.range(0) == 0 ? 0 : 100);
  double measured = 0;
  double git_view = 0;
  int round = 0;
  for (auto _ : state) {
    ++round;
    auto start = std::chrono::steady_clock::now();
    tolva_core::converge::Snapshot before = WriteSet::snapshot(tree.path);
    double took = seconds_since(start);
    std::vector<std::string> edited = {"checkout", "--"};
    for (int i = 0; i < 3; ++i) {
      std::string file = fmt::format("src/m{0}/f{0}.rs", i);  // none of the earlier changes
      write_file(tree.path / file, fmt::format("fn f{}() {{\n    let x = {};\n}}\n", i, round));
      edited.push_back(file);
    }
    write_file(tree.path / "src/new.rs", fmt::format("// round {}\n", round));
    start = std::chrono::steady_clock::now();
    WriteSet written = WriteSet::since(tree.path, before);
    took += seconds_since(start);
    benchmark::DoNotOptimize(written);
    git_view += git_seconds(tree.path, {"status", "--porcelain"}) +
                git_seconds(tree.path, {"diff", "--stat"});
    measured += took;
    state.SetIterationTime(took);
    git(tree.path, edited);
    fs::remove(tree.path / "src/new.rs");
  }
  state.counters["per_status_and_stat"] = measured / git_view;
}
BENCHMARK(BM_WriteSetOfAFixPass)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
