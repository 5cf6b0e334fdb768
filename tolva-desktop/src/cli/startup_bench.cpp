// How long `tolva-desktop --version` takes against `git --version`: the entry must stay light
// (at most one and a half times git's start), so nothing heavy may load before the options are
// parsed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>

extern char** environ;

namespace {

double spawn_ms(const char* program) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(program), const_cast<char*>("--version"), nullptr};
  auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, program, &actions, nullptr, argv, environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Alternates the two programs so that a busy machine slows both alike.
void BM_VersionAgainstGit(benchmark::State& state) {
  double tolva = 0, git = 0;
  for (auto _ : state) {
    tolva += spawn_ms(TOLVA_DESKTOP_BIN);
    git += spawn_ms("git");
  }
  double n = static_cast<double>(state.iterations());
  state.counters["tolva_ms"] = tolva / n;
  state.counters["git_ms"] = git / n;
  state.counters["ratio"] = git > 0 ? tolva / git : 0;
}
BENCHMARK(BM_VersionAgainstGit)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace
