// End-to-end: the selected session's terminal, review panel and converge panel in the real
// window, over a real repository, its session worktrees and real terminals (a plain shell, so
// what is typed runs as typed). Keeps a screenshot of each state under the build folder.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/src/error.hpp"
#include "base/testing/git_repo.hpp"
#include "tembrik/testing/fake_cli.hpp"
#include "tolva-core/src/converge/checks.hpp"
#include "tolva-core/src/converge/ledger.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-desktop/e2e/cockpit_world.hpp"

namespace tolva_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The three bytes are the UTF-8 form of the private-use code point: EE 80 83 decodes to 0xE003.
// WebDriver takes such a code point as a key without a character, so these go to press() beside
// plain letters.
constexpr const char* kBackspace = "\xee\x80\x83";  // WebDriver U+E003
constexpr const char* kShift = "\xee\x80\x88";      // WebDriver U+E008
// The hidden input field in which xterm.js takes the keyboard. Tests type into it by this selector
// and also inspect it, since its focus, read-only flag and caret tell whether the terminal is
// resting.
constexpr const char* kTextarea = "[data-testid=terminal] .xterm-helper-textarea";

// These four go through the suite's shared page, which is why the polling lambdas below can call
// them without capturing anything. They need the cockpit to be open, as they use the page without
// a null check.
std::vector<std::string> screen_lines() { return page->terminal_rows(); }
bool screen_has_line(const std::string& line) { return page->terminal_shows(line); }
std::string screen_text() { return page->terminal_text(); }
bool shell_prompt_shown() { return page->terminal_prompt_shown(); }

// Keeps every command the page sends from now on (until the page loads again).
void record_commands() {
  // Each call empties the list, but the listener is added once per page load, guarded by the flag;
  // a second listener would record every command twice. A reload drops list, flag and listener
  // together, so this must be called after open_session or reopen_in, which both reload. Events
  // that are not JSON or carry no cmd are passed over.
  page->js(
      "window.__panelsSent = [];"
      "if (!window.__panelsRecording) {"
      "  window.__panelsRecording = true;"
      "  document.addEventListener('tolva:request', (e) => {"
      "    try { const m = JSON.parse(e.detail).message; if (m.cmd) window.__panelsSent.push(m); }"
      "    catch {}"
      "  }, true);"
      "}");
}

// The arguments of each recorded call of `cmd`.
json sent(const std::string& cmd) {
  // Needs record_commands earlier in the same page load, as the list does not exist before it. The
  // result keeps the order of sending and is an empty array when nothing matched, so a test can
  // compare it with json::array() to show that a command was not sent.
  return page->js(
      "return window.__panelsSent.filter((m) => m.cmd === arguments[0]).map((m) => m.args);",
      json::array({cmd}));
}

// Types a line into the terminal as the keyboard does and presses Enter.
void type_line(const std::string& text) {
  // The text goes to the field by its selector, while the Enter goes to whatever has the focus.
  // The line therefore runs if typing has left the focus in the terminal.
  page->type_into(kTextarea, text);
  page->press({kEnter});
}

// All tests here share one window, one repository and one page storage, and each makes sessions of
// its own. What a test leaves in shared places lasts into the next: the language and theme in
// localStorage, the repository's git configuration, the fake reviewer. That is why several tests
// end by going back to English or undoing a setting.
class Panels : public CockpitSuite {
 protected:
  static void SetUpTestSuite() {
    // Runs once, before the first test of the suite. The page can still be null afterwards when
    // the cockpit did not open, hence the check before the agent command is cleared for all
    // projects.
    open_cockpit_suite("panels-e2e");
    // Every session's terminal is a plain shell, so a test types commands and reads answers.
    if (page) page->invoke("set_agent_command", {{"project", nullptr}, {"command", ""}});
  }

  // A new session with work in its worktree (+10 -2 in notes.txt), selected, with its terminal
  // open and the shell's first prompt shown.
  std::string open_session(const std::string& title) {
    // The session is made first and the page loaded again after it, so that the sidebar has a row
    // to click. The reload also discards scripts a test has put into the page, so listeners and
    // recorders belong after this call.
    std::string id = page->session_with_work(title);
    EXPECT_TRUE(page->reload()) << "the sidebar shows no session";
    page->click(fmt::format(".row[data-session='{}']", id));
    // The checks here are EXPECT and not ASSERT because googletest's fatal assertions cannot be
    // used in a function that returns a value. After a failure the id is still returned and the
    // test goes on, failing again at what it needs.
    EXPECT_TRUE(eventually([&] { return page->selected_row() == id; }));
    EXPECT_TRUE(
        eventually([&] { return page->find("[data-testid=terminal] .xterm-rows").has_value(); }));
    // Waiting for the prompt, and not just for the terminal's rows, keeps a test from typing
    // before the shell reads its input. The longer limit leaves a login shell time to start.
    EXPECT_TRUE(eventually([&] { return shell_prompt_shown(); }, 15s)) << screen_text();
    return id;
  }

  void open_review_panel() {
    // The button toggles, so a click on a panel that is already open would close it. The panel may
    // be open from an earlier test, as the window is shared. A missing button also reads as not
    // pressed, and then the click is tried.
    if (page->js("return document.querySelector('[data-testid=panel-toggle]')"
                 "?.getAttribute('aria-pressed') === 'true';") != true)
      page->click("[data-testid=panel-toggle]");
    page->must_find("[data-testid=side-panel]");
  }
};

TEST_F(Panels, TypedCommandRunsAndItsOutputReachesTheTerminal) {
  open_session("Echo in the terminal");
  type_line("echo hi");
  EXPECT_TRUE(eventually([] { return screen_has_line("hi"); })) << screen_text();
  page->screenshot("panels-terminal-echo");
}

// Ten seconds after the last key the cursor rests: no blinking, and the hidden input field, which
// keeps the focus, read-only and without a caret, so the web view blinks none either. The next key
// is taken whole and starts it again, with the field's caret back.
TEST_F(Panels, ARestingTerminalTakesTheNextKeyWhole) {
  open_session("Rest in the terminal");
  type_line("echo before");
  // Resting means all of this at once: the field is read-only, no cursor carries the blinking
  // class, the field still has the focus, and the document has no selection range, which is how a
  // missing caret shows.
  const std::string resting =
      "const t = document.querySelector(arguments[0]);"
      "return !!t && t.readOnly && !document.querySelector('.xterm-cursor-blink')"
      " && document.activeElement === t && getSelection().rangeCount === 0;";
  // The 20 s limit has to outlast the ten seconds of quiet that bring the rest about, with room
  // for polling. An ASSERT, because typing into a terminal that never rested would prove nothing
  // about waking it.
  ASSERT_TRUE(eventually([&] { return page->js(resting, json::array({kTextarea})) == true; }, 20s));
  // Key by key into the focused field, as the keyboard types (not into the element by name).
  for (char c : std::string("echo after rest")) page->press({std::string(1, c)});
  page->press({kEnter});
  // The first key is the one at risk, as it arrives while the field is read-only. Were it lost,
  // the shell would get "cho after rest" and this output would not appear.
  EXPECT_TRUE(eventually([] { return screen_has_line("after rest"); })) << screen_text();
  // The three values mirror the resting condition: the field is writable again, it has kept the
  // focus throughout, and the selection is a caret once more.
  EXPECT_EQ(page->js("const t = document.querySelector(arguments[0]);"
                     "return [t.readOnly, document.activeElement === t, getSelection().type];",
                     json::array({kTextarea})),
            json::array({false, true, "Caret"}));
}

TEST_F(Panels, AFloodComesThroughWholeAndTheTerminalAnswersAfterIt) {
  open_session("Flood in the terminal");
  // Megabytes of output: more than the page takes before it asks the terminal to wait.
  type_line("seq 1 600000; echo FLOOD''_DONE");
  // The quotes in the typed command vanish when the shell runs it, so the echoed input shows
  // FLOOD''_DONE and the joined word can come from the output alone. The numbers 1 to 600000 with
  // their newlines are 4,088,895 bytes, hence the long limit.
  EXPECT_TRUE(eventually([] { return screen_has_line("FLOOD_DONE"); }, 60s)) << screen_text();
  // The last number stands right above the end mark. Finding both shows that the tail of the flood
  // arrived and was not cut off in favour of the mark.
  EXPECT_TRUE(screen_has_line("600000")) << screen_text();
  // A second command checks that output flows again after the flood: a terminal left waiting would
  // show the end mark and then nothing more.
  type_line("echo after");
  EXPECT_TRUE(eventually([] { return screen_has_line("after"); })) << screen_text();
  page->screenshot("panels-terminal-flood");
}

