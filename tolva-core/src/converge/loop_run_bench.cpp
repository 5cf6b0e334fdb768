// One converge round's own work on a repository of 10,000 files, beside the git commands it
// stands on, timed in the same run: the round's snapshot, write set, tamper check and the
// fingerprints of 50 findings should cost at most about 1.5 times `git stash create`,
// `git status --porcelain` and `git diff --numstat`. And a whole run of one round that found
// nothing, on the same repository with a check of about a second, beside running that check once
// and `git status --porcelain`: what no run can do without.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/src/process.hpp"
#include "tolva-core/src/converge/checks.hpp"
#include "tolva-core/src/converge/loop_run.hpp"
#include "tolva-core/src/converge/records.hpp"
#include "tolva-core/src/converge/triage.hpp"
#include "tolva-core/src/converge/writeset.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolva_core::converge;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 10000;
constexpr int kFindings = 50;

std::string source(int i) {
  std::string out = "// module " + std::to_string(i) + "\n";
  for (int f = 0; f < 4; ++f) {
    out += "export function f" + std::to_string(f) + "(a, b) {\n  const c = a + b * " +
           std::to_string(f) + ";\n  return c;\n}\n\n";
  }
  return out;
}

std::string path_of(int i) {
  return "src/m" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".js";
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void git(const fs::path& root, std::vector<std::string> args) {
  base::ProcessSpec spec;
  spec.argv = {"git", "-c", "user.name=bench", "-c", "user.email=bench@example.com"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = root;
  if (!base::run(std::move(spec)).status.success()) throw std::runtime_error("git failed");
}

// The repository, made once: 10,000 committed files, ten of them changed since, and a check
// configuration for the tamper check to hash.
struct Repo {
  fs::path root;
  CheckBaseline baseline;
  std::vector<Finding> findings;

  Repo() {
    std::string tmpl = (fs::temp_directory_path() / "tolva-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root = fs::path(tmpl) / "repo";
    fs::create_directories(root);
    git(root, {"init", "-q", "-b", "main"});
    for (int i = 0; i < kFiles; ++i) write(root / path_of(i), source(i));
    write(root / "package.json", "{\"scripts\":{\"test\":\"true\"}}\n");
    write(root / "eslint.config.js", "export default [];\n");
    git(root, {"add", "."});
    git(root, {"commit", "-qm", "files"});
    for (int i = 0; i < 10; ++i)
      write(root / path_of(i * 7), source(i * 7) + "export const x = 1;\n");
    write(root / "untracked.txt", "new\n");
    baseline = CheckBaseline::capture(root);
    for (int i = 0; i < kFindings; ++i) {
      findings.push_back(Finding{static_cast<uint64_t>(3 + (i % 4) * 6), "MEDIUM", path_of(i * 13),
                                 "The sum can be undefined here."});
    }
  }

  ~Repo() {
    std::error_code ec;
    fs::remove_all(root.parent_path(), ec);
  }
};

Repo& repo() {
  static Repo r;
  return r;
}

void git_commands(const fs::path& root) {
  for (std::vector<std::string> args : {std::vector<std::string>{"git", "stash", "create"},
                                        {"git", "status", "--porcelain"},
                                        {"git", "diff", "--numstat"}}) {
    base::ProcessSpec spec;
    spec.argv = std::move(args);
    spec.cwd = root;
    benchmark::DoNotOptimize(base::run(std::move(spec)));
  }
}

void round_work(Repo& r) {
  Snapshot snapshot = WriteSet::snapshot(r.root);
  // As the loop does: the tamper check beside the write set.
  std::future<CheckTamper> tampered =
      std::async(std::launch::async, [&r] { return r.baseline.diff(r.root); });
  WriteSet written = WriteSet::since(r.root, snapshot);
  CheckTamper tamper = tampered.get();
  tamper.add_written(CheckBaseline::touched_by(written.paths));
  DecisionQueue queue;
  TriageInput input{r.root, nullptr, nullptr, true, 1};
  benchmark::DoNotOptimize(triage(r.findings, queue, input));
  benchmark::DoNotOptimize(tamper);
}

void BM_GitCommands(benchmark::State& state) {
  Repo& r = repo();
  for (auto _ : state) git_commands(r.root);
}
BENCHMARK(BM_GitCommands)->Unit(benchmark::kMillisecond);

void BM_RoundWork(benchmark::State& state) {
  Repo& r = repo();
  for (auto _ : state) round_work(r);
}
BENCHMARK(BM_RoundWork)->Unit(benchmark::kMillisecond);

// Both, alternating in each iteration so that both see the same machine; "ratio" is the round's
// time over git's.
void BM_RoundOverGit(benchmark::State& state) {
  Repo& r = repo();
  Clock::duration git{}, round{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    git_commands(r.root);
    auto t1 = Clock::now();
    round_work(r);
    auto t2 = Clock::now();
    git += t1 - t0;
    round += t2 - t1;
  }
  double git_ms = std::chrono::duration<double, std::milli>(git).count();
  double round_ms = std::chrono::duration<double, std::milli>(round).count();
  double n = static_cast<double>(state.iterations());
  state.counters["git_ms"] = git_ms / n;
  state.counters["round_ms"] = round_ms / n;
  state.counters["ratio"] = git_ms > 0 ? round_ms / git_ms : 0.0;
}
BENCHMARK(BM_RoundOverGit)->Unit(benchmark::kMillisecond);

// A reviewer that finds nothing and counts no effort, and a fixer that is never called.
struct FindsNothing : Reviewer {
  ReviewOutcome review(const fs::path&) override { return {{}, "Nothing to change.", "APPROVE"}; }
  std::optional<double> spent_usd() const override { return std::nullopt; }
  std::optional<pelrin_core::backend::ReviewEffort> effort() const override { return std::nullopt; }
};
struct NeverFixes : Fixer {
  void apply(const fs::path&, const std::vector<Finding>&) override {}
  std::optional<double> spent_usd() const override { return std::nullopt; }
};

// A check that keeps one core busy for about a second, as a small test suite would.
const std::vector<std::string_view> kCheck = {"sh", "-c",
                                              "i=0; while [ $i -lt 300000 ]; do i=$((i+1)); done"};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_RoundThatFoundNothing(benchmark::State& state) {
  Repo& r = repo();
  double run_s = 0, floor_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    base::ProcessSpec check;
    check.argv.assign(kCheck.begin(), kCheck.end());
    check.cwd = r.root;
    benchmark::DoNotOptimize(base::run(std::move(check)));
    base::ProcessSpec status;
    status.argv = {"git", "status", "--porcelain"};
    status.cwd = r.root;
    benchmark::DoNotOptimize(base::run(std::move(status)));
    auto t1 = Clock::now();
    ConvergeRun run;
    run.worktree = r.root;
    run.repo = r.root;
    run.commands = std::vector<Command>{Command::make(CheckKind::Test, kCheck, "tolva.toml")};
    run.config.max_rounds = 1;
    run.reviewer = std::make_unique<FindsNothing>();
    run.fixer = std::make_unique<NeverFixes>();
    benchmark::DoNotOptimize(run_converge(std::move(run), {}));
    auto t2 = Clock::now();
    floor_s += seconds(t1 - t0);
    run_s += seconds(t2 - t1);
    state.SetIterationTime(seconds(t2 - t1));
  }
  state.counters["floor_s"] = floor_s / static_cast<double>(state.iterations());
  state.counters["per_floor"] = floor_s > 0 ? run_s / floor_s : 0.0;
}
BENCHMARK(BM_RoundThatFoundNothing)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
