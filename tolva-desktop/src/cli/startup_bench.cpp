// How quickly the executable starts, against `git --version` in the same run: `--version` (at
// most 1.3 times git's start) and the cockpit's MCP server as the agent CLI starts it, from its
// start to the answer to its first `tools/list` (at most 1.5 times git's start), with the peak
// resident memory of that server (at most 16 MB). The two programs alternate, so that a busy
// machine slows both alike.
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
#include <string>
#include <vector>

#include "base/src/fd.hpp"
#include "base/src/time.hpp"
#include "tolva-core/src/session/manager.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSession = "aaaa1111-0000-4000-8000-000000000001";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Starts `argv` with its output thrown away and waits for it.
double spawn_ms(std::vector<const char*> argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  argv.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv.data()),
                   environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  return ms_since(start);
}

// The home folder of the benchmark: a temporary one with one stored session, never the user's.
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
  tolva_core::session::SessionData data{.session = {.id = kSession,
                                                    .title = "Bench",
                                                    .created_at = base::now(),
                                                    .updated_at = base::now(),
                                                    .project_root = std::string(dir)}};
  store.save_session_data(data);
  tolva_core::session::SessionIndex index;
  index.sessions.push_back(data.session);
  store.save_index(index);
}

struct McpStart {
  double ms = 0;         // start to the answer to tools/list
  long peak_rss_kb = 0;  // of the server, over its whole life
  bool answered = false;
};

// One MCP server as the agent CLI starts it: the client sends its first requests at once, and
// the clock stops at the line that answers tools/list.
McpStart mcp_start() {
  base::Pipe in, out;
  if (!base::make_pipe(in) || !base::make_pipe(out)) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {TOLVA_DESKTOP_BIN, "--mcp-stdio", "--mcp-session", kSession, nullptr};
  McpStart result;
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
  while (!result.answered) {
    ssize_t n = ::read(out.read.get(), buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    for (size_t nl = got.find('\n'); nl != std::string::npos; nl = got.find('\n')) {
      std::string line = got.substr(0, nl);
      got.erase(0, nl + 1);
      if (line.find(R"("id":2)") != std::string::npos) result.answered = true;
    }
  }
  result.ms = ms_since(start);
  in.write.reset();  // the client hangs up; the server ends
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  result.peak_rss_kb = usage.ru_maxrss;
  return result;
}

void BM_VersionAgainstGit(benchmark::State& state) {
  double tolva = 0, git = 0;
  for (auto _ : state) {
    tolva += spawn_ms({TOLVA_DESKTOP_BIN, "--version"});
    git += spawn_ms({"git", "--version"});
  }
  double n = static_cast<double>(state.iterations());
  state.counters["tolva_ms"] = tolva / n;
  state.counters["git_ms"] = git / n;
  state.counters["ratio"] = git > 0 ? tolva / git : 0;
}
BENCHMARK(BM_VersionAgainstGit)->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_McpFirstToolsListAgainstGit(benchmark::State& state) {
  use_temporary_home();
  double mcp = 0, git = 0;
  long peak_kb = 0;
  for (auto _ : state) {
    McpStart run = mcp_start();
    if (!run.answered) {
      state.SkipWithError("the MCP server did not answer tools/list");
      return;
    }
    mcp += run.ms;
    peak_kb = std::max(peak_kb, run.peak_rss_kb);
    git += spawn_ms({"git", "--version"});
  }
  double n = static_cast<double>(state.iterations());
  state.counters["mcp_ms"] = mcp / n;
  state.counters["git_ms"] = git / n;
  state.counters["ratio"] = git > 0 ? mcp / git : 0;
  state.counters["peak_rss_mb"] = static_cast<double>(peak_kb) / 1024.0;
}
BENCHMARK(BM_McpFirstToolsListAgainstGit)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
