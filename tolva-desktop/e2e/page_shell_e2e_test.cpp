// End-to-end: the page's shell in the real window. Settings from the address, preferences that
// survive a restart, themes, languages, the error page, the shortcuts dialog, outside text shown
// as text, scripted native dialogs, and the bridge that only the app's own top frame reaches.
// Keeps a screenshot of each state under build/e2e-artifacts/.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/src/error.hpp"
#include "tolva-desktop/e2e/harness.hpp"

// Last: its macros (None, Bool, Status) would rename names of the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tolva_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

World* world = nullptr;
std::unique_ptr<WebDriverSession> session;

const char* const kShellShown = "document.querySelector('.topbar [data-tab=\"sessions\"]')";

void open_app() {
  session = world->open_window({});
  ASSERT_TRUE(wait_for(*session, kShellShown, 15s)) << "the shell never showed";
}

// Closes the application and starts it again on the same HOME.
void restart() {
  ASSERT_TRUE(world->close_window(session)) << "the application did not end";
  open_app();
}

void go(const std::string& path) {
  session->command("POST", "/url", json{{"url", "tolva://localhost" + path}});
}

json js(const std::string& script) { return session->execute(script); }

std::string text_of(const std::string& selector) {
  auto v = session->execute(
      "const el = document.querySelector(arguments[0]); return el ? el.textContent.trim() : null;",
      json::array({selector}));
  return v.is_string() ? v.get<std::string>() : "(none)";
}

// Opens settings the way a user arriving from another view does.
void open_settings() {
  go("/?settings=1");
  ASSERT_TRUE(wait_for(*session, "document.querySelector('[data-testid=settings-dialog]')"))
      << "settings did not open";
}

// Sets a form control's value and fires the event the page listens to.
void set_control(const std::string& selector, const std::string& value, const std::string& event) {
  js("const el = document.querySelector('" + selector + "'); el.value = '" + value +
     "'; el.dispatchEvent(new Event('" + event + "', { bubbles: true }));");
}

void click(const std::string& selector) {
  js("document.querySelector('" + selector + "').click();");
}

class PageShell : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!can_run()) return;
    world = new World();
    world->start("shell-e2e");
    open_app();
  }

  static void TearDownTestSuite() {
    session.reset();
    if (world) world->stop();
    delete world;
    world = nullptr;
  }

  void SetUp() override {
    if (!world) GTEST_SKIP() << "Xvfb, WebKitWebDriver or xdotool is missing";
    ASSERT_TRUE(session);
  }
};

TEST_F(PageShell, OpensOnTheCockpitWithTheTopBar) {
  EXPECT_EQ(js("return location.pathname;"), "/");
  EXPECT_EQ(text_of(".topbar [data-tab=projects]"), "Projects");
  EXPECT_EQ(text_of(".topbar [data-tab=sessions]"), "Sessions");
  EXPECT_EQ(text_of(".topbar [data-tab=fleet]"), "Fleet");
  EXPECT_EQ(js("return document.querySelector('.topbar .tab.current').dataset.tab;"), "sessions");
  EXPECT_EQ(js("return document.title;"), "Tolva Desktop");
  // What a restart waits for to end: the application started with this HOME.
  EXPECT_FALSE(world->app_processes().empty());
  keep_screenshot(*session, *world, "shell-cockpit-en");
}