// Output reaches the page as a text apart from its event's JSON, but output with a NUL, which goes
// inside it: either way it reaches the terminal whole, characters of several bytes and all.
TEST_F(Panels, OutputWithANulOrCharactersOfSeveralBytesReachesTheTerminalWhole) {
  std::string id = open_session("Bytes in the terminal");
  // Installed after open_session, whose reload would have removed it. The function that listen
  // returns is kept on window, so a later script can end the listening; the session id keeps
  // output of other terminals from setting the flag.
  page->js(
      "window.__nulHeard = false;"
      "window.__stopNul = window.__TOLVA__.listen('pty:data', ({ payload }) => {"
      "  if (payload.session_id === arguments[0] && payload.data.includes('\\u0000'))"
      "    window.__nulHeard = true;"
      "});",
      json::array({id}));
  // The typed line holds octal escapes, so the NUL and the wide characters come from printf and
  // not from the echo of the input. 342 202 254 is the three-byte E2 82 AC, 360 235 220 200 the
  // four-byte F0 9D 90 80, and 303 251 the two-byte C3 A9.
  type_line(R"(printf 'nul[\000]end\n'; printf '\342\202\254 \360\235\220\200 \303\251 done\n')");
  // The emulator draws nothing for a NUL, so the brackets close up on the screen.
  EXPECT_TRUE(eventually([] { return screen_has_line("nul[]end"); })) << screen_text();
  EXPECT_TRUE(eventually([] {
    return screen_has_line("\xE2\x82\xAC \xF0\x9D\x90\x80 \xC3\xA9 done");
  })) << screen_text();
  // The screen would read the same if the NUL had been dropped on the way. This flag shows that it
  // did reach the page's listener, and the same script removes the listener.
  EXPECT_EQ(page->js("window.__stopNul(); return window.__nulHeard;"), true);
}

TEST_F(Panels, TheEmulatorsOwnAnswerToAQueryIsNotSentToTheShell) {
  std::string id = open_session("Device attributes");
  // Starts after open_session because of its reload, and before the query is dispatched, so that
  // an answer sent at once would be on record.
  record_commands();
  // A device-attributes query arrives in the terminal's output; the emulator answers it, and
  // the answer must not go out. What is typed next does.
  page->js(
      "window.__TOLVA_DISPATCH__('pty:data', JSON.stringify({session_id: arguments[0],"
      " data: '\\u001b[c'}));",
      json::array({id}));
  // That something is not sent cannot be polled for, so the test gives a wrong answer half a
  // second to show up before it types.
  std::this_thread::sleep_for(500ms);
  page->type_into(kTextarea, "x");
  ASSERT_TRUE(eventually([] { return !sent("pty_write").empty(); }));
  // Compares the whole list, not just its last entry: an answer from the emulator would be one
  // more pty_write and make the arrays differ.
  EXPECT_EQ(sent("pty_write"), json::array({{{"sessionId", id}, {"data", "x"}}}));
  // Takes the x off the shell's input line again, as the command typed next would otherwise start
  // with it.
  page->press({kBackspace});
  // Where the shell is the terminal's own child (no tmux answering in between), the shell asks
  // and reads what comes back for two seconds.
  if (page->invoke("agent_status", {{"sessionId", id}}).value("persisted", false) != true) {
    // A device-attributes answer ends in the letter c, so read stops there or after its two
    // seconds, and ${#x} is the length of what it got. An empty read prints DA[0]. The echoed
    // command shows the unexpanded DA[${#x}], which cannot be taken for the result.
    type_line("printf '\\033[c'; read -rs -t 2 -d c x; echo \"DA[${#x}]\"");
    EXPECT_TRUE(eventually([] { return screen_has_line("DA[0]"); })) << screen_text();
  }
  page->screenshot("panels-terminal-device-attributes");
}

TEST_F(Panels, CtrlKTypedIntoTheTerminalReachesTheShellAndCtrlShiftKOpensThePalette) {
  std::string id = open_session("Control keys in the terminal");
  // Keys typed before the shell hands the terminal back to cooked input would reach it raw (an
  // Enter as a bare ^M): the line it prints first says that it has.
  type_line("echo cat-ready; cat -v");
  // An ASSERT, because the keys below have a meaning only once cat is the one reading them; the
  // shell's own line editor would act on Control-K instead of passing it on.
  ASSERT_TRUE(eventually([] { return screen_has_line("cat-ready"); })) << screen_text();
  record_commands();
  page->press({kControl, "k"});
  // In cooked mode cat gets its input by the line, so the control character stays in the
  // terminal's buffer until this Enter.
  page->press({kEnter});
  // cat shows the Control character it was given; the page kept nothing of it.
  EXPECT_TRUE(eventually([] { return screen_has_line("^K"); })) << screen_text();
  EXPECT_NE(sent("pty_write").dump().find("\\u000b"), std::string::npos) << sent("pty_write");
  EXPECT_FALSE(page->find("[data-testid=palette]").has_value());
  // Control-D on an empty line is the end of input: cat exits and the shell has the terminal back
  // before the palette is tried.
  page->press({kControl, "d"});
  page->press({kControl, kShift, "k"});
  EXPECT_TRUE(eventually([] { return page->find("[data-testid=palette] input").has_value(); }));
  page->screenshot("panels-terminal-ctrl-shift-k");
  page->press({kEscape});
  EXPECT_TRUE(eventually([] { return !page->find("[data-testid=palette]").has_value(); }));
}

TEST_F(Panels, ZoomStopsAt28AndResetsTo12) {
  open_session("Zoom");
  // Gives an empty string while the terminal is not in the document. The comparison then simply
  // fails and eventually asks again, where converting a null to a string would throw.
  auto font = [] {
    auto v = page->js(
        "const r = document.querySelector('[data-testid=terminal] .xterm-rows');"
        "return r ? getComputedStyle(r).fontSize : null;");
    return v.is_string() ? v.get<std::string>() : std::string();
  };
  auto stored = [] {
    auto v = page->js("return localStorage.getItem('tv-term-font-size');");
    return v.is_string() ? v.get<std::string>() : std::string();
  };
  // Twenty presses are more than the sixteen one-pixel steps from 12 to 28, so the last ones push
  // against the upper limit.
  for (int i = 0; i < 20; ++i) page->press({kControl, "="});
  EXPECT_TRUE(eventually([&] { return font() == "28px"; })) << font();
  EXPECT_EQ(stored(), "28");
  auto size = page->js(
      "return document.querySelector('[data-testid=terminal] .xterm-screen')"
      ".getBoundingClientRect().width;");
  // Recording starts after the zooming, whose own resizes would otherwise be in the list. What it
  // holds at the check below comes from the one press at the limit.
  record_commands();
  page->press({kControl, "="});
  EXPECT_EQ(font(), "28px");
  EXPECT_EQ(stored(), "28");
  EXPECT_EQ(page->js("return document.querySelector('[data-testid=terminal] .xterm-screen')"
                     ".getBoundingClientRect().width;"),
            size);
  // A resize could be sent a little after the key, so the test waits before it concludes that
  // there was none. A press at the limit changes neither the font nor the screen's width, and the
  // shell should not be told of a new size.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sent("pty_resize"), json::array());
  page->screenshot("panels-terminal-zoom-28");
  page->press({kControl, "0"});
  EXPECT_TRUE(eventually([&] { return font() == "12px"; })) << font();
  // The recording is still the one started at the limit. A pty_resize showing up now also proves
  // that the recorder works, which gives the empty list above its meaning.
  EXPECT_TRUE(eventually([] { return !sent("pty_resize").empty(); }));
  EXPECT_EQ(stored(), "12");
  type_line("echo still here");
  EXPECT_TRUE(eventually([] { return screen_has_line("still here"); })) << screen_text();
  page->screenshot("panels-terminal-zoom-12");
}

