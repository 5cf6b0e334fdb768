// What a contained child's end costs beyond a plain one: the scan for what it left (every
// process's environment read once when nothing was left), beside the child's own start and end.
#include <benchmark/benchmark.h>

#include "base/src/process.hpp"
#include "base/src/process_guard.hpp"

namespace {

// Every process's environment read (as at Tolva's end), and only those younger than a child
// started now (as at a contained child's end).
void BM_ScanForLeftovers(benchmark::State& state) {
  const std::string mark = base::containment_mark(0);
  unsigned long long since = 0;
  if (state.range(0) != 0) {
    base::Process child = base::Process::spawn({.argv = {"true"}});
    since = base::list_processes(child.pid()).at(0).started;
  }
  for (auto _ : state) base::end_marked(mark, since);
  state.counters["processes"] = static_cast<double>(base::list_processes().size());
  state.SetLabel(since ? "younger only" : "all");
}
BENCHMARK(BM_ScanForLeftovers)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_RunTrue(benchmark::State& state) {
  const bool contain = state.range(0) != 0;
  for (auto _ : state) {
    base::Output out = base::run({.argv = {"true"}, .contain = contain});
    benchmark::DoNotOptimize(out.status.code);
  }
  state.SetLabel(contain ? "contained" : "grouped");
}
BENCHMARK(BM_RunTrue)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
