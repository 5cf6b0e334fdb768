// The store's reads and writes beside plain nlohmann::json reads of the same files, on 100
// sessions of 200 messages each, and add_message beside the same bytes' floor in stores of
// thousands of sessions.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/src/fd.hpp"
#include "base/src/files.hpp"
#include "base/src/ids.hpp"
#include "base/src/record.hpp"
#include "base/src/time.hpp"
#include "base/testing/bench_spread.hpp"
#include "tolva-core/src/session/manager.hpp"

namespace {

namespace fs = std::filesystem;
using base::testing::best;
using base::testing::median;
using base::testing::worst;
using tolva_core::session::Session;
using tolva_core::session::SessionData;
using tolva_core::session::SessionIndex;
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

// A store of `count` sessions with 20 messages each, written directly (creating them one by one
// would prune the store back to 100).
struct LargeStore {
  fs::path home;
  fs::path dir;
  std::vector<std::string> ids;

  explicit LargeStore(size_t count) {
    char tmpl[] = "/tmp/tolva-bench-XXXXXX";
    home = ::mkdtemp(tmpl);
    ::setenv("HOME", home.c_str(), 1);
    SessionManager store;
    dir = store.sessions_dir();
    SessionIndex index;
    for (size_t s = 0; s < count; ++s) {
      SessionData data;
      data.session = Session{.id = base::uuid_v4(),
                             .title = fmt::format("session {}", s),
                             .created_at = base::now(),
                             .updated_at = base::now(),
                             .message_count = 20,
                             .project_root = "/home/dev/src/project"};
      for (size_t i = 0; i < 20; ++i) data.messages.push_back(message(i));
      store.save_session_data(data);
      index.sessions.push_back(data.session);
      ids.push_back(data.session.id);
    }
    store.save_index(index);
  }
  ~LargeStore() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Writes `text` to a temporary file beside `path` and renames it over `path`.
void replace_file(const fs::path& path, const std::string& text) {
  const fs::path tmp = path.parent_path() / ("." + path.filename().string() + ".floor.tmp");
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid() ||
      ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::abort();
  }
  fd.reset();  // closed before the rename, as the store's own writes are
  fs::rename(tmp, path);
}

// What any add_message must do with the same bytes: parse the record and the index, add the
// message, move the entry to the head, and write each to a temporary file renamed over it; over
// the store's own files when `in_place`, else over files of their own beside them.
void floor_add_message(const fs::path& dir, const std::string& id, const nlohmann::json& m,
                       bool in_place) {
  const fs::path record = dir / (id + ".json");
  const fs::path index_path = dir / "index.json";
  nlohmann::json data = read_json(record);
  nlohmann::json index = read_json(index_path);
  data["messages"].push_back(m);
  data["session"]["message_count"] = data["messages"].size();
  auto& sessions = index["sessions"];
  for (auto it = sessions.begin(); it != sessions.end(); ++it) {
    if ((*it)["id"] == id) {
      sessions.erase(it);
      break;
    }
  }
  sessions.insert(sessions.begin(), data["session"]);
  for (const auto& [path, value] : {std::pair{record, &data}, std::pair{index_path, &index}}) {
    fs::path to = in_place ? path : dir / ("floor-" + path.filename().string());
    replace_file(to, value->dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

// What writing the same bytes costs: the record and the index as add_message leaves them, each
// read, then written to a temporary file renamed over a file of its own beside it (over the
// store's own files it would be one more writer of the index between two messages).
void floor_same_bytes(const fs::path& dir, const std::string& id) {
  for (const fs::path& path : {dir / (id + ".json"), dir / "index.json"}) {
    const bool record = path.filename() != "index.json";
    replace_file(dir / (record ? "floor-bytes-record.json" : "floor-bytes-index.json"),
                 *base::read_file_if_exists(path));
  }
}

// The time is add_message's CPU time. Beside it, in the same run and turn about on the same
// store: "per_floor", over parsing and writing both files with nlohmann::json, and
// "per_same_bytes", over writing the bytes add_message wrote (medians). Warm, the messages follow
// one another; cold, someone else rewrote the index (the nlohmann::json floor, with another
// session moved to the head) before each one. The first call of the process ("first_ms") is
// apart: it also looks through the folder for temporary files left behind.
void BM_AddMessage_LargeStore(benchmark::State& state) {
  LargeStore store(static_cast<size_t>(state.range(0)));
  const bool cold = state.range(1) != 0;
  const SessionMessage m = message(1);
  const nlohmann::json m_json = nlohmann::json::parse(base::json::to_compact(m));
  std::vector<double> measured, floor, bytes;
  size_t i = 0;
  double first = -1;
  for (auto _ : state) {
    const std::string& id = store.ids[i++ % store.ids.size()];
    double start = cpu_seconds();
    SessionManager manager;
    manager.add_message(id, m);
    double took = cpu_seconds() - start;
    start = cpu_seconds();
    floor_same_bytes(store.dir, id);
    bytes.push_back(cpu_seconds() - start);
    start = cpu_seconds();
    floor_add_message(store.dir, store.ids[i++ % store.ids.size()], m_json, cold);
    floor.push_back(cpu_seconds() - start);
    state.SetIterationTime(took);
    if (first < 0) {
      first = took;
      continue;
    }
    measured.push_back(took);
  }
  state.counters["first_ms"] = first * 1e3;
  if (measured.empty()) return;
  state.counters["min_ms"] = best(measured) * 1e3;
  state.counters["median_ms"] = median(measured) * 1e3;
  state.counters["max_ms"] = worst(measured) * 1e3;
  state.counters["same_bytes_ms"] = median(bytes) * 1e3;
  state.counters["per_same_bytes"] = median(measured) / median(bytes);
  state.counters["per_floor"] = median(measured) / median(floor);
}
BENCHMARK(BM_AddMessage_LargeStore)
    ->ArgNames({"sessions", "cold"})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({5000, 0})
    ->Args({5000, 1})
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
