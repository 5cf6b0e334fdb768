// End-to-end: a session's terminal in the real window, a shell kept by tmux on the test's own
// server. The mouse wheel scrolls the shell's output back and types nothing into it, before and
// after the application is closed and started again (tmux keeps the pane, whose history comes
// back on attach); text is still selected with the mouse and copied. On a program's own screen
// the wheel reaches the program only as the mouse reports it asked for. The wheel is the window's
// own (WebDriver's wheel actions). Keeps screenshots of each state under the build folder, in two
// languages and themes. The terminal of a session opened by a click on its row takes the keys.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/process.hpp"
#include "tolva-desktop/e2e/cockpit_world.hpp"
#include "tolva-desktop/e2e/harness.hpp"

namespace tolva_e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kElement = "element-6066-11e4-a52e-4f735466cecf";
constexpr const char* kTextarea = "[data-testid=terminal] .xterm-helper-textarea";
constexpr int kOutputLines = 200;

// `text` as its characters, each a key (UTF-8: a character may be several bytes).
std::vector<std::string> split_keys(const std::string& text) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < text.size();) {
    size_t n = 1;
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    keys.push_back(text.substr(i, n));
    i += n;
  }
  return keys;
}

class Wheel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_run()) GTEST_SKIP() << "Xvfb, WebKitWebDriver or xdotool is missing";
    if (!on_path("tmux")) GTEST_SKIP() << "tmux is missing: no pane outlives the application";
    world_.start("terminal-e2e");
  }
  void TearDown() override {
    page_.reset();
    try {
      session_.reset();
    } catch (const base::Error&) {
    }
    world_.stop();
  }

  // Starts the application in `language` and `theme`; every session's terminal is a shell.
  void open(const std::string& language, const std::string& theme) {
    session_ = world_.open_window();
    page_ = std::make_unique<CockpitPage>(*session_, world_);
    ASSERT_TRUE(eventually([&] { return page_->find("[data-testid=cockpit]").has_value(); }, 15s))
        << "the cockpit never showed";
    page_->invoke("set_agent_command", {{"project", nullptr}, {"command", ""}});
    page_->js(
        "localStorage.setItem('language', arguments[0]);"
        "localStorage.setItem('theme', arguments[1]);",
        json::array({language, theme}));
    // Loaded again in them; the mark tells the new page from the old.
    page_->js("window.__wheelOldPage = true; location.reload();");
    ASSERT_TRUE(eventually(
        [&] {
          return page_->js(
                     "return !window.__wheelOldPage &&"
                     " !!document.querySelector('[data-testid=cockpit]');") == true;
        },
        15s))
        << "the page did not come back";
  }

  void close() {
    page_.reset();
    ASSERT_TRUE(world_.harness.close_window(session_)) << "the application did not end";
  }

  // Selects session `id` with a click on its row and waits for its shell's prompt.
  void show_session(const std::string& id) {
    page_->click(fmt::format(".row[data-session='{}']", id));
    ASSERT_TRUE(eventually([&] { return page_->selected_row() == id; }));
    if (!eventually([&] { return prompt_shown(); }, 20s)) {
      page_->screenshot("terminal-wheel-no-prompt");
      FAIL() << "no prompt: " << screen_text() << "\nstatus "
             << page_->invoke("agent_status", {{"sessionId", id}}).dump() << "\npane:\n"
             << pane(id) << "\nbody: " << page_->js("return document.body.innerText;").dump();
    }
  }
  // Waits until the terminal takes the keys.
  void expect_terminal_focused() {
    EXPECT_TRUE(eventually([&] {
      return page_->js("return document.activeElement === document.querySelector(arguments[0]);",
                       json::array({kTextarea})) == true;
    })) << "the terminal has no focus";
  }

  std::vector<std::string> screen_lines() { return page_->terminal_rows(); }
  bool shows(const std::string& line) { return page_->terminal_shows(line); }
  std::string screen_text() { return page_->terminal_text(); }
  bool prompt_shown() { return page_->terminal_prompt_shown(); }

  // Types a line and Enter into what has the focus, key by key as the keyboard does.
  void type_line(const std::string& text) {
    json keys = json::array();
    for (const std::string& key : split_keys(text + kEnter)) {
      keys.push_back({{"type", "keyDown"}, {"value", key}});
      keys.push_back({{"type", "keyUp"}, {"value", key}});
    }
    session_->command(
        "POST", "/actions",
        json{{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", keys}}})}});
    session_->command("DELETE", "/actions");
  }

  // The pane as tmux itself shows it: what the shell holds, whatever the page draws.
  std::string pane(const std::string& id) {
    base::Output out =
        base::run({.argv = {"tmux", "capture-pane", "-p", "-t", "=tolva-" + id + ":"},
                   .env = world_.harness.env()});
    if (!out.status.success()) throw base::Error("no pane for " + id);
    return out.out;
  }

  // The last line of the pane that holds anything: the shell's prompt and what was typed at it.
  std::string prompt_line(const std::string& id) {
    std::string text = pane(id);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text.substr(text.rfind('\n') + 1);
  }

  // Turns the wheel over the terminal by `delta` pixels (up when negative), as the mouse does.
  void wheel(int delta) {
    std::string screen = page_->must_find("[data-testid=terminal] .xterm-screen");
    json scroll = {{"type", "scroll"}, {"x", 0},          {"y", 0},
                   {"deltaX", 0},      {"deltaY", delta}, {"origin", {{kElement, screen}}}};
    session_->command(
        "POST", "/actions",
        json{{"actions",
              json::array(
                  {{{"type", "wheel"}, {"id", "wheel"}, {"actions", json::array({scroll})}}})}});
    session_->command("DELETE", "/actions");
  }

  // Keeps every command the page sends from now on, and whether each wheel event the page got
  // came from the window (not from a script), until the page loads again.
  void record_commands() {
    page_->js(
        "window.__wheelSent = [];"
        "window.__wheelTrusted = [];"
        "if (!window.__wheelRecording) {"
        "  window.__wheelRecording = true;"
        "  document.addEventListener('tolva:request', (e) => {"
        "    try { const m = JSON.parse(e.detail).message; if (m.cmd) window.__wheelSent.push(m); }"
        "    catch {}"
        "  }, true);"
        "  document.addEventListener('wheel', (e) => window.__wheelTrusted.push(e.isTrusted),"
        "    { capture: true, passive: true });"
        "}");
  }
  // Whether the page got wheel events since recording began, all of them the window's own.
  bool real_wheel_seen() {
    return page_->js(
               "const t = window.__wheelTrusted;"
               "return t.length > 0 && t.every((trusted) => trusted);") == true;
  }
  json sent(const std::string& cmd) {
    return page_->js(
        "return window.__wheelSent.filter((m) => m.cmd === arguments[0]).map((m) => m.args);",
        json::array({cmd}));
  }

  // Wheels up until the first line of output shows, and checks that nothing reached the shell:
  // the page wrote nothing to the terminal, and the pane's prompt line is as it was.
  void scroll_back_to_the_start(const std::string& id, const std::string& shot) {
    const std::string first = "out-001", last = fmt::format("out-{:03}", kOutputLines);
    ASSERT_TRUE(shows(last) && !shows(first)) << screen_text();
    const std::string prompt = prompt_line(id);
    record_commands();
    EXPECT_TRUE(eventually(
        [&] {
          wheel(-200);
          return shows(first);
        },
        30s))
        << screen_text();
    EXPECT_FALSE(shows(last)) << screen_text();
    EXPECT_TRUE(real_wheel_seen());
    page_->screenshot(shot);
    EXPECT_EQ(sent("pty_write"), json::array());
    EXPECT_EQ(prompt_line(id), prompt);
  }

  // Wheels down to the prompt, then types a command that runs only if the prompt held nothing
  // the wheel put there (an arrow key's recalled command would run instead).
  void scroll_down_and_type(const std::string& mark) {
    EXPECT_TRUE(eventually(
        [&] {
          wheel(400);
          return prompt_shown();
        },
        30s))
        << screen_text();
    type_line("echo " + mark + "-$((6*7))");
    EXPECT_TRUE(eventually([&] { return shows(mark + "-42"); })) << screen_text();
  }

  // Drags the mouse over the row that shows `line`, from before its first character to past its
  // end.
  void drag_over(const std::string& line) {
    json at = page_->js(
        "const row = [...document.querySelectorAll('[data-testid=terminal] .xterm-rows > div')]"
        "  .find((d) => d.textContent.replace(/\\u00a0/g, ' ').trimEnd() === arguments[0]);"
        "if (!row) return null;"
        "const range = document.createRange();"
        "range.selectNodeContents(row);"
        "const r = range.getBoundingClientRect();"
        "return [Math.round(r.left) + 1, Math.round(r.right) + 30,"
        "        Math.round(r.top + r.height / 2)];",
        json::array({line}));
    if (!at.is_array()) throw base::Error("no row shows " + line);
    auto move = [](int x, int y) {
      return json{{"type", "pointerMove"}, {"x", x}, {"y", y}, {"origin", "viewport"}};
    };
    const int left = at[0], right = at[1], y = at[2];
    json drag = json::array({move(left, y),
                             {{"type", "pointerDown"}, {"button", 0}},
                             move((left + right) / 2, y),
                             move(right, y),
                             {{"type", "pointerUp"}, {"button", 0}}});
    session_->command("POST", "/actions",
                      json{{"actions", json::array({{{"type", "pointer"},
                                                     {"id", "mouse"},
                                                     {"parameters", {{"pointerType", "mouse"}}},
                                                     {"actions", drag}}})}});
    session_->command("DELETE", "/actions");
  }

  // Selects the row that shows `line` with the mouse and returns what a copy then takes.
  std::string select_and_copy(const std::string& line) {
    drag_over(line);
    // What the window's Copy (its menu, the context menu) asks the terminal for.
    json copied = page_->js(
        "const data = new DataTransfer();"
        "document.querySelector(arguments[0]).dispatchEvent(new ClipboardEvent('copy',"
        "  { clipboardData: data, bubbles: true, cancelable: true }));"
        "return data.getData('text/plain');",
        json::array({kTextarea}));
    return copied.is_string() ? copied.get<std::string>() : "";
  }

  CockpitWorld world_;
  std::unique_ptr<WebDriverSession> session_;
  std::unique_ptr<CockpitPage> page_;
};

TEST_F(Wheel, TheWheelScrollsAShellsHistoryAndTypesNothingAlsoAfterARestart) {
  struct Look {
    const char* language;
    const char* theme;
  };
  for (const Look look : {Look{"en", "light"}, Look{"ja", "dark"}}) {
    SCOPED_TRACE(look.language);
    const std::string tag = fmt::format("{}-{}", look.language, look.theme);
    ASSERT_NO_FATAL_FAILURE(open(look.language, look.theme));
    std::string id =
        page_->invoke("create_session", {{"title", "Wheel " + tag}})["session"]["session_id"];
    ASSERT_TRUE(page_->reload());
    ASSERT_NO_FATAL_FAILURE(show_session(id));
    // The session opened by the click on its row takes the keys, not the row.
    expect_terminal_focused();
    ASSERT_EQ(page_->invoke("agent_status", {{"sessionId", id}}).value("persisted", false), true);
    type_line(fmt::format("seq -f 'out-%03g' 1 {}", kOutputLines));
    ASSERT_TRUE(eventually([&] { return shows(fmt::format("out-{:03}", kOutputLines)); }))
        << screen_text();
    ASSERT_TRUE(eventually([&] { return prompt_shown(); })) << screen_text();
    scroll_back_to_the_start(id, "terminal-wheel-back-" + tag);
    scroll_down_and_type("before-restart");

    ASSERT_NO_FATAL_FAILURE(close());
    ASSERT_NO_FATAL_FAILURE(open(look.language, look.theme));
    ASSERT_NO_FATAL_FAILURE(show_session(id));
    // Its row may have been selected already as the window came up; a click in the terminal
    // gives it the keys.
    page_->click("[data-testid=terminal] .xterm-screen");
    expect_terminal_focused();
    scroll_back_to_the_start(id, "terminal-wheel-back-after-restart-" + tag);
    EXPECT_EQ(select_and_copy("out-002"), "out-002");
    page_->screenshot("terminal-wheel-selected-" + tag);
    EXPECT_EQ(sent("pty_write"), json::array());
    scroll_down_and_type("after-restart");
    ASSERT_NO_FATAL_FAILURE(close());
  }
}

// On a program's own screen the wheel has no history to scroll: it goes to the program only when
// the program asked for the mouse, as mouse reports, and never as keys.
TEST_F(Wheel, OnAProgramsOwnScreenTheWheelReachesItOnlyAsTheMouseItAskedFor) {
  struct Case {
    const char* shot;
    const char* on;   // what the program writes before it reads
    const char* off;  // and after
    bool reports;     // whether the wheel then goes to it
    const char* got;  // how what it read starts, as bash's %q writes it
  };
  const Case cases[] = {
      // Up and Down keys here would move a pager or step through an agent's menus.
      {"screen", R"(\033[?1049h)", R"(\033[?1049l)", false, "got:''"},
      // A turn up is button 64, here in SGR form.
      {"mouse", R"(\033[?1000h\033[?1006h)", R"(\033[?1006l\033[?1000l)", true, R"(got:$'\E[<64;)"},
  };
  ASSERT_NO_FATAL_FAILURE(open("en", "dark"));
  std::string id =
      page_->invoke("create_session", {{"title", "Wheel on a program"}})["session"]["session_id"];
  ASSERT_TRUE(page_->reload());
  ASSERT_NO_FATAL_FAILURE(show_session(id));
  // The session opened by the click on its row takes the keys, not the row.
  expect_terminal_focused();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shot);
    // The program reads whatever comes, unechoed, up to an "x".
    type_line(fmt::format(R"(printf '{}in-program\n'; read -rs -d x -t 60 r; printf '{}'; )"
                          R"(printf 'got:%q\n' "$r")",
                          c.on, c.off));
    ASSERT_TRUE(eventually([&] { return shows("in-program"); })) << screen_text();
    record_commands();
    const bool reported = eventually(
        [&] {
          wheel(-200);
          return !sent("pty_write").empty();
        },
        c.reports ? 15s : 3s);
    EXPECT_EQ(reported, c.reports) << sent("pty_write");
    EXPECT_TRUE(real_wheel_seen());
    page_->screenshot(std::string("terminal-wheel-program-") + c.shot);
    page_->press({"x"});
    EXPECT_TRUE(eventually([&] {
      for (const auto& l : screen_lines())
        if (l.starts_with(c.got)) return true;
      return false;
    })) << screen_text();
  }
}