TEST_F(Panels, EndingAPersistedTerminalAsksFirst) {
  std::string id = open_session("End the terminal");
  json status = page->invoke("agent_status", {{"sessionId", id}});
  // A missing field counts as not persisted. GTEST_SKIP leaves the test at once, so nothing below
  // runs without a kept terminal.
  if (status.value("persisted", false) != true)
    GTEST_SKIP() << "the terminal is not kept by tmux here, so ending asks nothing";
  const std::string question =
      "End this terminal? Anything running in it stops, and it will not come back when you "
      "return.";
  // Prompts pile up over the life of the window, so the test counts from here: exactly one more
  // must appear after the click. The refusal is queued before the click, as the prompt takes its
  // answer from that queue as soon as it opens.
  size_t before = page->prompts().size();
  page->answer_confirmations({false});
  page->click("[data-testid=terminal-slot] button.end");
  ASSERT_TRUE(eventually([&] { return page->prompts().size() == before + 1; }));
  EXPECT_EQ(page->prompts().back()["message"], question);
  // After the refusal the terminal must still live. Only then is the same button pressed with a
  // yes queued, which shows that the answer decides and not the click.
  EXPECT_EQ(page->invoke("pty_alive", {{"sessionId", id}}), true);
  page->answer_confirmations({true});
  page->click("[data-testid=terminal-slot] button.end");
  EXPECT_TRUE(eventually([] { return screen_text().find("terminal ended") != std::string::npos; }))
      << screen_text();
  EXPECT_TRUE(eventually([&] { return page->invoke("pty_alive", {{"sessionId", id}}) == false; }));
  page->screenshot("panels-terminal-ended");
}

// The shell (or the agent) in a session's terminal exits: the page says the terminal ended, and
// opening it again gives a working shell in the session's folder, with tmux or without.
TEST_F(Panels, AnExitedTerminalShowsItsEndAndOpensAgainInTheSessionsFolder) {
  // One pass of the test: the page's language and theme, and the words the page must show in that
  // language for the ended terminal and for the button that opens it again.
  struct Look {
    const char* language;
    const char* theme;
    const char* ended;
    const char* reopen;
  };
  const Look looks[] = {{"en", "dark", "terminal ended", "Open again"},
                        {"ja", "light", "ターミナルは終了しました", "もう一度開く"}};
  for (const Look& look : looks) {
    SCOPED_TRACE(look.language);
    // Only stored here; open_session loads the page again, and it comes up in the new language and
    // theme. Setting them after that call would leave the page in the old ones.
    page->js(
        "localStorage.setItem('language', arguments[0]);"
        "localStorage.setItem('theme', arguments[1]);",
        json::array({look.language, look.theme}));
    std::string id = open_session(fmt::format("Exit the terminal ({})", look.language));
    const std::string folder = page->invoke("ensure_session_workdir", {{"sessionId", id}});
    type_line("exit");
    EXPECT_TRUE(eventually([&] { return screen_text().find(look.ended) != std::string::npos; }))
        << screen_text();
    EXPECT_TRUE(eventually([&] {
      return page->invoke("pty_alive", {{"sessionId", id}}) == false;
    }));
    // The default is true here, so an answer without the field fails the check instead of passing
    // as not persisted.
    EXPECT_EQ(page->invoke("agent_status", {{"sessionId", id}}).value("persisted", true), false);
    ASSERT_TRUE(eventually(
        [&] { return page->find("[data-testid=terminal-slot] button.reopen").has_value(); }));
    EXPECT_EQ(page->text_of("[data-testid=terminal-slot] button.reopen"), look.reopen);
    page->screenshot(fmt::format("panels-terminal-exited-{}-{}", look.language, look.theme));

    page->click("[data-testid=terminal-slot] button.reopen");
    // The process must be alive before the prompt is waited for, so a failure tells a shell that
    // did not start from one that started and did not show.
    EXPECT_TRUE(eventually([&] { return page->invoke("pty_alive", {{"sessionId", id}}) == true; }));
    EXPECT_TRUE(eventually([] { return shell_prompt_shown(); }, 15s)) << screen_text();
    EXPECT_FALSE(page->find("[data-testid=terminal-slot] button.reopen").has_value());
    type_line("pwd");
    // The narrow terminal wraps the folder over several rows.
    const std::string canonical = fs::canonical(folder).string();
    // Joining the rows without a separator makes a folder that wrapped over several rows whole
    // again. It also puts the command's output directly behind the typed command, giving "pwd"
    // followed by the path.
    auto rows_joined = [] {
      std::string all;
      for (const auto& l : screen_lines()) all += l;
      return all;
    };
    // Searching for "pwd" plus the folder keeps a path in the shell's prompt from matching. Both
    // spellings are accepted because a shell may print the folder as it was entered or with its
    // symbolic links resolved.
    EXPECT_TRUE(eventually([&] {
      std::string all = rows_joined();
      return all.find("pwd" + folder) != std::string::npos ||
             all.find("pwd" + canonical) != std::string::npos;
    })) << screen_text();
    // The typed line holds the sum and the output its result, so again-42 can appear only if the
    // new shell has evaluated it.
    type_line("echo again-$((6*7))");
    EXPECT_TRUE(eventually([] { return screen_has_line("again-42"); })) << screen_text();
    page->screenshot(fmt::format("panels-terminal-reopened-{}-{}", look.language, look.theme));
  }
  // Puts the shared storage back to English, as later tests compare English texts; the reload
  // makes the page take it up.
  page->js("localStorage.setItem('language', 'en'); localStorage.setItem('theme', 'dark');");
  EXPECT_TRUE(page->reload());
}

TEST_F(Panels, AnEditedFileRefreshesTheDiff) {
  std::string id = open_session("Diff refresh");
  open_review_panel();
  // Lists the paths in the order the panel draws them, so the comparisons below check the order as
  // well as the set of files.
  auto paths = [] {
    return page->js(
        "return [...document.querySelectorAll('[data-testid=diff-file] .path')]"
        "  .map((p) => p.textContent);");
  };
  ASSERT_TRUE(eventually([&] { return paths() == json::array({"notes.txt"}); })) << paths();
  EXPECT_EQ(page->text_of("[data-testid=diff-file] .head .add"), "+10");
  // The sign is the typographic minus U+2212, not the hyphen on the keyboard; the header counts
  // use it too. A test written with a hyphen would not match.
  EXPECT_EQ(page->text_of("[data-testid=diff-file] .head .del"), "−2");
  page->screenshot("panels-diff");
  fs::path folder = page->invoke("ensure_session_workdir", {{"sessionId", id}}).get<std::string>();
  // A new file that git does not track yet. The test neither reloads nor clicks after writing it,
  // so the panel has to notice the change by itself, and the file takes its place before
  // notes.txt.
  base::testing::write_file(folder / "fresh.txt", "one\ntwo\n");
  EXPECT_TRUE(eventually([&] {
    return paths() == json::array({"fresh.txt", "notes.txt"});
  })) << paths();
  page->screenshot("panels-diff-refreshed");
}

TEST_F(Panels, AFileEditedFromOutsideShowsInTheHeaderCounts) {
  std::string id = open_session("Counts follow the files");
  // With the panel closed too: the header's counts do not wait for the diff.
  if (page->js("return document.querySelector('[data-testid=panel-toggle]')"
               "?.getAttribute('aria-pressed') === 'true';") == true)
    page->click("[data-testid=panel-toggle]");
  const std::string lines = "[data-testid=session-header] [data-testid=lines]";
  // Waits for the counts before the edit, so that the later change is measured from a known state.
  ASSERT_TRUE(eventually([&] { return page->text_of(lines) == "+10 −2"; })) << page->text_of(lines);
  fs::path folder = page->invoke("ensure_session_workdir", {{"sessionId", id}}).get<std::string>();
  // Appends to what the session already changed: three more added lines turn +10 into +13, and the
  // two removed lines stay as they were.
  base::testing::write_file(folder / "notes.txt", base::testing::read_file(folder / "notes.txt") +
                                                      "one more\ntwo more\nthree more\n");
  EXPECT_TRUE(eventually([&] { return page->text_of(lines) == "+13 −2"; }, 5s))
      << page->text_of(lines);
  page->screenshot("panels-header-counts-follow");
}

// `claude` on the login PATH becomes the fake agent CLI answering every review with these
// findings.
void reviewer_answers(const json& findings) {
  // The summary carries Markdown on purpose: the review test looks for notes.txt inside a code
  // element, which shows that the backticks were rendered. The object is written out as text
  // below, since the agent's result message holds the review as a string.
  json review = {{"summary", "Two things in `notes.txt`, one **high**."},
                 {"recommendation", "REQUEST CHANGES"},
                 {"findings", findings}};
  json scenario = {
      {"steps",
       {{{"wait_user", true}}, {{"print", tembrik::testing::result_message(review.dump())}}}}};
  // Counts over the whole process, so each call gets a folder of its own (reviewer-1, reviewer-2,
  // and so on) and does not write over the scenario of an earlier test.
  static int n = 0;
  tembrik::testing::FakeCli fake(world->harness.home / fmt::format("reviewer-{}", ++n), scenario);
  // Builds a small launcher that exports the fake's environment and then replaces itself with the
  // fake, passing its arguments on. The values stand in single quotes, so a value containing a
  // single quote would break the script.
  std::string script = "#!/bin/sh\n";
  for (const auto& [k, v] : fake.env()) script += fmt::format("export {}='{}'\n", k, v);
  script += fmt::format("exec '{}' \"$@\"\n", tembrik::testing::fake_claude_path().string());
  fs::path bin = world->harness.home / "bin" / "claude";
  // Removing a file that is not there is no error, so the first call works too. With the old entry
  // gone, the write makes a new file instead of going through a link that may have stood there.
  fs::remove(bin);
  base::testing::write_file(bin, script);
  fs::permissions(bin, fs::perms::owner_all);
}

TEST_F(Panels, AReviewShowsItsFindingsOnTheirLines) {
  std::string id = open_session("Review the work");
  // notes.txt lost its first two lines and gained "added 1".."added 10" as lines 19..28.
  reviewer_answers(json::array({
      {{"severity", "high"},
       {"file", "notes.txt"},
       {"line", 21},
       {"body", "The third addition repeats the first."},
       {"confidence", 90}},
      {{"severity", "low"},
       {"file", "notes.txt"},
       {"body", "The file has no heading."},
       {"confidence", 70}},
  }));
  open_review_panel();
  page->must_find("[data-testid=diff-file]");
  // Starts the review. The fake has to be in place by now, which is why reviewer_answers comes at
  // the top of the test.
  page->click("[data-testid=converge-panel] .primary");
  ASSERT_TRUE(eventually(
      [] {
        // An error ends the wait as well, so a failed review is reported at once with the panel's
        // text and not after the full minute. The assertion after the screenshot then tells the
        // two outcomes apart.
        return page->find("[data-testid=verdict]").has_value() ||
               page->find("[data-testid=review-panel] .error").has_value();
      },
      60s));
  page->screenshot("panels-review");
  ASSERT_TRUE(page->find("[data-testid=verdict]").has_value())
      << page->text_of("[data-testid=review-panel]");
  EXPECT_EQ(page->text_of("[data-testid=verdict] .tag.changes"), "REQUEST CHANGES");
  EXPECT_EQ(page->text_of("[data-testid=verdict] code"), "notes.txt");
  // The finding with a line sits right under that line; the other is listed after the file.
  auto under = page->js(
      "const row = document.querySelector('.row[data-new=\"21\"]');"
      "const card = row?.nextElementSibling;"
      "return card?.dataset.testid === 'finding' ? card.textContent : null;");
  ASSERT_TRUE(under.is_string()) << page->text_of("[data-testid=review-panel]");
  EXPECT_NE(under.get<std::string>().find("The third addition repeats the first."),
            std::string::npos);
  EXPECT_NE(page->text_of(".unanchored").find("The file has no heading."), std::string::npos);
  page->js("document.querySelector('.row[data-new=\"21\"]').scrollIntoView({block: 'center'});");
  page->screenshot("panels-review-anchored");

  // The stored review as a Japanese reader in the dark theme finds it; then back to English.
  page->js("localStorage.setItem('language', 'ja'); localStorage.setItem('theme', 'dark');");
  // After the reload the session has to be selected and its panel opened anew. The verdict then
  // comes from the stored session, as no second review is started.
  ASSERT_TRUE(page->reload());
  page->click(fmt::format(".row[data-session='{}']", id));
  open_review_panel();
  EXPECT_TRUE(eventually([] { return page->find("[data-testid=verdict]").has_value(); }, 15s));
  page->screenshot("panels-review-ja-dark");
  page->js("localStorage.setItem('language', 'en'); localStorage.setItem('theme', 'light');");
  ASSERT_TRUE(page->reload());
}

// Loads the page in a language and a theme and shows the session's review panel again.
void reopen_in(const std::string& id, const std::string& language, const std::string& theme) {
  // The fatal checks below leave this helper alone and not the test that called it, so callers
  // still wait for what they need afterwards. The reload also ends any command recording.
  page->js(
      "localStorage.setItem('language', arguments[0]); localStorage.setItem('theme', "
      "arguments[1]);",
      json::array({language, theme}));
  ASSERT_TRUE(page->reload());
  page->click(fmt::format(".row[data-session='{}']", id));
  // Waits for the selection before it looks at the panel button, so that the button's state
  // belongs to this session's view.
  ASSERT_TRUE(eventually([&] { return page->selected_row() == id; }));
  if (page->js("return document.querySelector('[data-testid=panel-toggle]')"
               "?.getAttribute('aria-pressed') === 'true';") != true)
    page->click("[data-testid=panel-toggle]");
}

TEST_F(Panels, AFindingOnAFileOutsideTheDiffIsListedReachedAndFixedWithTheRest) {
  std::string id = open_session("A finding elsewhere");
  reviewer_answers(json::array({
      {{"severity", "high"},
       {"file", "notes.txt"},
       {"line", 21},
       {"body", "The third addition repeats the first."},
       {"confidence", 90}},
      {{"severity", "low"},
       {"file", "calc.js"},
       {"line", 21},
       {"body", "The loop stops one short of the end."},
       {"confidence", 80}},
  }));
  open_review_panel();
  page->must_find("[data-testid=diff-file]");
  page->click("[data-testid=converge-panel] .primary");
  ASSERT_TRUE(eventually(
      [] {
        return page->find("[data-testid=verdict]").has_value() ||
               page->find("[data-testid=review-panel] .error").has_value();
      },
      60s));
  ASSERT_TRUE(eventually([] { return page->find("[data-testid=unplaced]").has_value(); }))
      << page->text_of("[data-testid=review-panel]");
  const std::string listed = page->text_of("[data-testid=unplaced]");
  EXPECT_NE(listed.find("calc.js"), std::string::npos) << listed;
  EXPECT_NE(listed.find("low"), std::string::npos) << listed;  // its own severity
  EXPECT_NE(listed.find("The loop stops one short of the end."), std::string::npos) << listed;
  // The count takes in the finding on calc.js, a file the diff does not contain: one on its line
  // plus one listed apart makes two.
  EXPECT_NE(page->text_of("[data-testid=review-panel]").find("Fix all 2"), std::string::npos);
  // The jump reaches the finding listed apart, after the one on its line.
  page->click("[data-testid=jump]");
  page->click("[data-testid=jump]");
  // The counter behind the jump button shows the place and the total, so two jumps over two
  // findings must read 2/2.
  EXPECT_TRUE(eventually([] { return page->text_of("[data-testid=jump] + .mono") == "2/2"; }));
  // Compares the card's top and bottom edges with those of the scrolling list, so a card that is
  // cut off at either side does not count as in view.
  auto in_view = page->js(
      "const card = document.querySelector('[data-testid=unplaced] [data-testid=finding]');"
      "const box = document.querySelector('[data-testid=review-panel] .files')"
      "  .getBoundingClientRect();"
      "const at = card.getBoundingClientRect();"
      "return at.top >= box.top && at.bottom <= box.bottom;");
  EXPECT_EQ(in_view, true);
  page->screenshot("panels-review-unplaced");
  reopen_in(id, "ja", "dark");
  EXPECT_TRUE(eventually([] { return page->find("[data-testid=unplaced]").has_value(); }, 15s));
  page->js("document.querySelector('[data-testid=unplaced]')?.scrollIntoView({block: 'end'});");
  page->screenshot("panels-review-unplaced-ja-dark");
  reopen_in(id, "en", "light");
}

