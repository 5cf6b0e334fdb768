// The store's reads and writes beside plain nlohmann::json reads of the same files, on 100
// sessions of 200 messages each.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/src/files.hpp"
#include "base/src/ids.hpp"
#include "base/src/time.hpp"
#include "tolva-core/src/session/manager.hpp"

namespace {

namespace fs = std::filesystem;
using tolva_core::session::SessionManager;
using tolva_core::session::SessionMessage;

SessionMessage message(size_t i) {
  return SessionMessage{
      .id = base::uuid_v4(),
      .role = i % 2 ? "assistant" : "user",
      .content = fmt::format("Message {}: please look at src/store.rs line {} and tell me why the "
                             "cache is rebuilt on every call; it \"should\" be kept.\n",
                             i, i * 7),
      .timestamp = base::now()};
}

// A store of 100 sessions with 200 messages each, in a private HOME made once per process.
struct Fixture {
  fs::path home;
  fs::path dir;
  std::vector<std::string> ids;

  Fixture() {
    char tmpl[] = "/tmp/tolva-bench-XXXXXX";
    home = ::mkdtemp(tmpl);
    ::setenv("HOME", home.c_str(), 1);
    SessionManager store;
    dir = store.sessions_dir();
    for (int s = 0; s < 100; ++s) {
      auto session = store.create_session();
      auto data = store.get_session(session.id);
      for (size_t i = 0; i < 200; ++i) data.messages.push_back(message(i));
      data.session.message_count = 200;
      store.save_session_data(data);
      ids.push_back(session.id);
    }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  static Fixture& get() {
    static Fixture f;
    return f;
  }
  fs::path record(size_t i) const { return dir / (ids[i % ids.size()] + ".json"); }
};

nlohmann::json read_json(const fs::path& path) {
  return nlohmann::json::parse(*base::read_file_if_exists(path));
}

void BM_GetSession_Store(benchmark::State& state) {
  auto& f = Fixture::get();
  size_t i = 0;
  for (auto _ : state) {
    SessionManager store;
    benchmark::DoNotOptimize(store.get_session(f.ids[i++ % f.ids.size()]));
  }
}
BENCHMARK(BM_GetSession_Store);

void BM_GetSession_Nlohmann(benchmark::State& state) {
  auto& f = Fixture::get();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(read_json(f.record(i++)));
}
BENCHMARK(BM_GetSession_Nlohmann);

void BM_AddMessage_Store(benchmark::State& state) {
  auto& f = Fixture::get();
  size_t i = 0;
  auto m = message(1);
  for (auto _ : state) {
    SessionManager store;
    store.add_message(f.ids[i++ % f.ids.size()], m);
  }
}
BENCHMARK(BM_AddMessage_Store);

// The files add_message reads: the record and the index.
void BM_AddMessage_Nlohmann(benchmark::State& state) {
  auto& f = Fixture::get();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(read_json(f.record(i++)));
    benchmark::DoNotOptimize(read_json(f.dir / "index.json"));
  }
}
BENCHMARK(BM_AddMessage_Nlohmann);

void BM_ListSessions_Store(benchmark::State& state) {
  Fixture::get();
  for (auto _ : state) {
    SessionManager store;
    benchmark::DoNotOptimize(store.list_sessions(100, 0));
  }
}
BENCHMARK(BM_ListSessions_Store);

void BM_ListSessions_Nlohmann(benchmark::State& state) {
  auto& f = Fixture::get();
  for (auto _ : state) benchmark::DoNotOptimize(read_json(f.dir / "index.json"));
}
BENCHMARK(BM_ListSessions_Nlohmann);

}  // namespace