// Copy and paste as on any Linux terminal, read and made through the X selections themselves
// (xclip): a selection made with the mouse is the primary selection, Ctrl+Shift+C copies it, a
// middle click pastes the primary selection and Ctrl+Shift+V the clipboard, the right-click menu
// is the terminal's own; and wide characters take the columns xterm gives them, beside whose
// window on the same display the screenshots are kept.
class Clipboard : public Wheel {
 protected:
  void SetUp() override {
    if (!on_path("xclip")) GTEST_SKIP() << "xclip is missing: the X selections cannot be read";
    Wheel::SetUp();
  }

  // What X's `selection` ("primary" or "clipboard") holds now.
  std::string selection(const char* which) {
    base::Output out =
        base::run({.argv = {"xclip", "-o", "-selection", which}, .env = world_.harness.env()});
    return out.status.success() ? out.out : "";
  }
  // Makes `text` the X `selection`, as another program would own it.
  void own_selection(const char* which, const std::string& text) {
    base::Process xclip = base::Process::spawn({.argv = {"xclip", "-i", "-selection", which},
                                                .env = world_.harness.env(),
                                                .in = base::Stdio::Pipe,
                                                .out = base::Stdio::Null,
                                                .err = base::Stdio::Null});
    xclip.write_stdin(text);
    xclip.close_stdin();
    // It goes on in the background, owning the selection until another program takes it.
    xclip.wait();
    ASSERT_TRUE(eventually([&] { return selection(which) == text; })) << which;
  }
  // Clicks X's mouse `button` over the terminal, as the user's mouse does.
  void click_terminal(int button) {
    json at = page_->js(
        "const r = document.querySelector('[data-testid=terminal] .xterm-screen')"
        "  .getBoundingClientRect();"
        "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 3)];");
    const std::string window = world_.harness.window_id();
    ASSERT_FALSE(window.empty());
    world_.harness.xdotool({"mousemove", "--window", window, std::to_string(at[0].get<int>()),
                            std::to_string(at[1].get<int>())});
    world_.harness.xdotool({"click", std::to_string(button)});
  }
  // The whole X screen, menus of the toolkit's own included, as <artifacts>/<name>.png.
  void screen_shot(const std::string& name, const std::string& window = "root") {
    fs::path file = world_.harness.artifacts / (name + ".png");
    base::run({.argv = {"import", "-window", window, file.string()}, .env = world_.harness.env()});
    std::printf("screenshot: %s\n", file.c_str());
  }
  // The column the first "X" of the row starting with `start` is drawn at, as its left edge over
  // a cell's width; -1 when no row starts so.
  int column_of_x(const std::string& start) {
    json col = page_->js(
        "const row = [...document.querySelectorAll('[data-testid=terminal] .xterm-rows > div')]"
        "  .find((d) => d.textContent.startsWith(arguments[0]));"
        "if (!row) return -1;"
        "const walk = document.createTreeWalker(row, NodeFilter.SHOW_TEXT);"
        "for (let n = walk.nextNode(); n; n = walk.nextNode()) {"
        "  const i = n.data.indexOf('X');"
        "  if (i < 0) continue;"
        "  const range = document.createRange();"
        "  range.setStart(n, i); range.setEnd(n, i + 1);"
        "  const x = range.getBoundingClientRect();"
        "  return Math.round((x.left - row.getBoundingClientRect().left) / x.width);"
        "}"
        "return -1;",
        json::array({start}));
    return col.is_number() ? col.get<int>() : -1;
  }
};

TEST_F(Clipboard, CopyPasteTheMenuAndWideCharactersAreALinuxTerminals) {
  const std::string shift = "\xee\x80\x88";                        // WebDriver's Shift, U+E008
  const std::string emoji = "\xf0\x9f\x98\x80";                    // U+1F600, two columns
  const std::string cjk = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e";  // three ideographs, two each
  // Octal escapes for printf, so the keys typed are ASCII.
  const std::string wide_line =
      R"(printf '\360\237\230\200\360\237\230\200\360\237\230\200\360\237\230\200X|\n)"
      R"(\346\227\245\346\234\254\350\252\236X|\n')";
  struct Look {
    const char* language;
    const char* theme;
    std::vector<std::string> menu;  // the menu's texts
  };
  const Look looks[] = {
      {"en", "light", {"CopyCtrl+Shift+C", "PasteCtrl+Shift+V", "Select all"}},
      {"ja",
       "dark",
       {"\xe3\x82\xb3\xe3\x83\x94\xe3\x83\xbc"
        "Ctrl+Shift+C",
        "\xe8\xb2\xbc\xe3\x82\x8a\xe4\xbb\x98\xe3\x81\x91"
        "Ctrl+Shift+V",
        "\xe3\x81\x99\xe3\x81\xb9\xe3\x81\xa6\xe9\x81\xb8\xe6\x8a\x9e"}},
  };
  for (const Look& look : looks) {
    SCOPED_TRACE(look.language);
    const std::string tag = fmt::format("{}-{}", look.language, look.theme);
    ASSERT_NO_FATAL_FAILURE(open(look.language, look.theme));
    std::string id =
        page_->invoke("create_session", {{"title", "Copy " + tag}})["session"]["session_id"];
    ASSERT_TRUE(page_->reload());
    ASSERT_NO_FATAL_FAILURE(show_session(id));
    expect_terminal_focused();
    type_line("echo pick-$((6*7))");
    ASSERT_TRUE(eventually([&] { return shows("pick-42"); })) << screen_text();

    // Selected with the mouse: the primary selection; Ctrl+Shift+C: the clipboard too.
    drag_over("pick-42");
    EXPECT_TRUE(eventually([&] { return selection("primary") == "pick-42"; }))
        << selection("primary");
    page_->screenshot("terminal-copy-selected-" + tag);
    page_->press({kControl, shift, "C"});
    EXPECT_TRUE(eventually([&] { return selection("clipboard") == "pick-42"; }))
        << selection("clipboard");

    // Another program's selections, pasted: the primary one by a middle click, the clipboard by
    // Ctrl+Shift+V.
    ASSERT_NO_FATAL_FAILURE(own_selection("primary", "echo middle-$((3*5))"));
    ASSERT_NO_FATAL_FAILURE(click_terminal(2));
    EXPECT_TRUE(eventually([&] { return prompt_line(id).ends_with("echo middle-$((3*5))"); }))
        << prompt_line(id);
    type_line("");
    EXPECT_TRUE(eventually([&] { return shows("middle-15"); })) << screen_text();
    ASSERT_NO_FATAL_FAILURE(own_selection("clipboard", "echo board-$((4*4))"));
    page_->press({kControl, shift, "V"});
    EXPECT_TRUE(eventually([&] { return prompt_line(id).ends_with("echo board-$((4*4))"); }))
        << prompt_line(id);
    type_line("");
    EXPECT_TRUE(eventually([&] { return shows("board-16"); })) << screen_text();

    // The right-click menu is the terminal's: Copy, Paste and Select all, in the page's language.
    ASSERT_NO_FATAL_FAILURE(click_terminal(3));
    ASSERT_TRUE(eventually([&] { return page_->find("[data-testid=terminal-menu]").has_value(); }));
    json items = page_->js(
        "return [...document.querySelectorAll('[data-testid=terminal-menu] button')]"
        "  .map((b) => [b.dataset.item, b.textContent]);");
    EXPECT_EQ(items, json::array({json::array({"copy", look.menu[0]}),
                                  json::array({"paste", look.menu[1]}),
                                  json::array({"select-all", look.menu[2]})}));
    page_->screenshot("terminal-menu-" + tag);
    // The whole screen after the page's frame with the menu: no menu of the toolkit's is there.
    screen_shot("terminal-menu-screen-" + tag);
    page_->click("[data-testid=terminal-menu] [data-item=select-all]");
    EXPECT_TRUE(eventually([&] {
      return selection("primary").find("pick-42") != std::string::npos;
    })) << selection("primary");
    ASSERT_NO_FATAL_FAILURE(click_terminal(3));
    ASSERT_TRUE(eventually([&] { return page_->find("[data-testid=terminal-menu]").has_value(); }));
    page_->click("[data-testid=terminal-menu] [data-item=copy]");
    EXPECT_TRUE(eventually([&] {
      return selection("clipboard").find("middle-15") != std::string::npos;
    })) << selection("clipboard");
    EXPECT_FALSE(page_->find("[data-testid=terminal-menu]").has_value());

    // Wide characters take two columns each, as in xterm: the X after four emoji is in column 8,
    // after three ideographs in column 6.
    type_line("clear; " + wide_line);
    ASSERT_TRUE(eventually([&] { return shows(cjk + "X|"); })) << screen_text();
    EXPECT_EQ(column_of_x(emoji), 8) << screen_text();
    EXPECT_EQ(column_of_x(cjk), 6) << screen_text();
    page_->screenshot("terminal-wide-" + tag);
    ASSERT_NO_FATAL_FAILURE(close());
  }

  // xterm on the same display, the same two lines.
  base::Process xterm = base::Process::spawn(
      {.argv = {"xterm", "-geometry", "40x6+0+0", "-fa", "IBM Plex Mono,Noto Sans Mono CJK JP",
                "-fs", "12", "-title", "tolva-xterm", "-e", "sh", "-c",
                wide_line + "; exec sleep 120"},
       .env = world_.harness.env(),
       .out = base::Stdio::Null,
       .err = base::Stdio::Null,
       .new_process_group = true});
  base::Output found =
      world_.harness.xdotool({"search", "--sync", "--onlyvisible", "--name", "^tolva-xterm$"});
  const std::string window = found.out.substr(0, found.out.find('\n'));
  ASSERT_FALSE(window.empty());
  screen_shot("terminal-wide-xterm", window);
}

}  // namespace
}  // namespace tolva_e2e
