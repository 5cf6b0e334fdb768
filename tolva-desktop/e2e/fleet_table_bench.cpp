// Refreshing the fleet table in the real window with 50 and then 500 stored sessions, in the same
// run: the page leaves "/fleet" and comes back, and the time runs until every row is painted.
// The 500-row refresh should cost no more than about ten times the 50-row one.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>

#include "base/src/error.hpp"
#include "base/src/time.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-desktop/e2e/cockpit_world.hpp"

namespace tolva_e2e {
namespace {

using nlohmann::json;

// Leaves the table, opens it again and waits for `n` rows and a painted frame; milliseconds.
const char* const kRefresh = R"JS(
const [n, done] = arguments;
const go = (path) => {
  history.pushState(null, '', path);
  window.dispatchEvent(new PopStateEvent('popstate'));
};
go('/projects');
requestAnimationFrame(() => {
  const t0 = performance.now();
  go('/fleet');
  const check = () => {
    if (document.querySelectorAll('.fleet tbody tr').length === n)
      requestAnimationFrame(() => done(performance.now() - t0));
    else requestAnimationFrame(check);
  };
  check();
});
)JS";

struct Bench : CockpitWindow {
  int stored = 0;
};

// The window, its driver and X server close when the benchmarks end.
Bench* setup() {
  static std::unique_ptr<Bench> bench = [] {
    auto b = std::make_unique<Bench>();
    if (!b->open("fleet-bench")) throw base::Error("the cockpit never showed");
    return b;
  }();
  return bench.get();
}

void FleetRefresh(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  Bench* b = nullptr;
  try {
    b = setup();
    // Written straight into the store, past the hundred a create would keep: the back end reads
    // it afresh on every snapshot.
    tolva_core::session::SessionManager store(b->world.harness.home / ".tolva" / "sessions");
    tolva_core::session::SessionIndex index = store.load_index();
    for (; b->stored < rows; ++b->stored) {
      tolva_core::session::SessionData data;
      data.session.id = fmt::format("00000000-0000-4000-8000-{:012}", b->stored);
      data.session.title = fmt::format("Row {:03}", b->stored);
      data.session.created_at = data.session.updated_at = base::now();
      store.save_session_data(data);
      index.sessions.push_back(data.session);
    }
    store.save_index(index);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  double total = 0;
  for (auto _ : state) {
    double ms = b->session->execute_async(kRefresh, json::array({rows})).get<double>();
    total += ms;
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["refresh_ms"] = total / static_cast<double>(state.iterations());
}

BENCHMARK(FleetRefresh)
    ->Arg(50)
    ->Arg(500)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolva_e2e
