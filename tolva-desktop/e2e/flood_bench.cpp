// 100 MB of output through a session's terminal kept by tmux, to the page, in the real window:
// `cat` of a file of 100-character lines typed into the pane's shell, until the page's listener
// has heard the line after it and the terminal's screen shows it. CPU counted: the application
// with the children it reaped, every process under it (the web process, the tmux client) and the
// world's tmux server with what runs in its panes (the shell, cat). The target is twice what a
// plain xterm on the same display costs for the same file (`cat` as its program); beside it,
// `script -qc 'cat FILE' /dev/null`, the same file through a bare pseudo-terminal.
// Beside it, in the same run, tmux's own floor: the same file through a pane of the same tmux
// server to a control-mode client that reads and drops it, as the pane's output comes to us. And
// the emulator's: the same lines, made in the page, in the sizes the page's events had in the run
// before, handed to the page's dispatcher as the events of that terminal, so they reach the
// session's own emulator through its listener and feed with no host, tmux or IPC; the web
// process's CPU is counted for it as for the run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/process.hpp"
#include "base/testing/bench_spread.hpp"
#include "tolva-desktop/e2e/cockpit_world.hpp"
#include "tolva-desktop/e2e/proc_cpu.hpp"

namespace tolva_e2e {
namespace {

namespace fs = std::filesystem;
using base::testing::best;
using base::testing::median;
using base::testing::worst;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr size_t kFloodBytes = 100u << 20;
constexpr double kTargetRatio = 2.0;

// What both runs in the page share, after their `id` and `marker`: a listener that counts what
// reaches the page for the session until `marker` comes by, with the size of each event, and
// finish(), which waits until the terminal's screen shows the marker too (the emulator has parsed
// all before it) and leaves the result in window.__floodBench.
const char* const kHear = R"JS(
window.__floodBench = null;
let chars = 0, events = 0, tail = '', heard = null, shown = null;
const heardSizes = [];
const t0 = performance.now();
const stop = window.__TOLVA__.listen('pty:data', ({ payload }) => {
  if (heard !== null || payload?.session_id !== id) return;
  const { data } = payload;
  chars += data.length;
  events += 1;
  heardSizes.push(data.length);
  // Only the ends are joined: a copy of every event would cost the page more than it takes.
  if (data.includes(marker) || (tail + data.slice(0, marker.length)).includes(marker)) {
    heard = performance.now() - t0;
  }
  tail = data.slice(-marker.length);
});
const screen = () => document.querySelector('[data-testid=terminal] .xterm-rows')?.textContent ?? '';
const finish = async () => {
  while ((heard === null || shown === null) && performance.now() - t0 < 240000) {
    if (heard !== null && screen().includes(marker)) shown = performance.now() - t0;
    await new Promise((r) => requestAnimationFrame(() => r()));
  }
  stop();
  window.__floodBench = { finished: heard !== null && shown !== null, heard, shown, chars, events };
};
)JS";

// Types `command` into the session's terminal and hears its output until `marker`; keeps the
// sizes of its events for the emulator's floor.
std::string flood_script() {
  return std::string("const [id, command, marker] = arguments;") + kHear + R"JS(
(async () => {
  window.__floodSizes = heardSizes;
  window.__TOLVA__.invoke('pty_write', { sessionId: id, data: command + '\r' });
  await finish();
})();
)JS";
}

// The emulator's floor: the lines the pane wrote ("x" 99 times and CR LF), made here and handed
// to the page's dispatcher as "pty:data" of the session in the sizes of the last run's events,
// each in a task of its own as an event of the host's would be, waiting whenever the terminal's
// listener asks to, as the host does. Heard as the run is, until `marker`.
std::string emulator_floor_script() {
  return std::string("const [id, marker] = arguments;") + kHear + R"JS(
const dispatch = window.__TOLVA_DISPATCH__;
const sizes = window.__floodSizes ?? [];
const line = 'x'.repeat(99) + '\r\n';
const longest = sizes.reduce((a, b) => Math.max(a, b), 0);
const lines = line.repeat(Math.ceil(longest / line.length) + 1);
const channel = new MessageChannel();
const nextTask = () => new Promise((r) => { channel.port1.onmessage = () => r(); channel.port2.postMessage(0); });
(async () => {
  let at = 0;
  for (const size of sizes) {
    // Materialised, as a text the host's call brings is.
    const data = (' ' + lines.slice(at, at + size)).slice(1);
    at = (at + size) % line.length;
    await nextTask();
    await dispatch('pty:data', { session_id: id, data });
  }
  await nextTask();
  await dispatch('pty:data', { session_id: id, data: `\r\n${marker}\r\n` });
  await finish();
})();
)JS";
}

struct Bench : CockpitWindow {
  std::string session_id;
  fs::path flood;  // kFloodBytes of 100-character lines
};

double children_cpu() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Reads `fd` until `marker` has come by, dropping what it reads; throws when nothing comes for a
// minute.
void drain_until(int fd, std::string_view marker) {
  std::vector<char> buf(1 << 16);
  std::string tail;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) throw base::Error("the output stopped coming");
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) throw base::Error("the output ended before its marker");
    tail.append(buf.data(), static_cast<size_t>(n));
    if (tail.find(marker) != std::string::npos) return;
    tail.erase(0, tail.size() > marker.size() ? tail.size() - marker.size() : 0);
  }
}

// Reads what `fd` has until it is quiet for `quiet`.
void drain_quiet(int fd, std::chrono::milliseconds quiet) {
  std::vector<char> buf(1 << 16);
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, static_cast<int>(quiet.count())) > 0) {
    if (::read(fd, buf.data(), buf.size()) <= 0) return;
  }
}

void write_line(int fd, const std::string& line) {
  std::string_view rest(line);
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) throw base::Error("could not write to the tmux client");
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// CPU seconds of `script -qc 'cat FILE' /dev/null`, its output read and dropped.
double script_floor(const fs::path& file) {
  const double before = children_cpu();
  script_cat(file);
  return children_cpu() - before;
}

// CPU seconds of a plain xterm on the world's display showing the file (`cat` as its program):
// xterm with what it reaped, from its start to its end. The target is twice this.
double xterm_cpu(World& world, const fs::path& file) {
  const double before = children_cpu();
  base::Output out =
      base::run({.argv = {"xterm", "-geometry", "160x45+0+0", "-fa", "DejaVu Sans Mono", "-fs",
                          "11", "-e", "cat", file.string()},
                 .env = world.env()});
  if (!out.status.success()) throw base::Error("xterm failed: " + out.err);
  return children_cpu() - before;
}

// CPU seconds the world's tmux server (with cat and the shell in its pane) and a control client
// spend on the file: a session of its own, with the history Tolva's panes have, whose output a
// control client reads and drops.
double tmux_floor(World& world, const fs::path& file, int run) {
  const auto env = world.env();
  const std::string name = fmt::format("flood-floor-{}", run);
  const std::string target = "=" + name + ":";
  auto tmux = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "tmux");
    if (!base::run({.argv = args, .env = env}).status.success()) {
      throw base::Error("tmux refused " + args[1]);
    }
  };
  tmux({"new-session", "-d", "-s", name, "-x", "200", "-y", "50", "-c", world.home.string()});
  tmux({"set-option", "-t", target, "history-limit", "50000", ";", "new-window", "-d", "-t", target,
        ";", "kill-window", "-t", target});
  tmux({"set-option", "-t", target, "status", "off"});
  base::ProcessSpec spec{.argv = {"tmux", "-u", "-C", "attach-session", "-t", "=" + name},
                         .env = env,
                         .in = base::Stdio::Pipe,
                         .out = base::Stdio::Pipe,
                         .err = base::Stdio::Null};
  base::Process client = base::Process::spawn(spec);
  write_line(client.stdin_fd(), "refresh-client -C 200x50\n");
  drain_quiet(client.stdout_fd(), 1s);
  const double before = cpu_seconds(client.pid());
  double server_before = 0;
  for (int server : tmux_servers(world.home)) server_before += tree_cpu_seconds(server);
  const std::string marker = fmt::format("__FLOOR_END_{}__", run);
  // In double quotes the '' reaches the shell, so only the line echo prints is the marker.
  write_line(client.stdin_fd(),
             fmt::format("send-keys -t '{}' -l \"cat {}; echo __FLOOR_''END_{}__\"\n"
                         "send-keys -t '{}' Enter\n",
                         target, file.string(), run, target));
  drain_until(client.stdout_fd(), marker);
  double server_after = 0;
  for (int server : tmux_servers(world.home)) server_after += tree_cpu_seconds(server);
  const double spent = cpu_seconds(client.pid()) - before + server_after - server_before;
  tmux({"kill-session", "-t", "=" + name});
  return spent;
}

// Starts `script` in the page and waits for the result it leaves.
json run_in_page(CockpitPage& page, const std::string& script, const json& args) {
  page.js(script, args);
  const auto end = std::chrono::steady_clock::now() + 5min;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(200ms);
    json r = page.js("return window.__floodBench;");
    if (r.is_object()) return r;
  }
  throw base::Error("the page's run never ended");
}

std::unique_ptr<Bench> setup() {
  auto b = std::make_unique<Bench>();
  if (!b->open("flood-bench")) throw base::Error("the cockpit never showed");
  // A plain shell in the pane.
  b->page->invoke("set_agent_command", {{"project", nullptr}, {"command", ""}});
  b->session_id = b->page->invoke("create_session", {{"title", "Flood"}})["session"]["session_id"];
  if (!b->page->reload()) throw base::Error("the sidebar shows no session");
  b->page->click(fmt::format(".row[data-session='{}']", b->session_id));
  if (!eventually(
          [&] {
            return b->page->invoke("pty_alive", {{"sessionId", b->session_id}}) == true;
          },
          30s)) {
    throw base::Error("the session's terminal never opened");
  }
  if (b->page->invoke("agent_status", {{"sessionId", b->session_id}}).value("persisted", false) !=
      true) {
    throw base::Error("the session's terminal is not kept by tmux");
  }
  b->flood = b->world.harness.home / "flood.txt";
  std::string line(99, 'x');
  line += '\n';
  std::string block;
  for (int i = 0; i < 1024; ++i) block += line;
  std::ofstream out(b->flood, std::ios::binary);
  for (size_t n = 0; n < kFloodBytes / block.size(); ++n) out << block;
  // The shell's prompt is there before the first run.
  std::this_thread::sleep_for(2s);
  return b;
}

