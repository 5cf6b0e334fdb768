// Keystroke echo in the real window: a key pressed through the X server (XTest, as a keyboard
// does) until its character shows in the X server's pixels, at the cursor of a session's terminal
// (a shell in a tmux pane on the world's own server) while 1, 20 and 50 sessions' terminals are
// attached; and beside it on the same display a plain xterm running a shell, measured the same
// way. A cell shows a character when it holds many colours at once (a glyph's edges are drawn in
// shades); a cursor, lit or not, is one or two. Each key is taken back with BackSpace, whose echo
// is waited for and not counted. Beside it, in the same run, the web view's floor: the same key
// caught by the page and drawn straight into the same cell, with no host, tmux or emulator. And
// the page records when the key reached it, went to the host, came back and was drawn, so each
// stage's share is told. Target: median <= 16 ms and p95 <= 33 ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/process.hpp"
#include "tolva-desktop/e2e/cockpit_world.hpp"

// Last: Xlib's macros (Status, None, ...) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace tolva_e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kEchoes = 60;
constexpr int kWarmUp = 5;
constexpr double kMedianTarget = 16, kP95Target = 33;
// A cell with this many colours shows a character.
constexpr size_t kGlyphColours = 4;
constexpr auto kEchoLimit = 2s;
constexpr auto kPoll = std::chrono::microseconds(250);

// A rectangle of a window's pixels: one character cell.
struct Cell {
  Window window = 0;
  int x = 0, y = 0, width = 0, height = 0;
};

size_t colours(Display* display, const Cell& cell) {
  XImage* image =
      XGetImage(display, cell.window, cell.x, cell.y, cell.width, cell.height, AllPlanes, ZPixmap);
  if (!image) return 0;
  std::unordered_set<unsigned long> seen;
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) seen.insert(XGetPixel(image, x, y));
  }
  XDestroyImage(image);
  return seen.size();
}

void key(Display* display, KeySym sym) {
  const KeyCode code = XKeysymToKeycode(display, sym);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  XFlush(display);
}

// Polls the cell until `shown` says so of its colours; the milliseconds it took, none past the
// limit.
template <class Pred>
std::optional<double> until_cell(Display* display, const Cell& cell, Pred shown,
                                 std::chrono::steady_clock::time_point t0) {
  while (true) {
    const size_t n = colours(display, cell);
    const auto now = std::chrono::steady_clock::now();
    if (shown(n)) return std::chrono::duration<double, std::milli>(now - t0).count();
    if (now - t0 > kEchoLimit) return std::nullopt;
    // The X server draws what it is asked between two looks.
    std::this_thread::sleep_for(kPoll);
  }
}

double wall_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One echo: when its key was pressed and when its character showed, in ms of the wall clock (the
// page's clock too), and the time between.
struct Echo {
  double pressed = 0, shown = 0, ms = 0;
};

// Types a "w" and takes it back, kEchoes times after a few not counted.
std::vector<Echo> echoes(Display* display, const Cell& cell) {
  std::vector<Echo> out;
  for (int i = 0; i < kWarmUp + kEchoes; ++i) {
    if (colours(display, cell) >= kGlyphColours) {
      throw base::Error("the cursor's cell is not empty");
    }
    const double pressed = wall_ms();
    const auto t0 = std::chrono::steady_clock::now();
    key(display, XK_w);
    auto shown = until_cell(
        display, cell, [](size_t n) { return n >= kGlyphColours; }, t0);
    if (!shown) throw base::Error("a key's echo never showed");
    if (i >= kWarmUp) out.push_back({pressed, pressed + *shown, *shown});
    key(display, XK_BackSpace);
    if (!until_cell(
            display, cell, [](size_t n) { return n < kGlyphColours; },
            std::chrono::steady_clock::now())) {
      throw base::Error("a key taken back still shows");
    }
  }
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

Display* open_display(const std::string& name) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (Display* display = XOpenDisplay(name.c_str())) return display;
    std::this_thread::sleep_for(100ms);
  }
  throw base::Error("could not open the X display " + name);
}

Window window_of(const std::string& id) { return static_cast<Window>(std::stoul(id)); }

// The cursor's cell of the selected session's terminal, in the window's pixels.
Cell terminal_cursor(CockpitPage& page, const std::string& window) {
  json r = page.js(
      "const c = document.querySelector('[data-testid=terminal] .xterm-rows .xterm-cursor');"
      "if (!c) return null;"
      "const r = c.getBoundingClientRect();"
      "return [r.left, r.top, r.width, r.height];");
  if (!r.is_array()) throw base::Error("the terminal shows no cursor");
  // A pixel in from each edge: a neighbour's glyph may reach over.
  Cell cell{window_of(window), static_cast<int>(r[0].get<double>()) + 1,
            static_cast<int>(r[1].get<double>()) + 1, static_cast<int>(r[2].get<double>()) - 2,
            static_cast<int>(r[3].get<double>()) - 2};
  if (cell.width <= 0 || cell.height <= 0) throw base::Error("the cursor has no size");
  return cell;
}

