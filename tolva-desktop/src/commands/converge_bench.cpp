// get_converge_state on a session with 5 ledger rows and 200 queued findings, beside reading and
// parsing the same session file with nlohmann::json: the command may cost at most one and a half
// times the plain read.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "base/src/files.hpp"
#include "base/src/record.hpp"
#include "tolva-core/src/converge/ledger.hpp"
#include "tolva-core/src/converge/records.hpp"
#include "tolva-core/src/converge/store.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-desktop/src/app/app_state.hpp"
#include "tolva-desktop/src/app/init_params.hpp"
#include "tolva-desktop/src/commands/table.hpp"
#include "tolva-desktop/src/ipc/command.hpp"

namespace {

namespace fs = std::filesystem;
using tolva_core::session::SessionManager;

struct NoEvents final : tolva_desktop::ipc::EventSink {
  void emit(std::string_view, std::string) override {}
};

struct Fixture {
  fs::path home;
  fs::path record;
  std::string id;

  Fixture() {
    char tmpl[] = "/tmp/tolva-bench-XXXXXX";
    home = ::mkdtemp(tmpl);
    ::setenv("HOME", home.c_str(), 1);
    SessionManager store;
    id = store.create_session(std::string("bench")).id;
    tolva_core::converge::set_converge_config(
        store, id, tolva_core::converge::ConvergeConfig{.max_rounds = 5});
    for (int r = 1; r <= 5; ++r) {
      tolva_core::converge::record_round(
          store, id,
          base::json::from_json<tolva_core::converge::LedgerRow>(fmt::format(
              R"({{"round":{},"found":{{"blocking":1,"high":4,"medium":9,"low":3}},"fixed":6,)"
              R"("recurrent":[{{"fingerprint":"f{}","file":"src/a.rs"}}],"added_lines":40,)"
              R"("removed_lines":12,"verify":"failed","failing_tests":["t::a","t::b"],)"
              R"("cost_usd":0.42,"duration_secs":95}})",
              r, r)),
          {});
    }
    auto state = *tolva_core::converge::get_converge(store, id);
    for (int i = 0; i < 200; ++i) {
      state.queue.raise(base::json::from_json<tolva_core::converge::QueueItem>(fmt::format(
          R"({{"fingerprint":"fp-{}","question":"Does the handler at line {} leak the connection )"
          R"(when the request is cancelled half-way through?","severity":"HIGH",)"
          R"("file":"src/server/handler_{}.rs","line":{},"reason":{{"kind":"uncorroborated"}},)"
          R"("raised_at":"2026-01-02T03:04:05Z","round":{}}})",
          i, i * 3, i % 17, i * 3, i % 5 + 1)));
    }
    auto data = store.get_session(id);
    data.converge = state;
    store.save_session_data(data);
    record = store.sessions_dir() / (id + ".json");
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  static Fixture& get() {
    static Fixture f;
    return f;
  }
};

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Alternates the two so a busy machine slows both alike.
void BM_GetConvergeStateAgainstPlainRead(benchmark::State& state) {
  auto& f = Fixture::get();
  tolva_desktop::app::AppState app;
  tolva_desktop::app::InitParams init{};
  NoEvents events;
  tolva_desktop::ipc::Context ctx{app, init, events};
  const auto* command = tolva_desktop::commands::command_table().find("get_converge_state");
  nlohmann::json args = {{"sessionId", f.id}};
  double ours = 0, plain = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(command->run(ctx, args));
    ours += ms_since(start);
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(nlohmann::json::parse(*base::read_file_if_exists(f.record)));
    plain += ms_since(start);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["command_ms"] = ours / n;
  state.counters["nlohmann_ms"] = plain / n;
  state.counters["ratio"] = plain > 0 ? ours / plain : 0;
}
BENCHMARK(BM_GetConvergeStateAgainstPlainRead)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace
