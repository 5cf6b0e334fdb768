/*
 * Builds the disposable home a cockpit window runs on, opens the window and drives its page over
 * WebDriver. A suite's window goes through open_cockpit_suite, which publishes `world` and `page`
 * for the test cases, then SetUp before each case, and close_cockpit_suite, which clears both
 * pointers before the window goes. Page operations take two routes: scripts and element commands
 * go to the driver session, while invoke and automation call window.__TOLVA__ inside the page and
 * wait for its promise. Failures of those calls surface as base::Error, which eventually() takes
 * as "not yet", so most waiting is a lambda polled through it.
 */
#include "tolva-desktop/e2e/cockpit_world.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "base/src/error.hpp"
#include "base/testing/git_repo.hpp"
#include "tembrik/testing/fake_cli.hpp"

namespace tolva_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Each string is the UTF-8 form of the private-use code point beside it, since WebDriver takes
// special keys as characters: U+E009 becomes the bytes EE 80 89.
const char* const kControl = "\xee\x80\x89";  // U+E009
const char* const kEnter = "\xee\x80\x87";    // U+E007
const char* const kEscape = "\xee\x80\x8c";   // U+E00C

namespace {
// The property name the WebDriver standard gives an element reference in a JSON reply; its value
// is the id used in /element/<id>/... paths.
const char* const kElement = "element-6066-11e4-a52e-4f735466cecf";
}

