// Collecting a review request from a large branch change, against the raw `git diff` of the same
// range: collection should cost little beyond git itself.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <memory>

#include "base/src/process.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/temp_home.hpp"
#include "pelrin-core/src/review/request.hpp"

namespace {

namespace fs = std::filesystem;
using base::testing::git;

// A repository under a private HOME whose branch "feature" changes `files` files of main.
struct ChangedRepo {
  base::testing::TempHome home;
  fs::path path;

  explicit ChangedRepo(size_t files) : path(base::testing::make_git_repo(home.path() / "repo")) {
    for (size_t i = 0; i < files; ++i) {
      base::testing::write_file(path / fmt::format("src/m{}/f{}.rs", i % 100, i),
                                fmt::format("fn f{0}() {{\n    let x = {0};\n}}\n", i));
    }
    git(path, {"add", "-A"});
    git(path, {"commit", "-qm", "base"});
    git(path, {"checkout", "-qb", "feature"});
    for (size_t i = 0; i < files; ++i) {
      base::testing::write_file(path / fmt::format("src/m{}/f{}.rs", i % 100, i),
                                fmt::format("fn f{0}() {{\n    let x = {0} + 1;\n}}\n", i));
    }
    git(path, {"commit", "-qam", "change"});
  }
};

ChangedRepo& repo_with(size_t files) {
  static std::map<size_t, std::unique_ptr<ChangedRepo>> repos;
  auto& slot = repos[files];
  if (!slot) slot = std::make_unique<ChangedRepo>(files);
  return *slot;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The time is the request's; "per_git_diff" is that time over the raw diff's in the same run.
void BM_BranchReviewRequest(benchmark::State& state) {
  ChangedRepo& repo = repo_with(static_cast<size_t>(state.range(0)));
  double review = 0;
  double raw = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    pelrin_core::review::ReviewRequest request =
        pelrin_core::review::prepare_branch_review(repo.path, "feature", "main");
    double took = seconds_since(start);
    benchmark::DoNotOptimize(request);
    start = std::chrono::steady_clock::now();
    base::Output diff = base::run({.argv = {"git", "diff", "main...feature"}, .cwd = repo.path});
    raw += seconds_since(start);
    benchmark::DoNotOptimize(diff);
    review += took;
    state.SetIterationTime(took);
  }
  state.counters["per_git_diff"] = review / raw;
}
BENCHMARK(BM_BranchReviewRequest)
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