// A converge run whose check fails: the panel names the check, why it did not pass and its last
// lines under the round, in the page's language.
TEST_F(Panels, AFailingChecksNameAndOutputShowInTheConvergePanel) {
  std::string id = open_session("A failing check");
  fs::path folder = page->invoke("ensure_session_workdir", {{"sessionId", id}}).get<std::string>();
  base::testing::write_file(folder / "tolva.toml", "[verify]\nlint = [\"sh lint.sh\"]\n");
  // The check writes to both standard output and standard error before it exits with 1. The panel
  // must show lines of both, which the list of expected texts below covers.
  base::testing::write_file(folder / "lint.sh",
                            "echo 'Linting notes.txt'\n"
                            "echo 'notes.txt:3  error  Trailing spaces not allowed' >&2\n"
                            "echo '1 problem (1 error, 0 warnings)' >&2\n"
                            "exit 1\n");
  reviewer_answers(json::array({{{"severity", "low"},
                                 {"file", "notes.txt"},
                                 {"line", 3},
                                 {"body", "The note could say why."},
                                 {"confidence", 70}}}));
  open_review_panel();
  page->click("[data-testid=converge-panel] .modes button:nth-child(2)");
  // The second mode button switches to converge mode. The changed label confirms it before the
  // click, as the same button would otherwise start a plain review.
  ASSERT_TRUE(eventually([] {
    return page->text_of("[data-testid=converge-panel] .primary") == "Run a round";
  })) << page->text_of("[data-testid=converge-panel]");
  page->click("[data-testid=converge-panel] .primary");
  ASSERT_TRUE(eventually(
      [] {
        // Waits for the check's output and for the line that tells how the run ended; with the
        // first alone, the texts below could be read while the run is still going.
        return page->find("[data-testid=converge-check]").has_value() &&
               page->find("[data-testid=converge-panel] .exit").has_value();
      },
      90s))
      << page->text_of("[data-testid=converge-panel]");
  const std::string check = page->text_of("[data-testid=converge-check]");
  for (const char* shown :
       {"Round 1", "sh lint.sh", "exit status 1", "Linting notes.txt",
        "notes.txt:3  error  Trailing spaces not allowed", "1 problem (1 error, 0 warnings)"}) {
    EXPECT_NE(check.find(shown), std::string::npos) << shown << " in " << check;
  }
  EXPECT_NE(page->text_of("[data-testid=converge-panel] tr[data-round='1']").find("fail"),
            std::string::npos);
  page->screenshot("panels-converge-failing-check-en-light");
  reopen_in(id, "ja", "dark");
  ASSERT_TRUE(eventually(
      [] {
        // The exit status is worded in the page's language, while the command is shown as it was
        // configured, so "sh lint.sh" must still be found in the Japanese page.
        return page->text_of("[data-testid=converge-check]").find("終了ステータス 1") !=
               std::string::npos;
      },
      15s))
      << page->text_of("[data-testid=converge-panel]");
  EXPECT_NE(page->text_of("[data-testid=converge-check]").find("sh lint.sh"), std::string::npos);
  page->screenshot("panels-converge-failing-check-ja-dark");
  reopen_in(id, "en", "light");
}

// Leaves an open converge question of round 1 on `file`:`line` in the session's record, as a
// run that stopped there would.
void store_open_question(const std::string& id, const std::string& fingerprint,
                         const std::string& question, const std::string& severity,
                         const std::string& file, uint64_t line) {
  // Opens the same session folder the application uses, from the test's own process. The window is
  // not told about the write, so a test loads the page again to see it.
  tolva_core::session::SessionManager store(world->harness.home / ".tolva" / "sessions");
  auto data = store.get_session(id);
  // emplace starts a new converge record in place of one that is there. Anything else a test wants
  // in the record, such as ledger rows, must therefore be added after this function.
  data.converge.emplace();
  tolva_core::converge::QueueItem item;
  item.fingerprint = fingerprint;
  item.question = question;
  item.severity = severity;
  item.file = file;
  item.line = line;
  item.reason = tolva_core::converge::Uncorroborated{};
  item.round = 1;
  data.converge->queue.items.push_back(item);
  // Up to here the question exists in the loaded copy alone; this call writes the session with it
  // to the folder.
  store.save_session_data(data);
}

TEST_F(Panels, AnOpenQuestionShowsWhenTheDiffIsEmpty) {
  std::string id = open_session("Reverted to nothing");
  // A run reverted the only change and left its question open.
  fs::path folder = page->invoke("ensure_session_workdir", {{"sessionId", id}}).get<std::string>();
  // The session's work is an uncommitted edit of notes.txt, so checking the file out again leaves
  // the worktree without any change while the session stays.
  base::testing::git(folder, {"checkout", "-q", "--", "notes.txt"});
  store_open_question(id, "q-reverted", "The revert drops the guard on line 3 — keep it out?",
                      "high", "notes.txt", 3);

  reopen_in(id, "en", "light");
  // Both halves matter: the panel says that there are no changes and still lists the question,
  // although no line is left in the diff to hang it on.
  ASSERT_TRUE(eventually([] {
    return page->text_of("[data-testid=review-panel]").find("No changes") != std::string::npos &&
           page->find("[data-testid=unplaced] [data-testid=finding]").has_value();
  })) << page->text_of("[data-testid=review-panel]");
  EXPECT_NE(page->text_of("[data-testid=unplaced]").find("keep it out?"), std::string::npos);
  EXPECT_EQ(page->text_of("[data-testid=state-badge]"), "◆ needs decision");
  page->screenshot("panels-question-empty-diff");
  reopen_in(id, "vi", "dark");
  EXPECT_TRUE(eventually(
      [] { return page->find("[data-testid=unplaced] [data-testid=finding]").has_value(); }, 15s));
  page->screenshot("panels-question-empty-diff-vi-dark");
  reopen_in(id, "en", "light");
}

// The heading of the sidebar group that holds the session's row.
std::string sidebar_group_of(const std::string& id) {
  // Every step is optional, so a row that is missing or stands outside a group gives null and then
  // an empty string. That matches no heading, and a caller can keep polling while the sidebar is
  // redrawn.
  json heading = page->js(
      "return document.querySelector(`.row[data-session='${arguments[0]}']`)"
      "  ?.closest('section.group')?.querySelector('h3 span')?.textContent ?? null;",
      json::array({id}));
  return heading.is_string() ? heading.get<std::string>() : "";
}