// The predicate runs at least once, even with a zero timeout, and the clock is read only between
// attempts, so a slow predicate can overrun the limit. Exceptions other than base::Error pass
// through.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    try {
      if (pred()) return true;
    } catch (const base::Error&) {
      // The page may be between two states; ask again.
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

void CockpitWorld::start(const std::string& name) {
  harness.start(name);
  const fs::path& home = harness.home;
  // The agent CLI as a user has it: found by the login shell through ~/.profile.
  fs::create_directories(home / "bin");
  fs::create_symlink(tembrik::testing::fake_claude_path(), home / "bin" / "claude");
  // The home's bin comes first in PATH, so this `claude` wins over one installed on the machine.
  base::testing::write_file(home / ".profile", "PATH=\"$HOME/bin:$PATH\"\nexport PATH\n");

  repo = base::testing::make_git_repo(home / "proj");
  std::string body;
  // The committed base that session_with_work edits: its +10 −2 counts on exactly these twenty
  // lines.
  for (int i = 1; i <= 20; ++i) body += fmt::format("line {}\n", i);
  base::testing::write_file(repo / "notes.txt", body);
  base::testing::git(repo, {"add", "notes.txt"});
  base::testing::git(repo, {"commit", "-q", "-m", "Add notes"});
  other = base::testing::make_git_repo(home / "other");
}

CockpitWorld* world = nullptr;
CockpitPage* page = nullptr;

namespace {
std::unique_ptr<CockpitWindow> suite_window;
}

bool CockpitWindow::open(const std::string& name,
                         const std::function<void(CockpitWorld&)>& prepare) {
  world.start(name);
  // Runs once the home and repositories exist but before the window starts, so the application
  // sees the changes from its first read.
  if (prepare) prepare(world);
  session = world.open_window();
  page = std::make_unique<CockpitPage>(*session, world);
  if (eventually([&] { return page->find("[data-testid=cockpit]").has_value(); }, 15s)) {
    return true;
  }
  page->screenshot("never-shown");
  std::printf("the cockpit never showed: %s\n",
              page->js("return document.body.innerText;").dump().c_str());
  return false;
}

CockpitWindow::~CockpitWindow() {
  // The page holds a reference to the session, and the session needs the driver that world.stop()
  // ends. The resets are explicit because members are destroyed only after this body has run.
  page.reset();
  session.reset();
  world.stop();
}

void open_cockpit_suite(const std::string& name) {
  if (!can_run()) return;
  suite_window = std::make_unique<CockpitWindow>();
  // The result can be dropped: `page` is set either way, and SetUp fails each case whose page has
  // no top bar.
  suite_window->open(name);
  world = &suite_window->world;
  page = suite_window->page.get();
}

void close_cockpit_suite() {
  page = nullptr;
  world = nullptr;
  suite_window.reset();
}

void CockpitSuite::SetUp() {
  if (!page) GTEST_SKIP() << "Xvfb, WebKitWebDriver or xdotool is missing";
  ASSERT_TRUE(page->find(".topbar").has_value()) << "the page shows no application";
}

json CockpitPage::invoke(const std::string& cmd, const json& args) {
  // The driver appends its callback as the last argument, received here as `done`. A rejected
  // promise is turned into a normal value, so the command's own error text reaches the exception
  // below.
  auto r = session_.execute_async(
      "const [cmd, args, done] = arguments;"
      "window.__TOLVA__.invoke(cmd, args).then("
      "  (value) => done({ ok: true, value }),"
      "  (error) => done({ ok: false, error: String(error) }));",
      json::array({cmd, args}));
  if (!r.value("ok", false)) throw base::Error(cmd + " failed: " + r.value("error", ""));
  return r["value"];
}

// The host's scripted dialogs, through the page's own host.js.
json CockpitPage::automation(const std::string& call, const json& args) {
  // `args` is spread into the call: ["confirm", [false]] becomes queue("confirm", [false]), which
  // is why the answers stay nested in an array of their own.
  auto r = session_.execute_async(
      "const [call, args, done] = arguments;"
      "window.__TOLVA__.automation[call](...args).then("
      "  (value) => done({ ok: true, value }),"
      "  (error) => done({ ok: false, error: String(error) }));",
      json::array({call, args}));
  if (!r.value("ok", false))
    throw base::Error("automation " + call + " failed: " + r.value("error", ""));
  return r["value"];
}

void CockpitPage::answer_confirmations(const std::vector<bool>& answers) {
  automation("queue", json::array({"confirm", answers}));
}

json CockpitPage::prompts() { return automation("prompts", json::array()); }

json CockpitPage::js(const std::string& script, const json& args) {
  return session_.execute(script, args);
}

std::optional<std::string> CockpitPage::find(const std::string& css) {
  try {
    auto v = session_.command("POST", "/element", json{{"using", "css selector"}, {"value", css}});
    if (!v.is_object() || !v.contains(kElement) || !v[kElement].is_string()) return std::nullopt;
    return v[kElement].get<std::string>();
  } catch (const base::Error&) {
    // Any failed command reads as "no such element", a driver error included.
    return std::nullopt;
  }
}

std::string CockpitPage::must_find(const std::string& css) {
  std::optional<std::string> id;
  if (!eventually([&] { return (id = find(css)).has_value(); })) {
    throw base::Error("no element " + css);
  }
  return *id;
}

void CockpitPage::click(const std::string& css) {
  session_.command("POST", "/element/" + must_find(css) + "/click", json::object());
}

void CockpitPage::type_into(const std::string& css, const std::string& text) {
  session_.command("POST", "/element/" + must_find(css) + "/value", json{{"text", text}});
}

void CockpitPage::press(const std::vector<std::string>& keys) {
  json actions = json::array();
  for (const auto& k : keys) actions.push_back({{"type", "keyDown"}, {"value", k}});
  // Released in reverse, so a modifier outlasts the key it modifies: {Control, "n"} gives Control
  // down, n down, n up, Control up.
  for (auto it = keys.rbegin(); it != keys.rend(); ++it)
    actions.push_back({{"type", "keyUp"}, {"value", *it}});
  session_.command(
      "POST", "/actions",
      json{
          {"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}});
  // Resets the driver's input state, so no key stays held into the next press.
  session_.command("DELETE", "/actions");
}

std::string CockpitPage::text_of(const std::string& css) {
  auto v = js("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;",
              json::array({css}));
  // A missing element and an empty one both give "", so use find() to tell them apart.
  return v.is_string() ? v.get<std::string>() : "";
}

std::vector<std::string> CockpitPage::terminal_rows() {
  auto v =
      js("return [...document.querySelectorAll('[data-testid=terminal] .xterm-rows > div')]"
         "  .map((d) => d.textContent.replace(/\\u00a0/g, ' ').trimEnd());");
  std::vector<std::string> rows;
  if (v.is_array())
    for (const auto& row : v) rows.push_back(row.get<std::string>());
  return rows;
}

bool CockpitPage::terminal_shows(const std::string& line) {
  for (const auto& row : terminal_rows())
    if (row == line) return true;
  return false;
}

std::string CockpitPage::terminal_text() {
  std::string all;
  for (const auto& row : terminal_rows()) all += row + "\n";
  return all;
}

bool CockpitPage::terminal_prompt_shown() {
  auto rows = terminal_rows();
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  // Rows come with trailing blanks trimmed, so a prompt "$ " ends in '$' here; back() below needs
  // the non-empty row this check ensures.
  if (rows.empty()) return false;
  char last = rows.back().back();
  return last == '$' || last == '#';
}

std::string CockpitPage::selected_row() {
  auto v = js("return document.querySelector('.row.selected')?.dataset.session ?? null;");
  return v.is_string() ? v.get<std::string>() : "";
}

void CockpitPage::screenshot(const std::string& name) {
  // What the page changed last must be painted before the window is captured.
  session_.execute_async(
      "const done = arguments[0];"
      "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 50)));");
  // Two animation frames and 50 ms have passed by now.
  std::string png = session_.screenshot_png();
  fs::path file = world_.harness.artifacts / ("cockpit-" + name + ".png");
  std::ofstream(file, std::ios::binary) << png;
  std::printf("screenshot: %s\n", file.c_str());
}

bool CockpitPage::reload(std::chrono::milliseconds limit) {
  js("location.reload();");
  // Gives the old document time to go; otherwise the first find could match the page being left.
  std::this_thread::sleep_for(200ms);
  // The limit applies to each wait in turn, so a reload can take up to twice as long.
  return eventually([&] { return find("[data-testid=cockpit]").has_value(); }, limit) &&
         eventually([&] { return find("[data-testid=sidebar] .row").has_value(); }, limit);
}

std::string CockpitPage::session_with_work(const std::string& title) {
  std::string id = invoke("create_session", {{"title", title}})["session"]["session_id"];
  fs::path folder = invoke("ensure_session_workdir", {{"sessionId", id}}).get<std::string>();
  std::string body;
  for (int i = 3; i <= 20; ++i) body += fmt::format("line {}\n", i);
  for (int i = 1; i <= 10; ++i) body += fmt::format("added {}\n", i);
  base::testing::write_file(folder / "notes.txt", body);
  return id;
}

std::vector<std::string> CockpitPage::session_ids() {
  std::vector<std::string> ids;
  json listed = invoke("list_sessions", {{"limit", 100}});  // kept: the loop reads into it
  for (const auto& s : listed["sessions"]) ids.push_back(s["session_id"].get<std::string>());
  return ids;
}

bool CockpitPage::has_branch(const std::string& branch) {
  // git prints nothing when no branch matches. Only `repo` is asked, so branches in `other` need
  // their own git call.
  return !base::testing::git(world_.repo, {"branch", "--list", branch}).empty();
}

}  // namespace tolva_e2e
