// End-to-end: the cockpit in the real window. A private HOME with a real repository, the fake
// agent CLI on the login PATH, Xvfb and WebKitWebDriver of our own; the host's confirmations are
// answered from a scripted queue. Keeps a screenshot of each state under the build folder.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/process.hpp"
#include "base/testing/git_repo.hpp"
#include "tolva-desktop/e2e/webdriver.hpp"

namespace tolva_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

const char* const kElement = "element-6066-11e4-a52f-4f735466cecf";
// WebDriver's key codes.
const char* const kControl = "\xee\x80\x89";  // U+E009
const char* const kEnter = "\xee\x80\x87";    // U+E007
const char* const kEscape = "\xee\x80\x8c";   // U+E00C

bool on_path(const std::string& program) {
  try {
    return base::run({.argv = {"sh", "-c", "command -v " + program}}).status.success();
  } catch (const base::Error&) {
    return false;
  }
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = 10s) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    try {
      if (pred()) return true;
    } catch (const base::Error&) {
      // The page may be between two states; ask again.
    }
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// The X server, the driver and a HOME holding two repositories and the fake agent CLI.
struct World {
  fs::path home;
  fs::path repo;
  fs::path other;
  fs::path artifacts;
  std::string display;
  std::optional<base::Process> xvfb;
  std::optional<base::Process> driver;
  int port = 0;

  std::map<std::string, std::optional<std::string>> env() const {
    return {{"DISPLAY", display},
            {"HOME", home.string()},
            {"SHELL", "/bin/sh"},
            {"TOLVA_AUTOMATION", "1"},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"XDG_CACHE_HOME", std::nullopt},
            {"XDG_DATA_HOME", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"TMUX", std::nullopt},
            {"TMUX_PANE", std::nullopt}};
  }

  void start() {
    home = fs::temp_directory_path() / fmt::format("tolva-cockpit-e2e-{}", ::getpid());
    fs::remove_all(home);
    fs::create_directories(home / "bin");
    artifacts = TOLVA_E2E_ARTIFACTS;
    fs::create_directories(artifacts);

    // The agent CLI as a user has it: found by the login shell through ~/.profile.
    fs::create_symlink(FAKE_CLAUDE_PATH, home / "bin" / "claude");
    base::testing::write_file(home / ".profile", "PATH=\"$HOME/bin:$PATH\"\nexport PATH\n");

    repo = base::testing::make_git_repo(home / "proj");
    std::string body;
    for (int i = 1; i <= 20; ++i) body += fmt::format("line {}\n", i);
    base::testing::write_file(repo / "notes.txt", body);
    base::testing::git(repo, {"add", "notes.txt"});
    base::testing::git(repo, {"commit", "-q", "-m", "Add notes"});
    other = base::testing::make_git_repo(home / "other");

    xvfb = base::Process::spawn(
        {.argv = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1600x1000x24"},
         .out = base::Stdio::Pipe,
         .err = base::Stdio::Null,
         .new_process_group = true});
    base::LineReader lines(xvfb->stdout_fd(), 64);
    std::string line;
    if (lines.next(line) != base::LineReader::Status::Line) throw base::Error("Xvfb did not start");
    display = ":" + line;

    port = free_port();
    driver = base::Process::spawn({.argv = {"WebKitWebDriver", fmt::format("--port={}", port)},
                                   .env = env(),
                                   .out = base::Stdio::Null,
                                   .err = base::Stdio::Null,
                                   .new_process_group = true});
    bool up = wait_until(
        [&] {
          try {
            return http_request(port, "GET", "/status").status == 200;
          } catch (const base::Error&) {
            return false;
          }
        },
        10s);
    if (!up) throw base::Error("WebKitWebDriver did not answer");
  }

  void stop() {
    driver.reset();
    xvfb.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  std::unique_ptr<WebDriverSession> open_window() {
    json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"webkitgtk:browserOptions",
                      {{"binary", TOLVA_DESKTOP_BIN}, {"args", {"--cwd", repo.string()}}}}}}}}};
    return std::make_unique<WebDriverSession>(port, caps);
  }
};

World* world = nullptr;
std::unique_ptr<WebDriverSession> session;

json invoke(const std::string& cmd, const json& args = json::object()) {
  auto r = session->execute_async(
      "const [cmd, args, done] = arguments;"
      "window.__TOLVA__.invoke(cmd, args).then("
      "  (value) => done({ ok: true, value }),"
      "  (error) => done({ ok: false, error: String(error) }));",
      json::array({cmd, args}));
  if (!r.value("ok", false)) throw base::Error(cmd + " failed: " + r.value("error", ""));
  return r["value"];
}

// A window operation of the host, as the page's host.js sends it.
json shell_op(const json& message) {
  auto r = session->execute_async(
      "const [message, done] = arguments;"
      "window.webkit.messageHandlers.tolvaShell.postMessage(message).then("
      "  (value) => done({ ok: true, value }),"
      "  (error) => done({ ok: false, error: String(error) }));",
      json::array({message}));
  if (!r.value("ok", false)) throw base::Error("window operation failed: " + r.value("error", ""));
  return r["value"];
}

void answer_confirmations(std::vector<bool> answers) {
  shell_op({{"op", "automation_queue"}, {"dialog", "confirm"}, {"answers", answers}});
}

json prompts() { return shell_op({{"op", "automation_prompts"}}); }

json js(const std::string& script, const json& args = json::array()) {
  return session->execute(script, args);
}

