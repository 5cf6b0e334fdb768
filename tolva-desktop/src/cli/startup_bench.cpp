// How quickly the executable starts, against `git --version` in the same run: `--version` and
// the cockpit's MCP server as the agent CLI starts it with a store of 105 sessions, from its
// start until it has answered `tools/list` and exited (at most 1.3 times git's start to its
// exit), with the peak resident memory of that server (at most 16 MB). Wall and CPU time (the
// child's own, from wait4) of every run, min, median and max; the first runs (cold) apart. The
// two programs alternate, so that a busy machine slows both alike.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/src/fd.hpp"
#include "base/src/ids.hpp"
#include "base/src/time.hpp"
#include "base/testing/bench_spread.hpp"
#include "tolva-core/src/session/manager.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSession = "aaaa1111-0000-4000-8000-000000000001";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// What one process cost from its start to its exit: wall time, and its CPU time (user and
// system, its children included), in milliseconds.
struct Run {
  double wall = 0;
  double cpu = 0;
  long peak_rss_kb = 0;
};

Run waited(pid_t pid, Clock::time_point start) {
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return Run{ms_since(start), ms(usage.ru_utime) + ms(usage.ru_stime), usage.ru_maxrss};
}

// Starts `argv` with its output thrown away and waits for it.
Run spawn_run(std::vector<const char*> argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  argv.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = -1;
  Run run;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv.data()),
                   environ) == 0) {
    run = waited(pid, start);
  }
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

using base::testing::Spread;

// Runs `tolva` and `git --version` in turn; the first `cold` runs of each are reported apart.
void against_git(benchmark::State& state, const std::function<Run()>& tolva, int cold = 1) {
  Spread wall, cpu, git_wall, git_cpu, cold_wall, cold_git_wall;
  long peak_kb = 0;
  int n = 0;
  for (auto _ : state) {
    Run t = tolva();
    Run g = spawn_run({"git", "--version"});
    if (t.wall == 0) {
      state.SkipWithError("the server did not answer tools/list");
      return;
    }
    peak_kb = std::max(peak_kb, t.peak_rss_kb);
    if (n++ < cold) {
      cold_wall.v.push_back(t.wall);
      cold_git_wall.v.push_back(g.wall);
      continue;
    }
    wall.v.push_back(t.wall);
    cpu.v.push_back(t.cpu);
    git_wall.v.push_back(g.wall);
    git_cpu.v.push_back(g.cpu);
  }
  wall.put(state, "wall_ms");
  git_wall.put(state, "git_wall_ms");
  cpu.put(state, "cpu_ms");
  git_cpu.put(state, "git_cpu_ms");
  state.counters["cold_wall_ms"] = cold_wall.median();
  state.counters["cold_git_wall_ms"] = cold_git_wall.median();
  state.counters["wall_per_git"] = wall.median() / git_wall.median();
  state.counters["cpu_per_git"] = git_cpu.median() > 0 ? cpu.median() / git_cpu.median() : 0;
  state.counters["peak_rss_mb"] = static_cast<double>(peak_kb) / 1024.0;
}

// The home folder of the benchmark: a temporary one with 105 stored sessions of 20 messages
// each (the server's own among them), never the user's.
void use_temporary_home() {
  static bool done = false;
  if (done) return;
  done = true;
  static char dir[] = "/tmp/tolva-bench-XXXXXX";
  if (!::mkdtemp(dir)) std::abort();
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  ::setenv("HOME", dir, 1);
  tolva_core::session::SessionManager store;
  tolva_core::session::SessionIndex index;
  for (int i = 0; i < 105; ++i) {
    tolva_core::session::SessionData data{
        .session = {.id = i == 0 ? std::string(kSession) : base::uuid_v4(),
                    .title = "Bench " + std::to_string(i),
                    .created_at = base::now(),
                    .updated_at = base::now(),
                    .message_count = 20,
                    .project_root = std::string(dir)}};
    for (int m = 0; m < 20; ++m) {
      data.messages.push_back({.id = base::uuid_v4(),
                               .role = m % 2 ? "assistant" : "user",
                               .content = "Please look at src/store.rs and say why it is slow.",
                               .timestamp = base::now()});
    }
    store.save_session_data(data);
    index.sessions.push_back(data.session);
  }
  store.save_index(index);
}

// One MCP server as the agent CLI starts it: the client sends its first requests at once and
// hangs up once tools/list is answered; the run ends when the server has exited. A wall time of
// 0 when tools/list was never answered.
Run mcp_run() {
  base::Pipe in, out;
  if (!base::make_pipe(in) || !base::make_pipe(out)) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {TOLVA_DESKTOP_BIN, "--mcp-stdio", "--mcp-session", kSession, nullptr};
  auto start = Clock::now();
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  in.read.reset();
  out.write.reset();
  if (rc != 0) std::abort();
  std::string requests =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
      R"("capabilities":{},"clientInfo":{"name":"claude-code","version":"2.0"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\n";
  if (::write(in.write.get(), requests.data(), requests.size()) !=
      static_cast<ssize_t>(requests.size())) {
    std::abort();
  }
  std::string got;
  char buf[65536];
  bool answered = false;
  while (!answered) {
    ssize_t n = ::read(out.read.get(), buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    for (size_t nl = got.find('\n'); nl != std::string::npos; nl = got.find('\n')) {
      std::string line = got.substr(0, nl);
      got.erase(0, nl + 1);
      if (line.find(R"("id":2)") != std::string::npos) answered = true;
    }
  }
  in.write.reset();  // the client hangs up; the server ends
  Run run = waited(pid, start);
  if (!answered) run.wall = 0;
  return run;
}

void BM_VersionAgainstGit(benchmark::State& state) {
  against_git(state, [] { return spawn_run({TOLVA_DESKTOP_BIN, "--version"}); });
}
BENCHMARK(BM_VersionAgainstGit)->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_McpStartToExitAgainstGit(benchmark::State& state) {
  use_temporary_home();
  against_git(state, mcp_run);
}
BENCHMARK(BM_McpStartToExitAgainstGit)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