void TmuxPaneFloodOf100MB(benchmark::State& state) {
  if (!can_run()) {
    state.SkipWithError("Xvfb, WebKitWebDriver or xdotool is missing");
    return;
  }
  if (!on_path("tmux") || !on_path("script") || !on_path("xterm")) {
    state.SkipWithError("tmux, script or xterm is missing");
    return;
  }
  std::unique_ptr<Bench> b;
  try {
    b = setup();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  std::vector<double> tolva, app, web, under, tmux, script, floor, ratio, floor_ratio, page_mb_s,
      events, emulator, emulator_ratio, own_ratio, emulator_mb_s, xterm, vs_xterm;
  std::vector<std::string> threads;  // each run's, as threads_spent tells them
  int run = 0;
  for (auto _ : state) {
    ++run;
    try {
      const double bare = script_floor(b->flood);
      const double own = tmux_floor(b->world.harness, b->flood, run);
      const double plain = xterm_cpu(b->world.harness, b->flood);
      // A marker of its own each run, as the last run's may still be on the screen; the quotes
      // keep the typed command from showing it.
      const std::string marker = fmt::format("__FLOOD_END_{}__", run);
      const std::string command =
          fmt::format("cat {}; echo __FLOOD_''END_{}__", b->flood.string(), run);
      const Cpu before = world_cpu(b->world.harness);
      json r = run_in_page(*b->page, flood_script(), json::array({b->session_id, command, marker}));
      const Cpu after = world_cpu(b->world.harness);
      if (!r.value("finished", false)) throw base::Error("the output never came through whole");
      const double spent = after.app - before.app + after.web - before.web + after.under -
                           before.under + after.tmux - before.tmux;
      tolva.push_back(spent);
      app.push_back(after.app - before.app);
      web.push_back(after.web - before.web);
      under.push_back(after.under - before.under);
      threads.push_back(fmt::format(
          "run {}: {:.2f} CPU-s; application: {}; web process: {}", run, spent,
          threads_spent(before.app_threads, after.app_threads, app.back(),
                        "ended threads, reaped children"),
          threads_spent(before.web_threads, after.web_threads, web.back(), "ended threads")));
      tmux.push_back(after.tmux - before.tmux);
      script.push_back(bare);
      floor.push_back(own);
      ratio.push_back(spent / bare);
      xterm.push_back(plain);
      vs_xterm.push_back(spent / plain);
      floor_ratio.push_back(own / bare);
      page_mb_s.push_back(static_cast<double>(kFloodBytes) / (1 << 20) /
                          (r["heard"].get<double>() / 1000));
      events.push_back(r["events"].get<double>());

      const Cpu page_before = world_cpu(b->world.harness);
      const std::string floor_marker = fmt::format("__EMULATOR_END_{}__", run);
      json f = run_in_page(*b->page, emulator_floor_script(),
                           json::array({b->session_id, floor_marker}));
      const Cpu page_after = world_cpu(b->world.harness);
      // The run's text and the marker's line after it.
      if (!f.value("finished", false) ||
          f["chars"].get<double>() != r["chars"].get<double>() + floor_marker.size() + 4) {
        throw base::Error("the emulator's floor did not get the run's output whole");
      }
      const double alone = page_after.web - page_before.web;
      emulator.push_back(alone);
      emulator_mb_s.push_back(static_cast<double>(kFloodBytes) / (1 << 20) /
                              (f["heard"].get<double>() / 1000));
      emulator_ratio.push_back(alone / bare);
      own_ratio.push_back((spent - own - alone) / bare);
      threads.push_back(fmt::format(
          "run {}, the emulator alone: web process {:.2f} CPU-s: {}", run, alone,
          threads_spent(page_before.web_threads, page_after.web_threads, alone, "ended threads")));
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  b->page->invoke("pty_end", {{"sessionId", b->session_id}});

  state.counters["tolva_cpu_s"] = median(tolva);
  state.counters["tolva_min_cpu_s"] = best(tolva);
  state.counters["tolva_max_cpu_s"] = worst(tolva);
  state.counters["app_cpu_s"] = median(app);
  state.counters["web_cpu_s"] = median(web);
  state.counters["other_under_app_cpu_s"] = median(under);
  state.counters["tmux_server_cpu_s"] = median(tmux);
  state.counters["script_cpu_s"] = median(script);
  state.counters["tmux_floor_cpu_s"] = median(floor);
  state.counters["vs_script"] = median(ratio);
  state.counters["vs_script_min"] = best(ratio);
  state.counters["vs_script_max"] = worst(ratio);
  state.counters["tmux_floor_vs_script"] = median(floor_ratio);
  state.counters["target_vs_script"] = kTargetRatio;
  state.counters["emulator_floor_cpu_s"] = median(emulator);
  state.counters["emulator_floor_vs_script"] = median(emulator_ratio);
  state.counters["own_share_vs_script"] = median(own_ratio);
  state.counters["page_MB_s"] = median(page_mb_s);
  state.counters["emulator_floor_MB_s"] = median(emulator_mb_s);
  state.counters["events"] = median(events);
  state.counters["xterm_cpu_s"] = median(xterm);
  state.counters["vs_xterm"] = median(vs_xterm);
  state.counters["target_vs_xterm"] = kTargetRatio;
  std::printf(
      "100 MB through a tmux pane to the page: %.2f CPU-s (median of %zu, %.2f-%.2f; "
      "application %.2f, web process %.2f, the other processes under the application %.2f, tmux "
      "server and pane %.2f), %.2f x `script -qc cat` (%.2f CPU-s; %.2f-%.2f x); target <= %.1f "
      "x; tmux's own floor, the same bytes to a control client of its own: %.2f CPU-s, %.2f x "
      "`script -qc cat`; the emulator's floor, the same text made in the page and handed to the "
      "terminal's listener: %.2f CPU-s (%.2f-%.2f), %.2f x; Tolva's own share (all less the "
      "two floors): %.2f x (%.2f-%.2f); the page heard %.1f MB/s, the emulator's floor %.1f MB/s\n",
      median(tolva), tolva.size(), best(tolva), worst(tolva), median(app), median(web),
      median(under), median(tmux), median(ratio), median(script), best(ratio), worst(ratio),
      kTargetRatio, median(floor), median(floor_ratio), median(emulator), best(emulator),
      worst(emulator), median(emulator_ratio), median(own_ratio), best(own_ratio), worst(own_ratio),
      median(page_mb_s), median(emulator_mb_s));
  std::printf(
      "beside xterm on the same display: %.2f CPU-s for the same file, Tolva %.2f x (%.2f-%.2f); "
      "target <= %.1f x\n",
      median(xterm), median(vs_xterm), best(vs_xterm), worst(vs_xterm), kTargetRatio);
  for (const std::string& line : threads) std::printf("  %s\n", line.c_str());
}
BENCHMARK(TmuxPaneFloodOf100MB)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tolva_e2e
