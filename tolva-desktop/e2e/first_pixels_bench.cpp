// From process start to the first text on screen, read from the X server's pixels: the window with
// 100 stored sessions, and beside it on the same display, in turn, WebKitGTK's own MiniBrowser
// showing a static page of one line of text, the floor that engine sets. Text shows as many
// colours at once (a glyph's edges are drawn in shades between ink and paper); a flat cover, a
// bare background or the panels' fills are a handful. The web view's part of each window is
// looked at (MiniBrowser's toolbar above it has text of its own). Both run once more with WebKit's
// GL compositing off, to show what of each figure is that engine's drawing through GL.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/process.hpp"
#include "base/testing/bench_spread.hpp"
#include "base/testing/git_repo.hpp"
#include "tolva-desktop/e2e/harness.hpp"

// Last: Xlib's macros (Status, None, ...) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tolva_e2e {
namespace {

namespace fs = std::filesystem;
using base::testing::Spread;
using namespace std::chrono_literals;

constexpr const char* kMiniBrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
// Fewer colours than this in the looked-at part is no text yet.
constexpr size_t kTextColours = 24;
// MiniBrowser's toolbar, and the page's own title bar, lie above this.
constexpr int kTop = 48;

// The viewable top-level window of at least 400 x 300 pixels, if one is mapped.
std::optional<Window> big_window(Display* display) {
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned n = 0;
  std::optional<Window> found;
  if (!XQueryTree(display, root, &root, &parent, &children, &n)) return found;
  for (unsigned i = 0; i < n && !found; ++i) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(display, children[i], &a) && a.map_state == IsViewable &&
        a.width >= 400 && a.height >= 300) {
      found = children[i];
    }
  }
  if (children) XFree(children);
  return found;
}

// How many colours the window shows below kTop, counting up to kTextColours; with enough, the
// frame is written to `keep` (a PPM file) when one is named.
size_t colours_in(Display* display, Window window, const fs::path& keep) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(display, window, &a) || a.height <= kTop) return 0;
  XImage* image = XGetImage(display, window, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!image) return 0;
  std::unordered_set<unsigned long> seen;
  for (int y = kTop; y < image->height && seen.size() < kTextColours; ++y) {
    for (int x = 0; x < image->width && seen.size() < kTextColours; ++x) {
      seen.insert(XGetPixel(image, x, y));
    }
  }
  if (seen.size() >= kTextColours && !keep.empty()) {
    std::ofstream out(keep, std::ios::binary);
    out << "P6\n" << image->width << " " << image->height << "\n255\n";
    for (int y = 0; y < image->height; ++y) {
      for (int x = 0; x < image->width; ++x) {
        unsigned long px = XGetPixel(image, x, y);
        const char rgb[3] = {static_cast<char>((px >> 16) & 0xff),
                             static_cast<char>((px >> 8) & 0xff), static_cast<char>(px & 0xff)};
        out.write(rgb, 3);
      }
    }
  }
  XDestroyImage(image);
  return seen.size();
}

// The display, asked again a few times: on a loaded machine a connection is now and then refused.
Display* open_display(const std::string& name) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (Display* display = XOpenDisplay(name.c_str())) return display;
    std::this_thread::sleep_for(100ms);
  }
  throw base::Error("could not open the X display " + name);
}

struct Shown {
  double mapped_ms = 0;  // the window viewable
  double text_ms = 0;    // text in it
};