// Opens `ids`' terminals (each stays attached, as after the user showed it once), the last one
// shown with the keyboard's focus.
void attach(CockpitWindow& b, const std::vector<std::string>& ids) {
  for (size_t i = 0; i + 1 < ids.size(); ++i) {
    if (b.page->invoke("pty_alive", {{"sessionId", ids[i]}}) == true) continue;
    json dir = b.page->invoke("ensure_session_workdir", {{"sessionId", ids[i]}});
    b.page->invoke(
        "pty_open",
        {{"sessionId", ids[i]}, {"cwd", dir}, {"command", nullptr}, {"cols", 120}, {"rows", 40}});
  }
  const std::string row =
      fmt::format("[data-testid=sidebar] .row[data-session=\"{}\"]", ids.back());
  b.page->js("document.querySelector(arguments[0])?.scrollIntoView({block: 'center'});",
             json::array({row}));
  b.page->click(row);
  if (!eventually(
          [&] {
            return b.page->invoke("pty_alive", {{"sessionId", ids.back()}}) == true;
          },
          60s)) {
    throw base::Error("the session's terminal never opened");
  }
  if (!eventually([&] { return b.page->terminal_prompt_shown(); }, 20s)) {
    throw base::Error("the shell's prompt never showed");
  }
  b.world.harness.xdotool({"windowfocus", "--sync", b.world.harness.window_id()});
  b.page->click("[data-testid=terminal] .xterm-screen");
  if (!eventually([&] { return b.page->find("[data-testid=terminal] .xterm.focus").has_value(); },
                  10s)) {
    throw base::Error("the terminal never took the focus");
  }
}

struct Figures {
  double median = 0, p95 = 0;
};

Figures figures(const std::vector<Echo>& echoes) {
  std::vector<double> v;
  for (const Echo& e : echoes) v.push_back(e.ms);
  return {percentile(v, 0.5), percentile(v, 0.95)};
}

// Records in the page, on the wall clock, when each "w" reached the page as a key, when the page
// sent it to the host, when its echo came back from the host and when the emulator drew it into
// the page.
const char* const kStages = R"JS(
const now = () => performance.timeOrigin + performance.now();
const s = (window.__echoStages = { key: [], sent: [], heard: [], drawn: [] });
document.addEventListener('keydown', (e) => { if (e.key === 'w') s.key.push(now()); }, true);
document.addEventListener('tolva:request', (e) => {
  try {
    const m = JSON.parse(e.detail).message;
    if (m.cmd === 'pty_write' && m.args?.data === 'w') s.sent.push(now());
  } catch {}
}, true);
window.__TOLVA__.listen('pty:data', ({ payload }) => {
  if (payload?.data === 'w') s.heard.push(now());
});
// The emulator's rows changed after an echo came: it has drawn it into the page.
new MutationObserver(() => {
  if (s.heard.length > s.drawn.length) s.drawn.push(now());
}).observe(document.querySelector('[data-testid=terminal] .xterm-rows'),
  { subtree: true, childList: true, characterData: true });
)JS";

// The web view's own floor: the key, caught in the page before the terminal sees it, puts its
// character straight into an element over the cursor's cell (Backspace takes it out), with no
// host, tmux or emulator on the way. Its listener and element go with `off`.
const char* const kViewFloor = R"JS(
const [left, top, width, height, off] = arguments;
const cell = document.createElement('div');
Object.assign(cell.style, {
  position: 'fixed', left: `${left}px`, top: `${top}px`, width: `${width}px`,
  height: `${height}px`, zIndex: 100, font: `${height - 2}px monospace`, lineHeight: `${height}px`,
  background: getComputedStyle(document.body).backgroundColor, color: 'currentColor',
});
document.body.append(cell);
const key = (e) => {
  if (e.key !== 'w' && e.key !== 'Backspace') return;
  e.preventDefault();
  e.stopPropagation();
  cell.textContent = e.key === 'w' ? 'w' : '';
};
window.addEventListener('keydown', key, true);
window[off] = () => { window.removeEventListener('keydown', key, true); cell.remove(); };
)JS";

// Where an echo's time goes, as the medians of its stages: from the X server to the page's key,
// the page to the host, the host through tmux and the shell and back to the page, the emulator
// drawing it into the page, and the web view until the X server has the pixels.
struct Stages {
  double to_page = 0, to_host = 0, round_trip = 0, to_rows = 0, to_pixels = 0;
  bool whole = false;
};

Stages stages(CockpitPage& page, const std::vector<Echo>& echoes) {
  json s = page.js("return window.__echoStages;");
  Stages out;
  const size_t n = echoes.size();
  for (const char* name : {"key", "sent", "heard", "drawn"}) {
    if (!s.is_object() || s[name].size() < n) return out;
  }
  // The last n of each are the counted echoes'.
  auto at = [&](const char* name, size_t i) {
    return s[name][s[name].size() - n + i].get<double>();
  };
  std::vector<double> a, b, c, d, e;
  for (size_t i = 0; i < n; ++i) {
    a.push_back(at("key", i) - echoes[i].pressed);
    b.push_back(at("sent", i) - at("key", i));
    c.push_back(at("heard", i) - at("sent", i));
    d.push_back(at("drawn", i) - at("heard", i));
    e.push_back(echoes[i].shown - at("drawn", i));
  }
  return {percentile(a, 0.5), percentile(b, 0.5), percentile(c, 0.5),
          percentile(d, 0.5), percentile(e, 0.5), true};
}