// The faces a start draws are named in the document, so they load beside its script: a face
// found only by the first layout holds that frame back until it has loaded.
TEST_F(PageShell, TheFacesAStartDrawsAreFetchedWithTheDocument) {
  restart();
  ASSERT_TRUE(wait_for(*session,
                       "document.fonts.status === 'loaded' && "
                       "[...document.fonts].some((face) => face.status === 'loaded')"));
  json faces = js(R"JS(
    const stem = (href) => href.split('/').pop().replace(/-normal-.*$/, '');
    const preloaded = [...document.querySelectorAll('link[rel=preload][as=font]')].map((l) =>
      stem(l.href));
    // The Latin subset is the face whose first range starts at U+0000.
    const latin = (face) => parseInt(face.unicodeRange.split(',')[0].trim().slice(2), 16) === 0;
    const drawn = [...document.fonts]
      .filter((face) => face.status === 'loaded' && latin(face))
      .map((face) => {
        const family = face.family.replace(/["']/g, '').toLowerCase().replace(/ /g, '-');
        const weight = { normal: '400', bold: '700' }[face.weight] ?? face.weight;
        return `${family}-latin-${weight}`;
      });
    return { preloaded, drawn };
  )JS");
  std::vector<std::string> drawn = faces["drawn"], preloaded = faces["preloaded"];
  EXPECT_FALSE(drawn.empty()) << "no face of the page's own was drawn";
  for (const std::string& face : drawn) {
    EXPECT_NE(std::find(preloaded.begin(), preloaded.end(), face), preloaded.end())
        << face << " is drawn at start but not fetched with the document";
  }
}

TEST_F(PageShell, SettingsOpenFromTheAddressWhichThenReadsSlash) {
  open_settings();
  EXPECT_EQ(js("return location.pathname + location.search;"), "/");
  EXPECT_EQ(text_of("[data-testid=settings-about]"), "Tolva Desktop v0.25.1");
  keep_screenshot(*session, *world, "shell-settings-en");
  js("document.querySelector('[data-testid=settings-dialog] .body').scrollTop = 1e6;");
  keep_screenshot(*session, *world, "shell-settings-en-end");
  js("document.querySelector('[data-testid=settings-dialog] .close').click();");
  EXPECT_TRUE(wait_for(*session, "!document.querySelector('[data-testid=settings-dialog]')"));
}

TEST_F(PageShell, DensitySurvivesARestart) {
  open_settings();
  set_control("[data-testid=settings-density]", "1.2", "input");
  EXPECT_EQ(text_of("[data-testid=settings-density-value]"), "1.20×");
  EXPECT_EQ(js("return localStorage.getItem('tv-density');"), "1.2");
  restart();
  // Set by the pre-paint script, before any store runs.
  EXPECT_EQ(js("return document.documentElement.style.getPropertyValue('--tv-density');"), "1.2");
  open_settings();
  EXPECT_EQ(text_of("[data-testid=settings-density-value]"), "1.20×");
  set_control("[data-testid=settings-density]", "1", "input");

  // A stored value out of range or not a number paints as 1, and the dialog agrees.
  for (const char* stored : {"2", "abc"}) {
    js(std::string("localStorage.setItem('tv-density', '") + stored + "');");
    restart();
    EXPECT_EQ(js("return document.documentElement.style.getPropertyValue('--tv-density');"), "1")
        << stored;
    open_settings();
    EXPECT_EQ(text_of("[data-testid=settings-density-value]"), "1.00×") << stored;
  }
}

TEST_F(PageShell, NordInDarkModePaintsItsBackgroundAndStaysAfterARestart) {
  open_settings();
  click("[data-mode=dark]");
  ASSERT_TRUE(wait_for(*session, "document.querySelector('[data-theme=nord]')"));
  click("[data-theme=nord]");
  const char* bg = "return getComputedStyle(document.body).backgroundColor;";
  EXPECT_TRUE(
      wait_for(*session, "getComputedStyle(document.body).backgroundColor === 'rgb(46, 52, 64)'"))
      << js(bg);
  EXPECT_EQ(js("return document.documentElement.classList.contains('dark');"), true);
  keep_screenshot(*session, *world, "shell-settings-nord-dark");
  restart();
  EXPECT_EQ(js(bg), "rgb(46, 52, 64)");
  keep_screenshot(*session, *world, "shell-cockpit-nord-dark");
}

// A region of the X screen as it was at one moment: rows of red, green and blue bytes.
struct Frame {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
  std::string at(int x, int y) const {
    const unsigned char* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return fmt::format("{},{},{}", p[0], p[1], p[2]);
  }
};

// Whether the page shows in a frame: the top bar's mark and tabs draw text over its surface,
// where the window's cover is one colour throughout.
bool page_drawn(const Frame& frame) {
  const std::string first = frame.at(0, 0);
  for (int py = 0; py < std::min(48, frame.height); ++py) {
    for (int px = 0; px < std::min(400, frame.width); ++px) {
      if (frame.at(px, py) != first) return true;
    }
  }
  return false;
}

// The window's place on the screen while the application starts again, taken as fast as the
// screen can be read from before the window maps until a few frames after the page shows (or
// 60 s, a broken start). A dozen frames and the last few are kept as <name>-NNN.png.
std::vector<Frame> film_restart(const std::string& name, int x, int y, int width, int height) {
  std::vector<Frame> frames;
  if (!world->close_window(session)) return frames;
  Display* display = XOpenDisplay(world->display.c_str());
  if (!display) return frames;
  Window root = DefaultRootWindow(display);
  auto grab = [&]() -> std::optional<Frame> {
    XImage* image = XGetImage(display, root, x, y, width, height, AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    Frame frame{width, height, std::vector<unsigned char>(size_t(width) * height * 3)};
    for (int row = 0; row < height; ++row) {
      for (int col = 0; col < width; ++col) {
        // A 24-bit screen keeps a pixel in 32 bits; anything else the slow way.
        unsigned long px = image->bits_per_pixel == 32
                               ? *reinterpret_cast<const uint32_t*>(
                                     image->data + row * image->bytes_per_line + col * 4)
                               : XGetPixel(image, col, row);
        unsigned char* out = &frame.rgb[(size_t(row) * width + col) * 3];
        out[0] = (px >> 16) & 0xff;
        out[1] = (px >> 8) & 0xff;
        out[2] = px & 0xff;
      }
    }
    XDestroyImage(image);
    return frame;
  };
  std::thread camera([&] {
    constexpr int kAfterShown = 6;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    int after = -1;
    while (after < kAfterShown && std::chrono::steady_clock::now() < deadline) {
      std::optional<Frame> frame = grab();
      if (!frame) break;
      if (after >= 0 || page_drawn(*frame)) ++after;
      frames.push_back(std::move(*frame));
    }
  });
  open_app();
  camera.join();
  XCloseDisplay(display);
  const size_t step = std::max<size_t>(1, frames.size() / 12);
  for (size_t n = 0; n < frames.size(); n = n + step < frames.size() - 1 ? n + step : n + 1) {
    fs::path ppm = world->artifacts / fmt::format("{}-{:03}.ppm", name, n);
    {
      std::ofstream out(ppm, std::ios::binary);
      out << "P6\n" << width << " " << height << "\n255\n";
      out.write(reinterpret_cast<const char*>(frames[n].rgb.data()),
                static_cast<std::streamsize>(frames[n].rgb.size()));
    }
    base::run({.argv = {"convert", ppm.string(), ppm.replace_extension(".png").string()}});
    fs::remove(ppm.replace_extension(".ppm"));
  }
  return frames;
}

// The colour the page itself paints at a point of the window, as "r,g,b": the background of
// the first element there (or above it) that has one.
std::string page_colour_at(int x, int y) {
  json at = session->execute(
      "const opaque = (c) => c && c !== 'transparent' && c !== 'rgba(0, 0, 0, 0)';"
      "for (let el = document.elementFromPoint(arguments[0], arguments[1]); el;"
      "     el = el.parentElement) {"
      "  const c = getComputedStyle(el).backgroundColor;"
      "  if (opaque(c)) return c.match(/\\d+/g).slice(0, 3).join(',');"
      "}"
      "return null;",
      json::array({x, y}));
  return at.is_string() ? at.get<std::string>() : "(none)";
}

// From the moment it maps, the window shows the colour the page then draws at its edges: first
// the stored theme's surface, then the page in that same colour, never the toolkit's grey, a
// white view, or a flash of another colour as the page appears. A dark theme and a light one.
TEST_F(PageShell, TheWindowMapsInTheColourThePageFirstShows) {
  struct Case {
    const char* mode;
    const char* theme;
    const char* surface;
  };
  for (const Case& c :
       {Case{"dark", "nord", "59,66,82"}, Case{"light", "gruvbox-light", "251,241,199"}}) {
    SCOPED_TRACE(c.theme);
    js(fmt::format(
        "localStorage.setItem('theme', '{}'); localStorage.setItem('tv-theme-{}', '{}');", c.mode,
        c.mode, c.theme));
    // The first start after the choice paints it and tells the window; the next maps in it.
    restart();
    auto geometry = world->xdotool(
        {"search", "--name", fmt::format("^{}$", kWindowTitle), "getwindowgeometry", "--shell"});
    auto value = [&](const std::string& key) {
      size_t at = geometry.out.find(key + "=");
      return at == std::string::npos ? 0 : std::stoi(geometry.out.substr(at + key.size() + 1));
    };
    int x = value("X"), y = value("Y"), w = value("WIDTH"), h = value("HEIGHT");
    ASSERT_GT(w, 0);
    // Points at the window's edges: the sidebar's and the cockpit's foot, both of which the page
    // paints in its surface colour.
    const std::vector<std::pair<int, int>> points = {{10, h / 2}, {w / 2, h - 20}};
    for (auto [px, py] : points) {
      ASSERT_EQ(page_colour_at(px, py), c.surface) << "the page at " << px << "," << py;
    }
    std::vector<Frame> frames =
        film_restart(std::string("shell-first-frames-") + c.theme, x, y, w, h);
    ASSERT_GT(frames.size(), 5u);
    ASSERT_TRUE(page_drawn(frames.back())) << "the page never showed through";
    size_t mapped = 0;
    for (size_t n = 0; n < frames.size(); ++n) {
      for (auto [px, py] : points) {
        std::string colour = frames[n].at(px, py);
        if (colour == "0,0,0") continue;  // the bare screen: not mapped yet
        ++mapped;
        EXPECT_EQ(colour, c.surface)
            << "frame " << n << " of " << frames.size() << " at " << px << "," << py;
      }
    }
    EXPECT_GT(mapped, 0u);
    for (auto [px, py] : points) {
      EXPECT_EQ(page_colour_at(px, py), c.surface) << "after the restart, at " << px << "," << py;
    }
  }
  js("localStorage.removeItem('theme'); localStorage.removeItem('tv-theme-dark');"
     " localStorage.removeItem('tv-theme-light');");
  restart();
}

TEST_F(PageShell, JapaneseSurvivesARestart) {
  open_settings();
  set_control("[data-testid=settings-language]", "ja", "change");
  EXPECT_TRUE(wait_for(*session,
                       "document.querySelector('.topbar [data-tab=sessions]').textContent.trim() "
                       "=== 'セッション'"));
  keep_screenshot(*session, *world, "shell-settings-ja");
  restart();
  EXPECT_EQ(text_of(".topbar [data-tab=sessions]"), "セッション");
  EXPECT_EQ(js("return document.documentElement.lang;"), "ja");
  keep_screenshot(*session, *world, "shell-cockpit-ja");
}

// Texts that overflow their box in some language: labels of controls and headings whose content
// is wider than the box (an overflowing block of running text wraps, which is fine).
const char* const kOverflowing =
    "return [...document.querySelectorAll('.topbar button, .topbar .mark, [role=dialog] h2, "
    "[role=dialog] h3, [role=dialog] button, [role=dialog] kbd, [role=dialog] dt, "
    "[role=dialog] output')]"
    ".filter((el) => el.offsetParent !== null && el.scrollWidth > el.clientWidth + 1)"
    ".map((el) => el.textContent.trim());";

TEST_F(PageShell, EveryLanguageFitsTheTopBarAndTheDialogs) {
  for (const char* lang : {"en", "ja", "vi", "zh", "ko"}) {
    SCOPED_TRACE(lang);
    js(std::string("localStorage.setItem('language', '") + lang + "');");
    open_settings();
    EXPECT_EQ(js("return document.documentElement.lang;"), lang);
    EXPECT_EQ(js(kOverflowing), json::array());
    keep_screenshot(*session, *world, std::string("shell-settings-") + lang);
    js("document.querySelector('[data-testid=settings-dialog] .close').click();");
    js("window.dispatchEvent(new KeyboardEvent('keydown', "
       "{ key: '/', code: 'Slash', ctrlKey: true, bubbles: true, cancelable: true }));");
    ASSERT_TRUE(wait_for(*session, "document.querySelector('[data-testid=shortcuts-dialog]')"));
    EXPECT_EQ(js(kOverflowing), json::array());
    keep_screenshot(*session, *world, std::string("shell-shortcuts-") + lang);
    js("window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));");
    click("[data-testid=activity-bell]");
    ASSERT_TRUE(wait_for(*session, "document.querySelector('[data-testid=activity-log]')"));
    keep_screenshot(*session, *world, std::string("shell-activity-") + lang);
    click("[data-testid=activity-bell]");
  }
  js("localStorage.setItem('language', 'en');");
}

// The language given at launch arrives with "init-params" half a second after start: one of the
// five switches the page and is kept.
TEST_F(PageShell, TheLaunchLanguageSwitchesThePageWhenItIsOneOfTheFive) {
  js("localStorage.setItem('language', 'en');");
  ASSERT_TRUE(world->close_window(session)) << "the application did not end";
  session = world->open_window({"--lang", "ko"});
  ASSERT_TRUE(wait_for(*session, kShellShown, 15s));
  ASSERT_TRUE(wait_for(*session, "window.__TOLVA__.seen['init-params']", 15s));
  EXPECT_TRUE(wait_for(*session,
                       "document.querySelector('.topbar [data-tab=sessions]').textContent.trim() "
                       "=== '세션'"));
  EXPECT_EQ(js("return localStorage.getItem('language');"), "ko");
  // Started again without the option, the page keeps Korean.
  restart();
  EXPECT_EQ(text_of(".topbar [data-tab=sessions]"), "세션");
  js("localStorage.setItem('language', 'en');");
  restart();
}

// Any other launch language changes nothing.
TEST_F(PageShell, ALaunchLanguageOutsideTheFiveChangesNothing) {
  ASSERT_TRUE(world->close_window(session)) << "the application did not end";
  session = world->open_window({"--lang", "fr"});
  ASSERT_TRUE(wait_for(*session, kShellShown, 15s));
  ASSERT_TRUE(wait_for(*session, "window.__TOLVA__.seen['init-params']", 15s));
  EXPECT_EQ(js("return window.__TOLVA__.seen['init-params'].last.lang;"), "fr");
  EXPECT_EQ(text_of(".topbar [data-tab=sessions]"), "Sessions");
  EXPECT_EQ(js("return localStorage.getItem('language');"), "en");
}

TEST_F(PageShell, AnUnknownPathShowsA404Heading) {
  go("/nope");
  ASSERT_TRUE(wait_for(*session, "document.querySelector('[data-testid=error-status]')"));
  EXPECT_EQ(text_of("[data-testid=error-status]"), "404");
  keep_screenshot(*session, *world, "shell-404");
  go("/");
  ASSERT_TRUE(wait_for(*session, kShellShown));
}

// Presses keys through the driver, as a keyboard does: the modifiers (WebDriver key codes such
// as "\uE009" for Control) held while `key` goes down and up.
void press(const std::vector<std::string>& modifiers, const std::string& key) {
  json keys = json::array();
  for (const auto& m : modifiers) keys.push_back({{"type", "keyDown"}, {"value", m}});
  keys.push_back({{"type", "keyDown"}, {"value", key}});
  keys.push_back({{"type", "keyUp"}, {"value", key}});
  for (const auto& m : modifiers) keys.push_back({{"type", "keyUp"}, {"value", m}});
  session->command(
      "POST", "/actions",
      json{{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", keys}}})}});
}

const char* const kControl = "\uE009";
const char* const kEscape = "\uE00C";
const char* const kShift = "\uE008";

TEST_F(PageShell, TheShortcutsDialogShowsCtrl) {
  go("/");
  ASSERT_TRUE(wait_for(*session, kShellShown));
  press({kControl}, "/");
  ASSERT_TRUE(wait_for(*session, "document.querySelector('[data-testid=shortcuts-dialog]')"));
  std::string text = text_of("[data-testid=shortcuts-dialog]");
  EXPECT_NE(text.find("Ctrl+N"), std::string::npos) << text;
  EXPECT_NE(text.find("Ctrl+Alt+B"), std::string::npos) << text;
  EXPECT_EQ(text.find("⌘"), std::string::npos) << text;
  keep_screenshot(*session, *world, "shell-shortcuts");
  press({}, kEscape);
  EXPECT_TRUE(wait_for(*session, "!document.querySelector('[data-testid=shortcuts-dialog]')"));
  // Ctrl+, opens settings; Shift on top of it is another combination and opens nothing.
  press({kControl, kShift}, ",");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(js("return !!document.querySelector('[data-testid=settings-dialog]');"), false);
  press({kControl}, ",");
  EXPECT_TRUE(wait_for(*session, "document.querySelector('[data-testid=settings-dialog]')"));
  press({}, kEscape);
  EXPECT_TRUE(wait_for(*session, "!document.querySelector('[data-testid=settings-dialog]')"));
}

TEST_F(PageShell, ASessionTitleOfMarkupShowsAsText) {
  const std::string title = "<img src=x onerror=\"window.__pwned = 1\">";
  auto created = invoke(*session, "create_session", {{"title", title}});
  ASSERT_TRUE(created.ok) << created.error;
  go("/");
  ASSERT_TRUE(wait_for(*session, "document.querySelector('[data-testid=session-list]')"));
  EXPECT_NE(js("return document.body.innerText;").get<std::string>().find(title),
            std::string::npos);
  EXPECT_EQ(js("return document.querySelectorAll('img').length;"), 0);
  EXPECT_EQ(js("return window.__pwned === undefined;"), true);
  keep_screenshot(*session, *world, "shell-markup-title");
}

TEST_F(PageShell, AnswersKeepTheBackEndsKeyOrder) {
  auto keys = session->execute_async(
      "const done = arguments[0];"
      "window.__TOLVA__.invoke('get_init_params').then((v) => done(Object.keys(v).join(',')));");
  EXPECT_EQ(keys, "user_id,question,session_id,lang,cwd,machine_id");
}

TEST_F(PageShell, ConfirmationsTakeScriptedAnswersAndRecordTheirText) {
  // The same window operation the page's confirm() uses, posted through the bridge.
  auto answers = session->execute_async(
      "const done = arguments[0];"
      "const post = (message, title) => new Promise((resolve, reject) => {"
      "  const id = 900000 + Math.floor(Math.random() * 1000);"
      "  const onReply = (e) => { const r = JSON.parse(e.detail); if (r.id !== id) return;"
      "    document.removeEventListener('tolva:reply', onReply);"
      "    r.ok ? resolve(JSON.parse(r.text)) : reject(r.error); };"
      "  document.addEventListener('tolva:reply', onReply);"
      "  document.dispatchEvent(new CustomEvent('tolva:request', { cancelable: true, detail:"
      "    JSON.stringify({ id, handler: 'tolvaShell', message: { op: 'confirm', message, title } "
      "})"
      "  }));"
      "});"
      "(async () => {"
      "  await window.__TOLVA__.automation.queue('confirm', [true, false]);"
      "  return [await post('Merge this?', 'Merge'), await post('Discard this?', null),"
      "    await window.__TOLVA__.automation.prompts()];"
      "})().then(done, (e) => done(String(e)));");
  ASSERT_TRUE(answers.is_array()) << answers;
  EXPECT_EQ(answers[0], true);
  EXPECT_EQ(answers[1], false);
  auto prompts = answers[2];
  ASSERT_TRUE(prompts.is_array()) << prompts;
  ASSERT_GE(prompts.size(), 2u);
  EXPECT_EQ(prompts[prompts.size() - 2],
            (json{{"dialog", "confirm"}, {"message", "Merge this?"}, {"title", "Merge"}}));
  EXPECT_EQ(prompts[prompts.size() - 1],
            (json{{"dialog", "confirm"}, {"message", "Discard this?"}, {"title", ""}}));
}

TEST_F(PageShell, OnlyTheAppsOwnTopFrameReachesTheHost) {
  // The handlers are not in the page's own script world, and a frame has no bridge.
  EXPECT_EQ(js("return !!(window.webkit && window.webkit.messageHandlers && "
               "window.webkit.messageHandlers.tolva);"),
            false);
  auto framed = session->execute_async(
      "const done = arguments[0];"
      "const frame = document.createElement('iframe');"
      "frame.src = 'tolva://localhost/projects';"
      "frame.onload = () => {"
      "  const doc = frame.contentDocument;"
      "  const handled = !doc.dispatchEvent(new CustomEvent('tolva:request', { cancelable: true,"
      "    detail: JSON.stringify({ id: 1, handler: 'tolva', message: { cmd: 'get_machine_id' } })"
      "  }));"
      "  frame.remove(); done(handled);"
      "};"
      "document.body.appendChild(frame);");
  EXPECT_EQ(framed, false);
}

// The page loads nothing from outside its own scheme: not a fetch, an image, a frame or a style,
// even one a script of its own asks for. The driver's own address stands for the outside.
TEST_F(PageShell, ThePageLoadsNothingFromOutside) {
  const std::string outside = "http://127.0.0.1:" + std::to_string(world->port) + "/status";
  auto tried = session->execute_async(
      "const [url, done] = arguments;"
      "const violated = [];"
      "document.addEventListener('securitypolicyviolation', (e) => "
      "violated.push(e.violatedDirective));"
      "const settle = (p) => p.then(() => 'loaded', () => 'refused');"
      "const image = new Promise((resolve, reject) => {"
      "  const img = new Image(); img.onload = resolve; img.onerror = reject; img.src = url; });"
      "const style = new Promise((resolve, reject) => {"
      "  const link = document.createElement('link'); link.rel = 'stylesheet'; link.href = url;"
      "  link.onload = resolve; link.onerror = reject; document.head.appendChild(link); });"
      "const frame = document.createElement('iframe'); frame.src = url;"
      "document.body.appendChild(frame);"
      "Promise.all([settle(fetch(url, { mode: 'no-cors' })), settle(image), settle(style)])"
      "  .then((results) => setTimeout(() => { frame.remove();"
      "    done({ results, violated: [...new Set(violated)].sort() }); }, 500));",
      json::array({outside}));
  ASSERT_TRUE(tried.is_object()) << tried;
  EXPECT_EQ(tried["results"], json::array({"refused", "refused", "refused"})) << tried;
  for (const char* directive : {"connect-src", "frame-src", "img-src", "style-src-elem"}) {
    EXPECT_NE(std::find(tried["violated"].begin(), tried["violated"].end(), directive),
              tried["violated"].end())
        << directive << " in " << tried;
  }
  // The page's own assets still load, images given inline among them.
  auto own = session->execute_async(
      "const done = arguments[0];"
      "const img = new Image(); img.onload = () => done('loaded'); img.onerror = () => "
      "done('refused');"
      "img.src = "
      "'data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==';");
  EXPECT_EQ(own, "loaded");
  keep_screenshot(*session, *world, "shell-content-policy");
}

long rss_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// A window process that answered tens of thousands of calls (a mix of answers, errors, refused
// arguments and unknown commands, many in flight at once) holds about what it held before them.
TEST_F(PageShell, ManyCallsLeaveTheWindowProcessNoBigger) {
  const int app = world->app_process();
  ASSERT_NE(app, 0);
  // Started in the page and polled: a run this long outlasts one answer of the driver.
  const std::string calls =
      "const count = arguments[0];"
      "const invoke = window.__TOLVA__.invoke;"
      "const mix = [['get_session_count', {}], ['list_sessions', { limit: 5 }],"
      "  ['get_init_params', {}], ['get_machine_id', {}], ['no_such_command', {}],"
      "  ['get_session', { id: 'nope' }], ['update_session_title', { sessionId: 7 }],"
      "  ['is_git_repo', {}], ['decision_inbox', {}], ['claude_profiles', {}]];"
      "let next = 0;"
      "window.__answered = 0;"
      "const one = () => { if (next >= count) return Promise.resolve();"
      "  const [cmd, args] = mix[next++ % mix.length];"
      "  return invoke(cmd, args).then(() => {}, () => {})"
      "    .then(() => { window.__answered++; return one(); }); };"
      "Promise.all(Array.from({ length: 32 }, one));";
  auto run = [&](int count) {
    session->execute(calls, json::array({count}));
    return wait_for(*session, "window.__answered === " + std::to_string(count), 600s);
  };
  // Warmed up first, so caches and pools that fill once are in the first figure.
  ASSERT_TRUE(run(5000));
  long before = rss_kib(app);
  ASSERT_TRUE(run(40000));
  long after = rss_kib(app);
  std::cout << "window process RSS: " << before << " KiB before, " << after << " KiB after"
            << std::endl;
  EXPECT_LT(after - before, 48 * 1024) << before << " KiB before, " << after << " KiB after";

  // Calls that read a record of megabytes on the command pool's threads: each buffer is handed
  // back when freed, where the threads' own heaps once kept them (150 MB after 300 calls).
  auto made = invoke(*session, "create_session", {{"title", "large"}});
  ASSERT_TRUE(made.ok) << made.error;
  const std::string id = made.value["session"]["session_id"];
  ASSERT_TRUE(invoke(*session, "add_session_message",
                     {{"sessionId", id}, {"role", "user"}, {"content", std::string(3 << 20, 'x')}})
                  .ok);
  const std::string large =
      "const [id, count] = arguments; let next = 0; window.__answered = 0;"
      "const one = () => { if (next >= count) return Promise.resolve(); next++;"
      "  return window.__TOLVA__.invoke('session_context', { sessionId: id }).then(() => {}, () => "
      "{})"
      "    .then(() => { window.__answered++; return one(); }); };"
      "Promise.all(Array.from({ length: 8 }, one));";
  session->execute(large, json::array({id, 50}));
  ASSERT_TRUE(wait_for(*session, "window.__answered === 50", 300s));
  before = rss_kib(app);
  session->execute(large, json::array({id, 400}));
  ASSERT_TRUE(wait_for(*session, "window.__answered === 400", 600s));
  after = rss_kib(app);
  std::cout << "window process RSS over large records: " << before << " KiB before, " << after
            << " KiB after" << std::endl;
  EXPECT_LT(after - before, 48 * 1024) << before << " KiB before, " << after << " KiB after";
}

}  // namespace
}  // namespace tolva_e2e