// A run that converged with a question for the user reads "needs decision" everywhere until the
// question is answered, and converged everywhere after.
TEST_F(Panels, AConvergedRunReadsConvergedOnceItsQuestionsAreAnswered) {
  std::string id = open_session("Converged with a question");
  store_open_question(id, "q-converged", "Line 21 repeats line 19: keep both?", "medium",
                      "notes.txt", 21);
  {
    // Runs after store_open_question, which has created the converge record that this block
    // extends. In the other order the new record would replace the ledger. The block's end also
    // lets go of this second store before the page is loaded.
    tolva_core::session::SessionManager store(world->harness.home / ".tolva" / "sessions");
    auto data = store.get_session(id);
    tolva_core::converge::LedgerRow row;
    // The numbers agree with the stored question: one medium finding in round 1, and one that
    // needs a decision. The checks passed, so the question is what holds the run back.
    row.round = 1;
    row.found.medium = 1;
    row.needs_decision = 1;
    row.verify = tolva_core::converge::VerifyStatus::Passed;
    data.converge->ledger.push(row);
    // Ends the ledger after its row is in, so the record reads as a finished run and not as one
    // still going.
    tolva_core::converge::finish_ledger(data.converge->ledger, tolva_core::converge::Converged{1});
    store.save_session_data(data);
  }
  const std::vector<std::pair<std::string, std::string>> looks = {{"en", "light"}, {"ja", "dark"}};
  for (const auto& [language, theme] : looks) {
    reopen_in(id, language, theme);
    ASSERT_TRUE(eventually([] {
      return page->find("[data-testid=converge-panel] .exit").has_value() &&
             page->find("[data-testid=review-panel] [data-testid=finding]").has_value();
    })) << page->text_of("[data-testid=side-panel]");
    // The same English words are expected in both passes, the Japanese one included.
    EXPECT_NE(page->text_of("[data-testid=converge-panel] .exit").find("1 question is waiting"),
              std::string::npos);
    page->screenshot(fmt::format("panels-converged-question-open-{}-{}", language, theme));
  }
  reopen_in(id, "en", "light");
  ASSERT_TRUE(eventually([] { return page->find("[data-testid=state-badge]").has_value(); }));
  EXPECT_EQ(page->text_of("[data-testid=state-badge]"), "◆ needs decision");
  // The badge and the sidebar are two separate places that show the state; the test checks both
  // before the answer and both after it.
  EXPECT_EQ(sidebar_group_of(id), "Needs you");

  ASSERT_TRUE(eventually([] {
    // Finds and clicks within one script, so the button cannot be redrawn between the two. It
    // returns false until the button exists, and true ends the polling, so Approve is clicked
    // once.
    return page->js(
               "const b = [...document.querySelectorAll('[data-testid=finding] button')]"
               "  .find((b) => b.textContent.trim() === 'Approve');"
               "if (!b) return false; b.click(); return true;") == true;
  }));
  // No reload stands between the click and this check: the header has to change as soon as the
  // answer is taken.
  ASSERT_TRUE(eventually([] {
    return page->text_of("[data-testid=state-badge]") == "✓ converged";
  })) << page->text_of("[data-testid=state-badge]");
  EXPECT_TRUE(eventually([&] { return sidebar_group_of(id) == "Settled"; }))
      << sidebar_group_of(id);
  EXPECT_TRUE(eventually([] {
    return page->text_of("[data-testid=converge-panel] .exit.clean")
               .find("nothing actionable remains") != std::string::npos;
  })) << page->text_of("[data-testid=converge-panel]");
  // Loading the page anew in both looks shows that the answer was stored and is not just a state
  // of the open page.
  for (const auto& [language, theme] : looks) {
    reopen_in(id, language, theme);
    ASSERT_TRUE(eventually(
        [] { return page->find("[data-testid=converge-panel] .exit.clean").has_value(); }));
    page->screenshot(fmt::format("panels-converged-question-answered-{}-{}", language, theme));
  }
  reopen_in(id, "en", "light");
}

// A review that could not give the reviewer every changed file says which, and why.
TEST_F(Panels, AReviewNamesTheFilesItLeftOut) {
  std::string id = open_session("Review with files left out");
  fs::path folder = page->invoke("ensure_session_workdir", {{"sessionId", id}}).get<std::string>();
  base::testing::write_file(folder / "Cargo.lock", "version = 3\n");
  // Over the reviewer's size limit on its own: packing leaves it out and keeps notes.txt.
  std::string big;
  // The 6000 lines are 33 characters each besides their number, 220,890 bytes in all.
  for (int i = 0; i < 6000; ++i) big += fmt::format("generated line {} of the changelog\n", i);
  base::testing::write_file(folder / "docs" / "CHANGELOG.md", big);
  reviewer_answers(json::array());
  for (const auto& [language, theme] :
       std::vector<std::pair<std::string, std::string>>{{"en", "light"}, {"ja", "dark"}}) {
    reopen_in(id, language, theme);
    ASSERT_TRUE(eventually([] { return page->find("[data-testid=diff-file]").has_value(); }, 20s));
    // The review runs in the first pass alone. The Japanese pass shows the stored result, so the
    // list of files left out must survive a reload.
    if (language == "en") {
      page->click("[data-testid=converge-panel] .primary");
      ASSERT_TRUE(eventually(
          [] {
            return page->find("[data-testid=verdict]").has_value() ||
                   page->find("[data-testid=review-panel] .error").has_value();
          },
          60s));
      ASSERT_TRUE(page->find("[data-testid=verdict]").has_value())
          << page->text_of("[data-testid=review-panel]");
    }
    ASSERT_TRUE(eventually([] { return page->find("[data-testid=not-reviewed]").has_value(); }));
    page->js("document.querySelector('[data-testid=not-reviewed]').open = true;");
    // Gathers the file names under the reason each group carries, which does not depend on the
    // page's language, so one comparison serves both passes. The match is exact: notes.txt turning
    // up under a reason would fail it.
    json named = page->js(
        "return Object.fromEntries([...document.querySelectorAll('[data-testid=not-reviewed] "
        "[data-reason]')].map((g) => [g.dataset.reason, [...g.querySelectorAll('li')]"
        ".map((li) => li.textContent)]));");
    EXPECT_EQ(named, json({{"excluded", {"Cargo.lock"}}, {"over_budget", {"docs/CHANGELOG.md"}}}));
    if (language == "en") {
      EXPECT_NE(page->text_of("[data-testid=not-reviewed] summary")
                    .find("2 changed files were not given to the reviewer"),
                std::string::npos);
    }
    page->screenshot(fmt::format("panels-review-left-out-{}-{}", language, theme));
  }
  reopen_in(id, "en", "light");
}

// The path of each file the review panel draws, by its place in the diff.
json drawn_files() {
  // Reads the files that are in the document at the moment, so the size of the result is the
  // number of files drawn and not the number changed.
  return page->js(
      "return Object.fromEntries([...document.querySelectorAll('[data-testid=diff-file]')]"
      "  .map((f) => [f.dataset.file, f.querySelector('.path').textContent]));");
}

TEST_F(Panels, AChangeOfThousandsOfFilesFetchesWhatItShowsAndReachesAFindingFarDown) {
  std::string id = open_session("A large change");
  fs::path folder = page->invoke("ensure_session_workdir", {{"sessionId", id}}).get<std::string>();
  constexpr int kFiles = 1000;
  for (int i = 0; i < kFiles; ++i) {
    // Spreads the files over thirty folders by the remainder: 969 is 32 times 30 plus 9, so
    // f969.txt lands in gen/m9. Its second line is "value = 969", the line the question below is
    // about.
    base::testing::write_file(folder / fmt::format("gen/m{}/f{}.txt", i % 30, i),
                              fmt::format("generated {0}\nvalue = {0}\nend\n", i));
  }
  // An open question on the second line of a file far down the diff.
  // gen/m9/ sorts last among the folders.
  store_open_question(id, "q-far", "Is value = 969 meant to be generated?", "medium",
                      "gen/m9/f969.txt", 2);

  for (const auto& [language, theme] :
       std::vector<std::pair<std::string, std::string>>{{"en", "light"}, {"ja", "dark"}}) {
    reopen_in(id, language, theme);
    // Comes after reopen_in, whose reload would discard the recording, and is repeated for each
    // language for the same reason.
    record_commands();
    ASSERT_TRUE(eventually(
        [] {
          // The thousand generated files and notes.txt make 1001. Waiting for the total ensures
          // that the small number of drawn files below is not just a diff that has yet to load.
          return page->text_of("[data-testid=review-panel] .toolbar button[aria-expanded]")
                     .find("1001") != std::string::npos;
        },
        20s))
        << page->text_of("[data-testid=review-panel]");
    ASSERT_TRUE(eventually([] { return page->find("[data-testid=diff-file] .row").has_value(); }));
    EXPECT_LT(drawn_files().size(), 200u) << drawn_files();
    page->screenshot(fmt::format("panels-large-change-{}-{}", language, theme));

    page->click("[data-testid=jump]");
    auto card = [] {
      // Gives null until the file is drawn, its second line is drawn, the card follows that line
      // and the card lies wholly within the list. Polling it therefore covers fetching, drawing
      // and scrolling in one condition.
      return page->js(
          "const file = [...document.querySelectorAll('[data-testid=diff-file]')]"
          "  .find((f) => f.querySelector('.path').textContent === 'gen/m9/f969.txt');"
          "const row = file?.querySelector(\".row[data-new='2']\");"
          "const card = row?.nextElementSibling;"
          "if (card?.dataset.testid !== 'finding') return null;"
          "const box = document.querySelector('[data-testid=review-panel] .files')"
          "  .getBoundingClientRect();"
          "const at = card.getBoundingClientRect();"
          "return at.top >= box.top && at.bottom <= box.bottom ? card.textContent : null;");
    };
    ASSERT_TRUE(eventually([&] { return card().is_string(); }, 15s))
        << page->text_of("[data-testid=review-panel]");
    EXPECT_NE(card().get<std::string>().find("meant to be generated?"), std::string::npos);
    EXPECT_LT(drawn_files().size(), 200u);
    // Only files near what was shown had their text fetched: the first screens, then those
    // around the finding.
    json parts = sent("worktree_diff_files");
    ASSERT_FALSE(parts.empty());
    int fetched = 0;
    // Each request names a range of places in the diff, and its length is to minus from. The
    // lengths are added up without regard to overlap, so fetching the same files again counts
    // towards the limit too.
    for (const auto& p : parts) fetched += p["to"].get<int>() - p["from"].get<int>();
    EXPECT_LT(fetched, 400) << parts;
    page->screenshot(fmt::format("panels-large-change-jump-{}-{}", language, theme));
  }
  fs::remove_all(folder / "gen");
  reopen_in(id, "en", "light");
}

