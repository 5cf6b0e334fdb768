// Preparing a large diff for review: glob filtering, hygiene checks and packing under budget.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "pelrin-core/src/diff/pack.hpp"
#include "pelrin-core/src/review/prepare.hpp"

namespace {

// `files` sections of about `chars` characters each, a tenth of them lock files or tests.
std::string large_diff(size_t files, size_t chars) {
  std::string diff;
  for (size_t i = 0; i < files; ++i) {
    std::string path = i % 10 == 0   ? fmt::format("web/{}/yarn.lock", i)
                       : i % 10 == 1 ? fmt::format("src/mod{}_test.rs", i - 1)
                                     : fmt::format("src/mod{}.rs", i);
    diff += fmt::format("diff --git a/{0} b/{0}\n--- a/{0}\n+++ b/{0}\n@@ -1,3 +1,40 @@\n", path);
    for (size_t n = 0; n < chars / 40; ++n) diff += "+    let value = compute(value, 42);\n";
  }
  return diff;
}

void BM_PrepareDiffOverBudget(benchmark::State& state) {
  std::string diff = large_diff(500, 4000);  // about 2 MB against the default 200000
  pelrin_core::config::Config settings;
  settings.exclude_globs = pelrin_core::config::default_exclude_globs();
  for (auto _ : state) {
    benchmark::DoNotOptimize(pelrin_core::review::prepare_diff(settings, diff));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * diff.size()));
}
BENCHMARK(BM_PrepareDiffOverBudget)->Unit(benchmark::kMillisecond);

void BM_PackWithinBudget(benchmark::State& state) {
  std::string diff = large_diff(40, 4000);
  for (auto _ : state) {
    benchmark::DoNotOptimize(pelrin_core::diff::pack_impl(diff, 200000, true));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * diff.size()));
}
BENCHMARK(BM_PackWithinBudget)->Unit(benchmark::kMicrosecond);

}  // namespace