std::optional<std::string> find(const std::string& css) {
  try {
    auto v = session->command("POST", "/element", json{{"using", "css selector"}, {"value", css}});
    return v[kElement].get<std::string>();
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

std::string must_find(const std::string& css) {
  std::optional<std::string> id;
  EXPECT_TRUE(wait_until([&] { return (id = find(css)).has_value(); })) << "no element " << css;
  if (!id) throw base::Error("no element " + css);
  return *id;
}

void click(const std::string& css) {
  session->command("POST", "/element/" + must_find(css) + "/click", json::object());
}

void type_into(const std::string& css, const std::string& text) {
  session->command("POST", "/element/" + must_find(css) + "/value", json{{"text", text}});
}

// Presses keys together (the first ones held while the last is pressed), as a user does.
void press(const std::vector<std::string>& keys) {
  json actions = json::array();
  for (const auto& k : keys) actions.push_back({{"type", "keyDown"}, {"value", k}});
  for (auto it = keys.rbegin(); it != keys.rend(); ++it)
    actions.push_back({{"type", "keyUp"}, {"value", *it}});
  session->command(
      "POST", "/actions",
      json{
          {"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}});
  session->command("DELETE", "/actions");
}

std::string text_of(const std::string& css) {
  auto v = js("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;",
              json::array({css}));
  return v.is_string() ? v.get<std::string>() : "";
}

std::string selected_row() {
  auto v = js("return document.querySelector('.row.selected')?.dataset.session ?? null;");
  return v.is_string() ? v.get<std::string>() : "";
}

void screenshot(const std::string& name) {
  std::string png = session->screenshot_png();
  fs::path file = world->artifacts / ("cockpit-" + name + ".png");
  std::ofstream(file, std::ios::binary) << png;
  std::printf("screenshot: %s\n", file.c_str());
}

// Loads the page again so it reads the sessions the test made behind its back.
void reload() {
  js("location.reload();");
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(wait_until([] { return find("[data-testid=cockpit]").has_value(); }));
  ASSERT_TRUE(wait_until([] { return find("[data-testid=sidebar] .row").has_value(); }))
      << "the sidebar shows no session";
}

// A session with its own worktree whose notes.txt lost lines 1-2 and gained ten: +10 -2.
std::string session_with_work(const std::string& title) {
  std::string id = invoke("create_session", {{"title", title}})["session"]["session_id"];
  fs::path folder = invoke("ensure_session_workdir", {{"sessionId", id}}).get<std::string>();
  std::string body;
  for (int i = 3; i <= 20; ++i) body += fmt::format("line {}\n", i);
  for (int i = 1; i <= 10; ++i) body += fmt::format("added {}\n", i);
  base::testing::write_file(folder / "notes.txt", body);
  return id;
}

std::vector<std::string> session_ids() {
  std::vector<std::string> ids;
  for (const auto& s : invoke("list_sessions", {{"limit", 100}})["sessions"])
    ids.push_back(s["session_id"]);
  return ids;
}

bool has_branch(const std::string& branch) {
  return !base::testing::git(world->repo, {"branch", "--list", branch}).empty();
}

class Cockpit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!on_path("Xvfb") || !on_path("WebKitWebDriver")) return;
    world = new World();
    world->start();
    session = world->open_window();
    bool shown = wait_until([] { return find("[data-testid=cockpit]").has_value(); }, 15s);
    if (!shown) std::printf("the cockpit never showed\n");
  }

  static void TearDownTestSuite() {
    session.reset();
    if (world) world->stop();
    delete world;
    world = nullptr;
  }

  void SetUp() override {
    if (!world) GTEST_SKIP() << "Xvfb or WebKitWebDriver is missing";
    ASSERT_TRUE(session);
    ASSERT_TRUE(find("[data-testid=cockpit]").has_value()) << "no cockpit on the page";
  }

  void TearDown() override {
    // Leave no dialog open for the next case.
    press({kEscape});
  }
};

TEST_F(Cockpit, NewSessionShortcutShowsTheGoalField) {
  screenshot("empty");
  press({kControl, "n"});
  std::string field = must_find("[data-testid=goal-dialog] textarea");
  auto placeholder =
      js("return document.querySelector('[data-testid=goal-dialog] textarea')"
         ".placeholder;");
  EXPECT_EQ(placeholder, "What are you here to do? Describe the goal, or paste a ticket URL…");
  EXPECT_EQ(js("return document.activeElement === document.querySelector("
               "'[data-testid=goal-dialog] textarea');"),
            true);
  screenshot("goal-dialog");
}

TEST_F(Cockpit, AnEmptyGoalNamesTheSessionAndOpensItsRename) {
  press({kControl, "n"});
  must_find("[data-testid=goal-dialog] textarea");
  press({kControl, kEnter});
  std::string rename = must_find("input[data-rename]");
  auto field =
      js("const i = document.querySelector('input[data-rename]');"
         "return {value: i.value, start: i.selectionStart, end: i.selectionEnd,"
         "        focused: document.activeElement === i};");
  std::string title = field["value"];
  EXPECT_TRUE(std::regex_match(title, std::regex("[a-z]+-[a-z]+"))) << title;
  EXPECT_EQ(field["start"], 0);
  EXPECT_EQ(field["end"], title.size());
  EXPECT_EQ(field["focused"], true);
  auto sessions = invoke("list_sessions")["sessions"];
  ASSERT_FALSE(sessions.empty());
  EXPECT_EQ(sessions[0]["title"], title);
  EXPECT_EQ(selected_row(), sessions[0]["session_id"]);
  screenshot("rename-new");
  press({kEscape});
}

TEST_F(Cockpit, ALongGoalIsCutAtItsLastBlank) {
  std::string goal = std::string(40, 'a') + " " + std::string(39, 'b');
  ASSERT_EQ(goal.size(), 80u);
  press({kControl, "n"});
  type_into("[data-testid=goal-dialog] textarea", goal);
  press({kControl, kEnter});
  std::string expected = std::string(40, 'a') + "…";
  ASSERT_TRUE(wait_until([&] {
    return invoke("list_sessions")["sessions"][0]["title"] == expected;
  })) << invoke("list_sessions")["sessions"][0]["title"];
  ASSERT_TRUE(wait_until([&] { return text_of(".row.selected .title") == expected; }));
  EXPECT_TRUE(wait_until([&] {
    return text_of("[data-testid=session-header] h2").find(expected) != std::string::npos;
  }));
  screenshot("goal-title");
}

TEST_F(Cockpit, DeletingAsksAboutTheWorkAndRemovesSessionWorktreeAndBranch) {
  std::string id = session_with_work("Work to delete");
  reload();
  std::string css = fmt::format(".row[data-session='{}']", id);
  click(css);
  ASSERT_TRUE(wait_until([&] { return selected_row() == id; }));
  ASSERT_TRUE(wait_until([&] { return text_of("[data-testid=lines]") == "+10 −2"; }))
      << text_of("[data-testid=session-header]");
  fs::path folder = invoke("get_worktree_status", {{"sessionId", id}})["path"].get<std::string>();
  std::string branch = "tolva/session-" + id;
  ASSERT_TRUE(fs::exists(folder));
  ASSERT_TRUE(has_branch(branch));
  screenshot("delete-selected");

  size_t before = prompts().size();
  answer_confirmations({false});
  click(css + " .delete");
  ASSERT_TRUE(wait_until([&] { return prompts().size() == before + 1; }));
  auto prompt = prompts().back();
  EXPECT_EQ(prompt["message"],
            "This session has 12 changed lines in its worktree. Deleting it removes the "
            "conversation AND the worktree, losing that work. Continue?");
  EXPECT_EQ(prompt["title"], "Delete session");
  std::this_thread::sleep_for(300ms);
  auto ids = session_ids();
  EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << "\"no\" deleted the session";
  EXPECT_TRUE(fs::exists(folder));
  EXPECT_TRUE(has_branch(branch));
  EXPECT_EQ(selected_row(), id);

  // The next selection is the first other row of the sidebar's snapshot.
  auto rows = invoke("fleet_state")["rows"];
  std::string next;
  for (const auto& r : rows)
    if (r["session_id"] != id) {
      next = r["session_id"];
      break;
    }
  answer_confirmations({true});
  click(css + " .delete");
  ASSERT_TRUE(wait_until([&] {
    auto now = session_ids();
    return std::find(now.begin(), now.end(), id) == now.end();
  }));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(has_branch(branch));
  EXPECT_TRUE(wait_until([&] { return !find(css).has_value() && selected_row() == next; }))
      << "selected " << selected_row() << ", expected " << next;
  screenshot("deleted");
}

TEST_F(Cockpit, MergeAsksTheTwoLineQuestionAndTellsWhereMainWas) {
  std::string id = session_with_work("Work to merge");
  reload();
  std::string was = base::testing::git(world->repo, {"rev-parse", "main"});
  was = was.substr(0, 8);
  click(fmt::format(".row[data-session='{}']", id));
  ASSERT_TRUE(wait_until([&] {
    return text_of("[data-testid=merge]").find("main") != std::string::npos;
  })) << text_of("[data-testid=session-header]");
  screenshot("merge-ready");
  size_t before = prompts().size();
  answer_confirmations({true});
  click("[data-testid=merge]");
  ASSERT_TRUE(wait_until([&] { return prompts().size() == before + 1; }));
  auto prompt = prompts().back();
  EXPECT_EQ(prompt["message"],
            "Merge this session's branch into main?\n\n+10 −2. This commits the worktree and "
            "writes to main.");
  EXPECT_EQ(prompt["title"], "Merge");
  std::string toast;
  ASSERT_TRUE(wait_until([&] {
    toast = js("return [...document.querySelectorAll('.toast .message')]"
               ".map((e) => e.textContent).join('\\n');")
                .get<std::string>();
    return toast.find("Merged into main") != std::string::npos;
  }));
  EXPECT_NE(toast.find("Merged into main — was at " + was), std::string::npos) << toast;
  EXPECT_TRUE(std::regex_search(toast, std::regex("was at [0-9a-f]{8}"))) << toast;
  EXPECT_NE(base::testing::read_file(world->repo / "notes.txt").find("added 10"),
            std::string::npos);
  screenshot("merged");
}

TEST_F(Cockpit, ThePaletteFindsASessionScopedOutOfTheSidebar) {
  invoke("set_project_root", {{"path", world->other.string()}});
  std::string id =
      invoke("create_session", {{"title", "Faraway refactor"}})["session"]["session_id"];
  invoke("set_project_root", {{"path", world->repo.string()}});
  reload();
  EXPECT_FALSE(find(fmt::format(".row[data-session='{}']", id)).has_value())
      << "a session of another project shows while scoped";
  press({kControl, "k"});
  type_into("[data-testid=palette] input", "Faraway");
  ASSERT_TRUE(wait_until([&] {
    return js("return document.querySelector('[data-testid=palette] [data-cursor=true]')"
              "?.dataset.item;") == "session:" + id;
  }));
  screenshot("palette");
  press({kEnter});
  EXPECT_TRUE(wait_until([&] {
    return text_of("[data-testid=session-header] h2").find("Faraway refactor") != std::string::npos;
  }));
}

// Last: it changes the language and the theme and loads the page again.
TEST_F(Cockpit, ReadsInAnotherLanguageAndTheme) {
  js("localStorage.setItem('language', 'ja'); localStorage.setItem('theme', 'light');");
  reload();
  EXPECT_EQ(text_of("[data-testid=new-session]"), "+ 新しいセッション");
  screenshot("ja-light");
  press({kControl, "k"});
  must_find("[data-testid=palette] input");
  screenshot("ja-light-palette");
  press({kEscape});
  js("localStorage.setItem('language', 'en'); localStorage.setItem('theme', 'dark');");
  reload();
  screenshot("en-dark");
}

}  // namespace
}  // namespace tolva_e2e