TEST_F(Panels, ALongFileIsDrawnNearTheViewScrolledToItsEndAndJumpedToFarDown) {
  std::string id = open_session("A long file");
  fs::path folder = page->invoke("ensure_session_workdir", {{"sessionId", id}}).get<std::string>();
  std::string body;
  for (int i = 1; i <= 20000; ++i) body += fmt::format("entry {} = \"1.{}.0\"\n", i, i);
  base::testing::write_file(folder / "data.txt", body);
  reviewer_answers(json::array({{{"severity", "medium"},
                                 {"file", "data.txt"},
                                 {"line", 19990},
                                 {"body", "This entry repeats an earlier one."},
                                 {"confidence", 80}}}));
  open_review_panel();
  // The long file's place among the two.
  ASSERT_TRUE(eventually(
      [] { return page->find("[data-testid=diff-file] + [data-testid=diff-file]").has_value(); },
      20s))
      << page->text_of("[data-testid=review-panel]");
  // The file's place in the diff is looked up by its path and becomes a selector that keeps the
  // checks below within this one file; line numbers such as 1 could also occur in notes.txt.
  const std::string file = fmt::format(
      "[data-file='{}']",
      page->js("return [...document.querySelectorAll('[data-testid=diff-file]')]"
               "  .find((f) => f.querySelector('.path').textContent === 'data.txt').dataset.file;")
          .get<std::string>());
  // Tells whether the row exists in the document, which is not the same as being visible: rows
  // outside the view count while they are kept drawn.
  auto drawn = [&](int line) {
    return page->find(fmt::format("{} .row[data-new='{}']", file, line)).has_value();
  };
  auto rows = [] {
    return page->js("return document.querySelectorAll('[data-testid=review-panel] .row').length;")
        .get<int>();
  };
  ASSERT_TRUE(eventually([&] { return drawn(1); }, 20s))
      << page->text_of("[data-testid=review-panel]");
  // The count must be that of the whole file even though fewer than a thousand rows are drawn, so
  // it cannot have been taken from the rows.
  EXPECT_EQ(page->text_of(file + " .head .add"), "+20000");
  EXPECT_LT(rows(), 1000);
  page->screenshot("panels-long-file");

  // Scrolls until the long file's end meets the panel's bottom edge.
  const char* const to_end =
      "const f = document.querySelector('[data-testid=review-panel] .files');"
      "const body = f.querySelector(arguments[0] + ' .body');"
      "f.scrollTop += body.getBoundingClientRect().bottom - f.getBoundingClientRect().bottom;";
  // The scrolling is inside the polled condition on purpose. Each try moves by the distance still
  // left between the file's end and the panel's edge, so it settles even if heights change while
  // rows are drawn.
  EXPECT_TRUE(eventually([&] {
    page->js(to_end, json::array({file}));
    return drawn(20000);
  }));
  EXPECT_FALSE(drawn(1));
  EXPECT_LT(rows(), 1000);
  page->screenshot("panels-long-file-end");

  // A jump to the file's middle shows its rows; once the scrolling rests, the rows half a view
  // above and below are drawn too.
  page->js(
      "const f = document.querySelector('[data-testid=review-panel] .files');"
      "f.scrollTop = f.scrollHeight / 2;");
  auto around = [&] {
    return page->js(
        "const f = document.querySelector('[data-testid=review-panel] .files');"
        "const box = f.getBoundingClientRect();"
        "const [x, y] = [box.left + box.width / 2, box.top + box.height / 2];"
        "const seen = document.elementFromPoint(x, y);"
        "const drawn = f.querySelectorAll(arguments[0] + ' .row');"
        "if (!seen?.closest('.row') || !drawn.length) return null;"
        "return { above: box.top - drawn[0].getBoundingClientRect().top,"
        "  below: drawn[drawn.length - 1].getBoundingClientRect().bottom - box.bottom,"
        "  half: box.height / 2 };",
        json::array({file}));
  };
  // above and below are how far the drawn rows reach past the view's edges. With a view 600 pixels
  // high, each must be at least 299; the one pixel allows for rounding.
  EXPECT_TRUE(eventually([&] {
    json r = around();
    return r.is_object() && r["above"].get<double>() >= r["half"].get<double>() - 1 &&
           r["below"].get<double>() >= r["half"].get<double>() - 1;
  })) << around();
  // Neither end of the file may be drawn now. Otherwise the wide margin could be had by simply
  // drawing everything.
  EXPECT_FALSE(drawn(1));
  EXPECT_FALSE(drawn(20000));
  EXPECT_LT(rows(), 1000);
  page->js("document.querySelector('[data-testid=review-panel] .files').scrollTop = 0;");
  EXPECT_TRUE(eventually([&] { return drawn(1) && !drawn(20000); }));

  page->click("[data-testid=converge-panel] .primary");
  ASSERT_TRUE(eventually(
      [] {
        return page->find("[data-testid=verdict]").has_value() ||
               page->find("[data-testid=review-panel] .error").has_value();
      },
      60s));
  ASSERT_TRUE(page->find("[data-testid=verdict]").has_value())
      << page->text_of("[data-testid=review-panel]");
  // Confirms that the finding's line is not drawn before the jump, so the jump has to bring the
  // row about and not merely scroll to it.
  EXPECT_FALSE(drawn(19990));
  page->click("[data-testid=jump]");
  // The finding sits under its line, inside the panel's view.
  auto shown = [&] {
    return page->js(
        "const row = document.querySelector(arguments[0] + \" .row[data-new='19990']\");"
        "const card = row?.nextElementSibling;"
        "if (card?.dataset.testid !== 'finding') return null;"
        "const box = document.querySelector('[data-testid=review-panel] .files')"
        "  .getBoundingClientRect();"
        "const at = card.getBoundingClientRect();"
        "return at.top >= box.top && at.bottom <= box.bottom ? card.textContent : null;",
        json::array({file}));
  };
  ASSERT_TRUE(eventually([&] { return shown().is_string(); })) << shown();
  EXPECT_NE(shown().get<std::string>().find("This entry repeats an earlier one."),
            std::string::npos);
  EXPECT_LT(rows(), 1000);
  page->screenshot("panels-long-file-jump");
}

TEST_F(Panels, ConvergeModeOnAFreshSessionShowsOneRoundThenItsRows) {
  std::string id = open_session("Converge");
  open_review_panel();
  // Picks the second button of the mode group, converge. For this session the cap must then read
  // one round and the main button offer a single one.
  page->click("[data-testid=converge-panel] [role=group] button:nth-child(2)");
  ASSERT_TRUE(eventually(
      [] { return page->text_of("[data-testid=converge-panel] .cap") == "max 1 round"; }));
  EXPECT_EQ(page->text_of("[data-testid=converge-panel] .primary"), "Run a round");
  page->screenshot("panels-converge-mode");
  page->click("[data-testid=converge-panel] .primary");
  EXPECT_TRUE(eventually(
      [] {
        // The test sets no reviewer answer of its own, so it does not say how the round must end:
        // a row in the table or a closing line is enough.
        return page->find("[data-testid=converge-panel] tr[data-round]").has_value() ||
               page->find("[data-testid=converge-panel] .exit").has_value();
      },
      90s))
      << page->text_of("[data-testid=converge-panel]");
  page->screenshot("panels-converge-rows");
}