// Starts `spec` and watches the display until its window shows text (that frame kept in `keep`
// when it names a file); then ends it and waits for it and its process group to go.
Shown first_text(World& world, base::ProcessSpec spec, const fs::path& keep) {
  // A window going away between the look-up and the grab is no failure: the grab finds nothing.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Display* display = open_display(world.display);
  spec.new_process_group = true;
  spec.out = base::Stdio::Null;
  spec.err = base::Stdio::Null;
  const auto t0 = std::chrono::steady_clock::now();
  base::Process process = base::Process::spawn(spec);
  auto since = [&] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  Shown shown;
  std::optional<Window> window;
  while (true) {
    if (since() > 30000) {
      XCloseDisplay(display);
      throw base::Error("no text on screen within 30 s");
    }
    if (!window) {
      window = big_window(display);
      if (window) shown.mapped_ms = since();
    }
    if (window && colours_in(display, *window, keep) >= kTextColours) {
      shown.text_ms = since();
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  const pid_t group = process.pid();
  process.kill(SIGTERM);
  if (!process.wait_for(10s)) process.kill();
  wait_until([&] { return !big_window(display); }, 10s);
  // The engine's own processes end a little after the window: the next start waits for them,
  // so that none of them still runs beside it.
  wait_until([&] { return ::kill(-group, 0) != 0; }, 10s);
  XCloseDisplay(display);
  return shown;
}

void FirstTextAgainstMiniBrowser(benchmark::State& state) {
  if (!can_run() || !fs::exists(kMiniBrowser)) {
    state.SkipWithError("Xvfb, WebKitWebDriver, xdotool or MiniBrowser is missing");
    return;
  }
  World world;
  world.start("first-pixels");
  // The sessions go in through the page, as a user's would.
  {
    auto session = world.open_window({});
    if (!wait_for(*session, "window.__TOLVA__", 15s)) {
      state.SkipWithError("the page never showed");
      return;
    }
    for (int i = 0; i < 100; ++i)
      invoke(*session, "create_session", {{"title", fmt::format("Stored session {}", i)}});
    world.close_window(session);
  }
  const fs::path page = world.home / "static.html";
  base::testing::write_file(page,
                            "<!doctype html><html><body style=\"font: 18px sans-serif; "
                            "padding-top: 120px\"><p>Tolva shows the whole fleet of sessions, "
                            "each in its own worktree.</p></body></html>\n");
  base::ProcessSpec app{.argv = {desktop_binary().string()}, .cwd = world.home, .env = world.env()};
  base::ProcessSpec mini{
      .argv = {kMiniBrowser, "file://" + page.string()}, .cwd = world.home, .env = world.env()};
  // Both again with the engine's GL compositing off, through its own environment variable (the
  // product keeps it on): what is left is the floor of each without that engine's share.
  base::ProcessSpec app_flat = app, mini_flat = mini;
  app_flat.env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
  mini_flat.env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
  struct Run {
    const char* name;
    const base::ProcessSpec& spec;
    Spread text, mapped;
  };
  std::vector<Run> runs;
  runs.push_back({"tolva", app});
  runs.push_back({"minibrowser", mini});
  runs.push_back({"tolva_flat", app_flat});
  runs.push_back({"minibrowser_flat", mini_flat});

  try {
    for (auto _ : state) {
      // The first frame with text of the last repetition is kept, to be looked at.
      const bool last = runs[0].text.v.size() + 1 == static_cast<size_t>(state.max_iterations);
      const fs::path kept = world.artifacts / "bench-first-text.ppm";
      // In turn within a repetition, so a change in the machine's load falls on all alike.
      for (Run& run : runs) {
        Shown shown = first_text(world, run.spec, last && &run == &runs[0] ? kept : fs::path());
        run.text.v.push_back(shown.text_ms);
        run.mapped.v.push_back(shown.mapped_ms);
      }
      state.SetIterationTime(runs[0].text.v.back() / 1e3);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    world.stop();
    return;
  }
  world.stop();
  for (const Run& run : runs) {
    const std::string name = run.name;
    run.text.put(state, name == "tolva" ? "text_ms" : name + "_text_ms");
    run.mapped.put(state, name == "tolva" ? "mapped_ms" : name + "_mapped_ms");
  }
  const Spread &text = runs[0].text, &floor_text = runs[1].text;
  const Spread &flat_text = runs[2].text, &floor_flat_text = runs[3].text;
  state.counters["text_per_minibrowser"] = text.median() / floor_text.median();
  state.counters["flat_text_per_minibrowser_flat"] = flat_text.median() / floor_flat_text.median();
  std::printf(
      "first text: %.0f ms (median of %zu, %.0f-%.0f; window viewable at %.0f), MiniBrowser's "
      "static page %.0f ms (%.0f-%.0f; viewable at %.0f): %.2f x\n",
      text.median(), text.v.size(), text.min(), text.max(), runs[0].mapped.median(),
      floor_text.median(), floor_text.min(), floor_text.max(), runs[1].mapped.median(),
      text.median() / floor_text.median());
  std::printf(
      "GL compositing off: first text %.0f ms (%.0f-%.0f), MiniBrowser %.0f ms (%.0f-%.0f): "
      "%.2f x; the engine's compositing share %.0f ms of Tolva's, %.0f ms of MiniBrowser's\n",
      flat_text.median(), flat_text.min(), flat_text.max(), floor_flat_text.median(),
      floor_flat_text.min(), floor_flat_text.max(), flat_text.median() / floor_flat_text.median(),
      text.median() - flat_text.median(), floor_text.median() - floor_flat_text.median());
}
BENCHMARK(FirstTextAgainstMiniBrowser)
    ->Iterations(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolva_e2e
