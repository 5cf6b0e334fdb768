// fleet_state over 100 sessions with worktrees against the git commands its row jobs run, issued
// directly 8 at once, in the same run: the command's own work (records, rows, the live index,
// the sort) should add at most about a third to the git time.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/src/process.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-core/src/worktree/git.hpp"
#include "tolva-core/src/worktree/manager.hpp"
#include "tolva-desktop/src/commands/fleet.hpp"

namespace {

namespace fs = std::filesystem;
using tolva_core::worktree::run_git;

bool git(const fs::path& folder, const std::vector<std::string>& args) {
  return run_git(folder, args).success;
}

// A HOME with one repository and 100 sessions, each with a worktree holding a small change.
struct FleetHome {
  fs::path home;
  fs::path repo;
  std::vector<fs::path> worktrees;
  std::optional<std::string> old_home;
  bool ok = true;

  FleetHome() {
    char tmpl[] = "/tmp/tolva-fleet-bench-XXXXXX";
    home = ::mkdtemp(tmpl);
    if (const char* old = std::getenv("HOME")) old_home = old;
    ::setenv("HOME", home.c_str(), 1);
    repo = home / "src" / "app";
    fs::create_directories(repo);
    ok = git(repo, {"init", "-q", "-b", "main"}) &&
         git(repo, {"config", "user.email", "bench@example.com"}) &&
         git(repo, {"config", "user.name", "Bench"});
    for (int i = 0; i < 40; ++i) {
      std::ofstream(repo / fmt::format("f{}.txt", i)) << std::string(2000, 'a') << "\n";
    }
    ok = ok && git(repo, {"add", "."}) && git(repo, {"commit", "-q", "-m", "files"});
    tolva_core::session::SessionManager store;
    for (int i = 0; ok && i < 100; ++i) {
      std::string id = store.create_session(fmt::format("session {}", i)).id;
      store.set_project_root(id, repo);
      fs::path tree = tolva_core::worktree::WorktreeManager(repo).ensure(id);
      std::ofstream(tree / fmt::format("f{}.txt", i % 40), std::ios::app) << "more\nlines\n";
      worktrees.push_back(tree);
    }
  }
  ~FleetHome() {
    if (old_home) ::setenv("HOME", old_home->c_str(), 1);
    fs::remove_all(home);
  }
};

// What one row job runs: the branch, the base branch's checkout and branch, the merge base and
// the line counts.
void row_commands(const fs::path& tree, const fs::path& repo) {
  run_git(tree, {"rev-parse", "--abbrev-ref", "HEAD"});
  run_git(tree, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  run_git(repo, {"rev-parse", "--abbrev-ref", "HEAD"});
  std::string base = run_git(tree, {"merge-base", "main", "HEAD"}).out;
  while (!base.empty() && base.back() == '\n') base.pop_back();
  run_git(tree, {"-c", "core.quotePath=false", "diff", "--numstat", "--no-color", "--no-ext-diff",
                 "--no-relative", "--src-prefix=a/", "--dst-prefix=b/", base, "--"});
}

void direct_git(const FleetHome& f) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < f.worktrees.size(); i = next++)
        row_commands(f.worktrees[i], f.repo);
    });
  }
  for (auto& t : workers) t.join();
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Alternates the two so that a busy machine slows both alike.
void BM_FleetStateAgainstDirectGit(benchmark::State& state) {
  FleetHome f;
  if (!f.ok) {
    state.SkipWithError("could not set up the repository");
    return;
  }
  tolva_desktop::app::AppState app;
  double fleet = 0, direct = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto dto = tolva_desktop::commands::fleet_state(app);
    fleet += ms_since(start);
    if (dto.total != 100 || dto.rows.front().added == 0) state.SkipWithError("rows incomplete");
    start = std::chrono::steady_clock::now();
    direct_git(f);
    direct += ms_since(start);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["fleet_ms"] = fleet / n;
  state.counters["git_ms"] = direct / n;
  state.counters["ratio"] = direct > 0 ? fleet / direct : 0;
}
BENCHMARK(BM_FleetStateAgainstDirectGit)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