void KeystrokeEchoBesideXterm(benchmark::State& state) {
  if (!can_run()) {
    state.SkipWithError("Xvfb, WebKitWebDriver or xdotool is missing");
    return;
  }
  if (!on_path("tmux") || !on_path("xterm")) {
    state.SkipWithError("tmux or xterm is missing");
    return;
  }
  for (auto _ : state) {
    CockpitWindow b;
    std::vector<std::pair<int, Figures>> tolva;
    std::vector<Stages> split;
    std::vector<Figures> view_floor;
    Figures xterm;
    try {
      if (!b.open("echo-bench")) throw base::Error("the cockpit never showed");
      // Every session's terminal is a shell.
      b.page->invoke("set_agent_command", {{"project", nullptr}, {"command", ""}});
      Display* display = open_display(b.world.harness.display);
      std::vector<std::string> ids;
      for (int sessions : {1, 20, 50}) {
        std::vector<std::string> added;
        while (static_cast<int>(ids.size()) < sessions) {
          json made = b.page->invoke("create_session",
                                     {{"title", fmt::format("Session {:02}", ids.size())}});
          ids.push_back(made["session"]["session_id"]);
          added.push_back(ids.back());
        }
        if (!b.page->reload()) throw base::Error("the sidebar shows no session");
        attach(b, ids);
        b.page->js(kStages);
        const std::string window = b.world.harness.window_id();
        const Cell cursor = terminal_cursor(*b.page, window);
        std::vector<Echo> got = echoes(display, cursor);
        tolva.emplace_back(sessions, figures(got));
        split.push_back(stages(*b.page, got));
        b.page->js(kViewFloor, json::array({cursor.x - 1, cursor.y - 1, cursor.width + 2,
                                            cursor.height + 2, "__echoFloorOff"}));
        view_floor.push_back(figures(echoes(display, cursor)));
        b.page->js("window.__echoFloorOff();");
        b.page->screenshot(fmt::format("echo-bench-{}", sessions));
      }

      // A plain xterm on the same display, its shell's prompt empty so the cursor starts at the
      // first cell. bash, which echoes each key itself as the shell in a pane does.
      base::Process plain = base::Process::spawn(
          {.argv = {"xterm", "-geometry", "80x24+0+0", "-fa", "DejaVu Sans Mono", "-fs", "11",
                    "-title", "echo-bench-xterm", "-e", "env", "PS1=", "bash", "--norc",
                    "--noprofile"},
           .env = b.world.harness.env(),
           .out = base::Stdio::Null,
           .err = base::Stdio::Null,
           .new_process_group = true});
      base::Output found = b.world.harness.xdotool(
          {"search", "--sync", "--onlyvisible", "--name", "^echo-bench-xterm$"});
      const std::string id = found.out.substr(0, found.out.find('\n'));
      if (id.empty()) throw base::Error("xterm's window never showed");
      b.world.harness.xdotool({"windowfocus", "--sync", id});
      b.world.harness.xdotool({"windowraise", id});
      // xterm's first cell, inside its border of two pixels: the font's cell is 7 x 13 at least.
      xterm = figures(echoes(display, Cell{window_of(id), 3, 3, 5, 11}));
      XCloseDisplay(display);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    std::printf(
        "keystroke echo, median / p95 ms (target <= %.0f / %.0f); xterm beside it %.1f / %.1f\n",
        kMedianTarget, kP95Target, xterm.median, xterm.p95);
    state.counters["xterm_median_ms"] = xterm.median;
    state.counters["xterm_p95_ms"] = xterm.p95;
    for (size_t i = 0; i < tolva.size(); ++i) {
      const auto& [sessions, f] = tolva[i];
      state.counters[fmt::format("tolva_{}_median_ms", sessions)] = f.median;
      state.counters[fmt::format("tolva_{}_p95_ms", sessions)] = f.p95;
      state.counters[fmt::format("view_floor_{}_median_ms", sessions)] = view_floor[i].median;
      state.counters[fmt::format("view_floor_{}_p95_ms", sessions)] = view_floor[i].p95;
      std::printf("  %d sessions attached: Tolva %.1f / %.1f; the web view's floor %.1f / %.1f\n",
                  sessions, f.median, f.p95, view_floor[i].median, view_floor[i].p95);
    }
    for (size_t i = 0; i < split.size(); ++i) {
      if (!split[i].whole) continue;
      std::printf(
          "  with %d sessions, medians: X server to the page's key %.1f ms, page to host %.1f, "
          "host through tmux and the shell back to the page %.1f, the emulator's drawing %.1f, the "
          "web view to the X server's pixels %.1f\n",
          tolva[i].first, split[i].to_page, split[i].to_host, split[i].round_trip, split[i].to_rows,
          split[i].to_pixels);
    }
  }
}
BENCHMARK(KeystrokeEchoBesideXterm)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tolva_e2e