// A run whose fix pass rewrote tolva.toml's checks tripped: the panel says so, and names the file.
TEST_F(Panels, ARunTrippedByItsVerifyConfigurationSaysWhy) {
  std::string id = open_session("Checks rewritten");
  {
    tolva_core::session::SessionManager store(world->harness.home / ".tolva" / "sessions");
    auto data = store.get_session(id);
    data.converge.emplace();
    tolva_core::converge::LedgerRow row;
    row.round = 1;
    row.found.high = 1;
    row.fixed = 1;
    row.added_lines = 1;
    row.removed_lines = 1;
    data.converge->ledger.push(row);
    // The text of the reason is made by describe() from the changed file's name, and the panel
    // must show that text. The ledger is closed after its row is added, and nothing is stored
    // before the save that follows.
    tolva_core::converge::finish_ledger(
        data.converge->ledger, tolva_core::converge::Tripped{tolva_core::converge::CheckTamper{
                                   .modified = {"tolva.toml"}}.describe()});
    store.save_session_data(data);
  }
  for (const auto& [language, theme] : {std::pair{"en", "light"}, std::pair{"ja", "dark"}}) {
    reopen_in(id, language, theme);
    ASSERT_TRUE(eventually([] {
      return page->text_of("[data-testid=converge-panel] .exit").find("modified tolva.toml") !=
             std::string::npos;
    })) << page->text_of("[data-testid=converge-panel]");
    EXPECT_TRUE(page->find("[data-testid=converge-panel] tr[data-round='1']").has_value());
    page->screenshot(fmt::format("panels-converge-tripped-{}-{}", language, theme));
  }
  reopen_in(id, "en", "light");
}

// The merge question names the hooks the merge will run and the questions the session's converge
// run still has open; a conflict says, in the page's words, that the merge was undone and names
// its files. The question is the host's native prompt, answered from the queue: its text is read
// back, and the window is kept as it shows the outcome.
TEST_F(Panels, TheMergeNamesItsHooksAndOpenQuestionsAndAConflictItsFiles) {
  const fs::path repo = world->repo;
  for (const char* hook : {"pre-commit", "post-merge"}) {
    base::testing::write_file(repo / ".githooks" / hook, "#!/bin/sh\nexit 0\n");
    fs::permissions(repo / ".githooks" / hook, fs::perms::owner_all);
  }
  base::testing::git(repo, {"add", ".githooks"});
  // The hooks are committed and switched on before the session is made. The path is relative, and
  // the prompts name the hooks with it.
  base::testing::git(repo, {"commit", "-q", "-m", "Add hooks"});
  base::testing::git(repo, {"config", "core.hooksPath", ".githooks"});
  std::string id = open_session("Merge with hooks");
  store_open_question(id, "fp-merge", "Should the parser accept tabs?", "HIGH", "notes.txt", 3);

  struct Look {
    // The last three are passages that must occur in the prompt or the error line, not the whole
    // messages; the Japanese ones stop earlier than the English ones.
    std::string language, theme, hooks, questions, conflict;
  };
  const std::vector<Look> looks = {
      {"en", "light",
       "Hooks that will run: .githooks/post-merge, .githooks/pre-commit. They run the "
       "repository's code as this session left it.",
       "Its converge run still has 1 open question:\n• Should the parser accept tabs?",
       "Merge: Merging into main conflicts in notes.txt. Tolva undid the merge, so main is as it "
       "was. To go on, merge main into the session's branch in its worktree (or ask its agent "
       "to), resolve the conflicts there, then merge again."},
      {"ja", "dark", "実行されるフック: .githooks/post-merge, .githooks/pre-commit。",
       "この収束の実行には未回答の質問が 1 件あります:\n• Should the parser accept tabs?",
       "マージ: main へのマージは notes.txt で競合しました。Tolva はマージを取り消したので、main "
       "は元のままです。"},
  };
  // The merge button names the branch it merges into. Waiting for that name means that the header
  // has loaded what the merge needs to know.
  auto merge_ready = [&] {
    return eventually(
        [] { return page->text_of("[data-testid=merge]").find("main") != std::string::npos; });
  };
  for (const Look& look : looks) {
    SCOPED_TRACE(look.language);
    reopen_in(id, look.language, look.theme);
    ASSERT_TRUE(merge_ready()) << page->text_of("[data-testid=session-header]");
    size_t before = page->prompts().size();
    // The first round answers no, so both languages can read the question while the session stays
    // unmerged and the repository unchanged.
    page->answer_confirmations({false});
    page->click("[data-testid=merge]");
    ASSERT_TRUE(eventually([&] { return page->prompts().size() == before + 1; }));
    const std::string asked = page->prompts().back()["message"];
    EXPECT_NE(asked.find(look.hooks), std::string::npos) << asked;
    EXPECT_NE(asked.find(look.questions), std::string::npos) << asked;
    page->screenshot(fmt::format("panels-merge-asked-{}-{}", look.language, look.theme));
  }

  // main moves on where the session changed notes.txt: the merge conflicts.
  std::string body = "line one\n";
  for (int i = 2; i <= 20; ++i) body += fmt::format("line {}\n", i);
  base::testing::write_file(repo / "notes.txt", body + "from main\n");
  base::testing::git(repo, {"commit", "-q", "-am", "main moves on"});
  const std::string main_before = base::testing::git(repo, {"rev-parse", "main"});
  for (const Look& look : looks) {
    SCOPED_TRACE(look.language);
    reopen_in(id, look.language, look.theme);
    ASSERT_TRUE(merge_ready()) << page->text_of("[data-testid=session-header]");
    page->answer_confirmations({true});
    page->click("[data-testid=merge]");
    ASSERT_TRUE(eventually([&] {
      return page->find("[data-testid=error-line]").has_value() &&
             page->text_of("[data-testid=error-line]").find(look.conflict) != std::string::npos;
    })) << page->js("return document.querySelector('[data-testid=error-line]')?.textContent;");
    // The branch still points at the commit noted before, and no MERGE_HEAD is left to mark an
    // unfinished merge. The second language depends on this, as it tries the same merge from the
    // same state.
    EXPECT_EQ(base::testing::git(repo, {"rev-parse", "main"}), main_before);
    EXPECT_FALSE(fs::exists(repo / ".git" / "MERGE_HEAD"));
    page->screenshot(fmt::format("panels-merge-conflict-{}-{}", look.language, look.theme));
  }

  // A session that edits a hook is merged with no hook run, and the outcome says which.
  std::string edits = open_session("Merge that edits a hook");
  const fs::path folder =
      page->invoke("ensure_session_workdir", {{"sessionId", edits}}).get<std::string>();
  base::testing::write_file(folder / ".githooks" / "pre-commit", "#!/bin/sh\necho edited\n");
  reopen_in(edits, "en", "light");
  ASSERT_TRUE(merge_ready()) << page->text_of("[data-testid=session-header]");
  page->answer_confirmations({true});
  page->click("[data-testid=merge]");
  // All messages on show are joined into one text, so another one beside the merge's outcome does
  // not disturb the search. With none on show the text is empty and the polling goes on.
  ASSERT_TRUE(eventually([] {
    return page->js(
                   "return [...document.querySelectorAll('.toast .message')]"
                   ".map((e) => e.textContent).join('\\n');")
               .get<std::string>()
               .find(
                   "No hooks ran: this session changed .githooks/pre-commit in the folder they "
                   "run from.") != std::string::npos;
  }));
  // The prompt said the same before the merge, in the future tense. It can be read afterwards
  // because it is still the last one in the list.
  EXPECT_NE(page->prompts().back()["message"].get<std::string>().find(
                "No hooks will run: this session changed .githooks/pre-commit in the folder they "
                "run from."),
            std::string::npos);
  page->screenshot("panels-merge-hooks-not-run-en-light");

  // The setting lives in the repository all tests share; left in place, the hooks would run in
  // merges and commits of later tests.
  base::testing::git(repo, {"config", "--unset", "core.hooksPath"});
  reopen_in(id, "en", "light");
}

}  // namespace
}  // namespace tolva_e2e
