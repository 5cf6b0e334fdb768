// What one burst of file changes costs the page: a build writes 10,000 new files of three lines
// under a source folder of the session shown with its review panel open, and one
// "worktree:changed" follows. The web process's CPU time from the first write until the panel
// shows every file and the page is quiet again, beside the floor: the CPU time of the git
// commands of the diff the panel asks for, run on the same worktree. The writer's own CPU time is
// reported too.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/src/error.hpp"
#include "base/testing/git_repo.hpp"
#include "tolva-core/src/worktree/manager.hpp"
#include "tolva-desktop/e2e/cockpit_world.hpp"
#include "tolva-desktop/e2e/proc_cpu.hpp"

namespace tolva_e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kFiles = 10000;
constexpr int kBefore = 2;  // the session's notes.txt and src/lib.txt

double thread_cpu() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double children_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  auto s = [](const timeval& v) {
    return static_cast<double>(v.tv_sec) + static_cast<double>(v.tv_usec) / 1e6;
  };
  return s(u.ru_utime) + s(u.ru_stime);
}

// The count of files the review panel shows, or -1 before it shows any.
int shown_files(CockpitPage& page) {
  json text = page.js(
      "const b = document.querySelector('[data-testid=review-panel] .toolbar button');"
      "return b ? b.textContent : null;");
  if (!text.is_string()) return -1;
  std::string s = text.get<std::string>();
  size_t digit = s.find_first_of("0123456789");
  return digit == std::string::npos ? -1 : std::stoi(s.substr(digit));
}

void BM_BurstOfTenThousandNewFiles(benchmark::State& state) {
  if (!can_run()) {
    state.SkipWithError("Xvfb, WebKitWebDriver or xdotool is missing");
    return;
  }
  CockpitWindow b;
  std::string id;
  fs::path folder;
  try {
    if (!b.open("change-bench")) throw base::Error("the cockpit never showed");
    id = b.page->session_with_work("Build");
    folder = b.page->invoke("ensure_session_workdir", {{"sessionId", id}}).get<std::string>();
    // The source folder the build writes under is there before the session is shown (a folder
    // made at the top afterwards is not watched inside).
    base::testing::write_file(folder / "src" / "lib.txt", "lib\n");
    if (!b.page->reload()) throw base::Error("the sidebar shows no session");
    b.page->click(fmt::format("[data-testid=sidebar] .row[data-session=\"{}\"]", id));
    if (!eventually([&] { return shown_files(*b.page) == kBefore; }, 15s)) {
      throw base::Error("the review panel never showed the session's diff");
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  std::this_thread::sleep_for(3s);

  double web = 0, writer = 0, floor = 0, shown_ms = 0;
  for (auto _ : state) {
    const int app = b.world.harness.app_process();
    if (app == 0) {
      state.SkipWithError("the application is not running");
      return;
    }
    const std::vector<int> helpers = descendants(app);
    const double web0 = cpu_seconds(helpers);
    const auto t0 = std::chrono::steady_clock::now();
    const double w0 = thread_cpu();
    for (int i = 0; i < kFiles; ++i) {
      base::testing::write_file(folder / fmt::format("src/gen/m{}/f{}.txt", i % 100, i),
                                fmt::format("generated {0}\nvalue = {0}\nend\n", i));
    }
    writer += thread_cpu() - w0;
    if (!eventually([&] { return shown_files(*b.page) == kBefore + kFiles; }, 120s)) {
      b.page->screenshot("bench-burst-missing");
      state.SkipWithError("the panel never showed the new files");
      return;
    }
    shown_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // Quiet again: no more than a tick of CPU over a second.
    for (double last = cpu_seconds(helpers);;) {
      std::this_thread::sleep_for(1s);
      double now = cpu_seconds(helpers);
      if (now - last <= 0.011) break;
      last = now;
    }
    web += cpu_seconds(helpers) - web0;

    // The floor: the same diff's git commands, run from here on the same worktree.
    const char* home = std::getenv("HOME");
    const std::string own_home = home ? home : "";
    ::setenv("HOME", b.world.harness.home.c_str(), 1);
    const double c0 = children_cpu();
    benchmark::DoNotOptimize(tolva_core::worktree::WorktreeManager(b.world.repo).diff(id));
    floor += children_cpu() - c0;
    ::setenv("HOME", own_home.c_str(), 1);
    state.SetIterationTime(web);

    fs::remove_all(folder / "src" / "gen");
    if (!eventually([&] { return shown_files(*b.page) == kBefore; }, 60s)) {
      state.SkipWithError("the panel never dropped the new files");
      return;
    }
    std::this_thread::sleep_for(3s);
  }
  b.page->screenshot("bench-burst");
  b.page.reset();
  if (!b.world.harness.close_window(b.session)) std::printf("the window did not close\n");

  const double n = static_cast<double>(state.iterations());
  state.counters["web_cpu_s"] = web / n;
  state.counters["git_diff_cpu_s"] = floor / n;
  state.counters["writer_cpu_s"] = writer / n;
  state.counters["shown_ms"] = shown_ms / n;
  state.counters["per_git_diff"] = floor > 0 ? web / floor : 0;
}
BENCHMARK(BM_BurstOfTenThousandNewFiles)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolva_e2e
