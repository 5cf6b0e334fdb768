// End-to-end: the cockpit in the real window. A private HOME with a real repository, the fake
// agent CLI on the login PATH, Xvfb and WebKitWebDriver of our own; the host's confirmations are
// answered from a scripted queue. Keeps a screenshot of each state under the build folder.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/src/error.hpp"
#include "base/testing/git_repo.hpp"
#include "tolva-desktop/e2e/cockpit_world.hpp"

namespace tolva_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class Cockpit : public CockpitSuite {
 protected:
  static void SetUpTestSuite() { open_cockpit_suite("cockpit-e2e"); }

  void TearDown() override {
    // Leave no dialog open for the next case.
    if (page) page->press({kEscape});
  }
};

TEST_F(Cockpit, NewSessionShortcutShowsTheGoalField) {
  page->screenshot("empty");
  page->press({kControl, "n"});
  std::string field = page->must_find("[data-testid=goal-dialog] textarea");
  auto placeholder = page->js(
      "return document.querySelector('[data-testid=goal-dialog] textarea')"
      ".placeholder;");
  EXPECT_EQ(placeholder, "What are you here to do? Describe the goal, or paste a ticket URL…");
  EXPECT_EQ(page->js("return document.activeElement === document.querySelector("
                     "'[data-testid=goal-dialog] textarea');"),
            true);
  page->screenshot("goal-dialog");
}

TEST_F(Cockpit, AnEmptyGoalNamesTheSessionAndOpensItsRename) {
  page->press({kControl, "n"});
  page->must_find("[data-testid=goal-dialog] textarea");
  page->press({kControl, kEnter});
  std::string rename = page->must_find("input[data-rename]");
  auto field = page->js(
      "const i = document.querySelector('input[data-rename]');"
      "return {value: i.value, start: i.selectionStart, end: i.selectionEnd,"
      "        focused: document.activeElement === i};");
  std::string title = field["value"];
  EXPECT_TRUE(std::regex_match(title, std::regex("[a-z]+-[a-z]+"))) << title;
  EXPECT_EQ(field["start"], 0);
  EXPECT_EQ(field["end"], title.size());
  EXPECT_EQ(field["focused"], true);
  auto sessions = page->invoke("list_sessions")["sessions"];
  ASSERT_FALSE(sessions.empty());
  EXPECT_EQ(sessions[0]["title"], title);
  EXPECT_EQ(page->selected_row(), sessions[0]["session_id"]);
  page->screenshot("rename-new");
  page->press({kEscape});
}

TEST_F(Cockpit, ALongGoalIsCutAtItsLastBlank) {
  std::string goal = std::string(40, 'a') + " " + std::string(39, 'b');
  ASSERT_EQ(goal.size(), 80u);
  page->press({kControl, "n"});
  page->type_into("[data-testid=goal-dialog] textarea", goal);
  page->press({kControl, kEnter});
  std::string expected = std::string(40, 'a') + "…";
  ASSERT_TRUE(eventually([&] {
    return page->invoke("list_sessions")["sessions"][0]["title"] == expected;
  })) << page->invoke("list_sessions")["sessions"][0]["title"];
  ASSERT_TRUE(eventually([&] { return page->text_of(".row.selected .title") == expected; }));
  EXPECT_TRUE(eventually([&] {
    return page->text_of("[data-testid=session-header] h2").find(expected) != std::string::npos;
  }));
  page->screenshot("goal-title");
}

TEST_F(Cockpit, DeletingAsksAboutTheWorkAndRemovesSessionWorktreeAndBranch) {
  std::string id = page->session_with_work("Work to delete");
  ASSERT_TRUE(page->reload()) << "the sidebar shows no session";
  std::string css = fmt::format(".row[data-session='{}']", id);
  page->click(css);
  ASSERT_TRUE(eventually([&] { return page->selected_row() == id; }));
  ASSERT_TRUE(eventually([&] { return page->text_of("[data-testid=lines]") == "+10 −2"; }))
      << page->text_of("[data-testid=session-header]");
  fs::path folder =
      page->invoke("get_worktree_status", {{"sessionId", id}})["path"].get<std::string>();
  std::string branch = "tolva/session-" + id;
  ASSERT_TRUE(fs::exists(folder));
  ASSERT_TRUE(page->has_branch(branch));
  page->screenshot("delete-selected");

  size_t before = page->prompts().size();
  page->answer_confirmations({false});
  page->click(css + " .delete");
  ASSERT_TRUE(eventually([&] { return page->prompts().size() == before + 1; }));
  auto prompt = page->prompts().back();
  EXPECT_EQ(prompt["message"],
            "This session has 12 changed lines in its worktree. Deleting it removes the "
            "conversation AND the worktree, losing that work. Continue?");
  EXPECT_EQ(prompt["title"], "Delete session");
  std::this_thread::sleep_for(300ms);
  auto ids = page->session_ids();
  EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << "\"no\" deleted the session";
  EXPECT_TRUE(fs::exists(folder));
  EXPECT_TRUE(page->has_branch(branch));
  EXPECT_EQ(page->selected_row(), id);

  // The next selection is the first other row of the sidebar's snapshot, in the order the sidebar
  // shows it: rows read since the last full snapshot may have moved.
  std::string next;
  for (const auto& shown : page->js("return [...document.querySelectorAll('.row[data-session]')]"
                                    ".map((e) => e.dataset.session);"))
    if (shown != id) {
      next = shown.get<std::string>();
      break;
    }
  page->answer_confirmations({true});
  page->click(css + " .delete");
  ASSERT_TRUE(eventually([&] {
    auto now = page->session_ids();
    return std::find(now.begin(), now.end(), id) == now.end();
  }));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(page->has_branch(branch));
  EXPECT_TRUE(eventually([&] {
    return !page->find(css).has_value() && page->selected_row() == next;
  })) << "selected "
      << page->selected_row() << ", expected " << next;
  page->screenshot("deleted");
}

TEST_F(Cockpit, MergeAsksTheTwoLineQuestionAndTellsWhereMainWas) {
  std::string id = page->session_with_work("Work to merge");
  ASSERT_TRUE(page->reload()) << "the sidebar shows no session";
  std::string was = base::testing::git(world->repo, {"rev-parse", "main"});
  was = was.substr(0, 8);
  page->click(fmt::format(".row[data-session='{}']", id));
  ASSERT_TRUE(eventually([&] {
    return page->text_of("[data-testid=merge]").find("main") != std::string::npos;
  })) << page->text_of("[data-testid=session-header]");
  page->screenshot("merge-ready");
  size_t before = page->prompts().size();
  page->answer_confirmations({true});
  page->click("[data-testid=merge]");
  ASSERT_TRUE(eventually([&] { return page->prompts().size() == before + 1; }));
  auto prompt = page->prompts().back();
  EXPECT_EQ(prompt["message"],
            "Merge this session's branch into main?\n\n+10 −2. This commits the worktree and "
            "writes to main.");
  EXPECT_EQ(prompt["title"], "Merge");
  std::string toast;
  ASSERT_TRUE(eventually([&] {
    toast = page->js(
                    "return [...document.querySelectorAll('.toast .message')]"
                    ".map((e) => e.textContent).join('\\n');")
                .get<std::string>();
    return toast.find("Merged into main") != std::string::npos;
  }));
  EXPECT_NE(toast.find("Merged into main — was at " + was), std::string::npos) << toast;
  EXPECT_TRUE(std::regex_search(toast, std::regex("was at [0-9a-f]{8}"))) << toast;
  EXPECT_NE(base::testing::read_file(world->repo / "notes.txt").find("added 10"),
            std::string::npos);
  page->screenshot("merged");
}

// Waits until the selected session's terminal holds the focus, which it takes once its shell
// is up, and takes it away: the page's Control shortcuts are the terminal's while it has it.
bool blur_terminal(CockpitPage& page) {
  bool focused = eventually([&] {
    return page.js(
               "return document.activeElement?.classList.contains("
               "'xterm-helper-textarea') === true;") == true;
  });
  page.js("document.activeElement?.blur();");
  return focused;
}

TEST_F(Cockpit, ThePaletteFindsASessionScopedOutOfTheSidebar) {
  page->invoke("set_project_root", {{"path", world->other.string()}});
  std::string id =
      page->invoke("create_session", {{"title", "Faraway refactor"}})["session"]["session_id"];
  page->invoke("set_project_root", {{"path", world->repo.string()}});
  ASSERT_TRUE(page->reload()) << "the sidebar shows no session";
  EXPECT_FALSE(page->find(fmt::format(".row[data-session='{}']", id)).has_value())
      << "a session of another project shows while scoped";
  // The reloaded session's terminal takes the focus, where Control with a letter is its own.
  ASSERT_TRUE(blur_terminal(*page)) << "the terminal never took the focus";
  page->press({kControl, "k"});
  page->type_into("[data-testid=palette] input", "Faraway");
  ASSERT_TRUE(eventually([&] {
    return page->js(
               "return document.querySelector('[data-testid=palette] [data-cursor=true]')"
               "?.dataset.item;") == "session:" + id;
  }));
  page->screenshot("palette");
  page->press({kEnter});
  EXPECT_TRUE(eventually([&] {
    return page->text_of("[data-testid=session-header] h2").find("Faraway refactor") !=
           std::string::npos;
  }));
  // Shown, the session opens its terminal, which makes its worktree and branch in the other
  // project. Once that is done they go with the session, so that no later case finds a
  // tolva/session-… branch there or a terminal that opens late and takes the focus.
  page->invoke("ensure_session_workdir", {{"sessionId", id}});
  EXPECT_TRUE(eventually([&] { return page->invoke("pty_alive", {{"sessionId", id}}) == true; }));
  page->invoke("discard_worktree", {{"sessionId", id}});
  page->invoke("delete_session", {{"sessionKey", id}});
  ASSERT_TRUE(page->reload()) << "the sidebar shows no session";
  EXPECT_EQ(base::testing::git(world->other, {"branch", "--list", "tolva/*"}), "");
}

// A session whose only work is a file it never added: the header counts its lines and the delete
// prompt names them, where it used to fall back to the question for a session without work.
TEST_F(Cockpit, DeletePromptOfASessionWithOnlyANewFileNamesItsLines) {
  std::string id =
      page->invoke("create_session", {{"title", "Plan only"}})["session"]["session_id"];
  fs::path folder = page->invoke("ensure_session_workdir", {{"sessionId", id}}).get<std::string>();
  std::string plan;
  for (int i = 1; i <= 50; ++i) plan += fmt::format("step {}\n", i);
  base::testing::write_file(folder / "plan.md", plan);
  ASSERT_TRUE(page->reload()) << "the sidebar shows no session";
  std::string css = fmt::format(".row[data-session='{}']", id);
  page->click(css);
  ASSERT_TRUE(eventually([&] { return page->selected_row() == id; }));
  ASSERT_TRUE(eventually([&] { return page->text_of("[data-testid=lines]") == "+50 −0"; }))
      << page->text_of("[data-testid=session-header]");
  page->screenshot("untracked-only");

  size_t before = page->prompts().size();
  page->answer_confirmations({false});
  page->click(css + " .delete");
  ASSERT_TRUE(eventually([&] { return page->prompts().size() == before + 1; }));
  EXPECT_EQ(page->prompts().back()["message"],
            "This session has 50 changed lines in its worktree. Deleting it removes the "
            "conversation AND the worktree, losing that work. Continue?");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(base::testing::read_file(folder / "plan.md"), plan);
  auto ids = page->session_ids();
  EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << "\"no\" deleted the session";
}

// The page never adds messages, so every session it made is "empty": prune takes only those with
// nothing to lose, with their worktrees and branches, and keeps the one with work.
TEST_F(Cockpit, PruneFromThePaletteKeepsASessionWithWork) {
  // Its work is its own file: a merge of an earlier case may have put session_with_work's edit
  // on main already.
  std::string worked =
      page->invoke("create_session", {{"title", "Work to keep"}})["session"]["session_id"];
  fs::path worked_folder =
      page->invoke("ensure_session_workdir", {{"sessionId", worked}}).get<std::string>();
  base::testing::write_file(worked_folder / "keep.txt", "work to keep\n");
  std::string clean =
      page->invoke("create_session", {{"title", "Clean one"}})["session"]["session_id"];
  fs::path clean_folder =
      page->invoke("ensure_session_workdir", {{"sessionId", clean}}).get<std::string>();
  std::string bare =
      page->invoke("create_session", {{"title", "Bare one"}})["session"]["session_id"];
  ASSERT_TRUE(page->reload()) << "the sidebar shows no session";
  const size_t before = page->session_ids().size();

  // The reloaded session's terminal takes the focus, where Control with a letter is its own.
  ASSERT_TRUE(blur_terminal(*page)) << "the terminal never took the focus";
  page->press({kControl, "k"});
  page->type_into("[data-testid=palette] input", "Prune empty");
  ASSERT_TRUE(eventually([&] {
    return page->js(
               "return document.querySelector('[data-testid=palette] [data-cursor=true]')"
               "?.dataset.item;") == "command:prune-sessions";
  }));
  page->screenshot("prune-palette");
  page->press({kEnter});
  std::string toast;
  ASSERT_TRUE(eventually([&] {
    toast = page->js(
                    "return [...document.querySelectorAll('.toast .message')]"
                    ".map((e) => e.textContent).join('\\n');")
                .get<std::string>();
    return toast.find("Pruned ") != std::string::npos;
  }));
  auto ids = page->session_ids();
  auto listed = [&](const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  EXPECT_TRUE(listed(worked));
  EXPECT_FALSE(listed(clean));
  EXPECT_FALSE(listed(bare));
  size_t pruned = before - ids.size();
  EXPECT_NE(toast.find(pruned == 1 ? std::string("Pruned 1 empty session.")
                                   : fmt::format("Pruned {} empty sessions.", pruned)),
            std::string::npos)
      << toast;
  EXPECT_EQ(base::testing::read_file(worked_folder / "keep.txt"), "work to keep\n");
  EXPECT_TRUE(page->has_branch("tolva/session-" + worked));
  EXPECT_FALSE(fs::exists(clean_folder));
  EXPECT_FALSE(page->has_branch("tolva/session-" + clean));
  EXPECT_EQ(base::testing::git(world->repo, {"worktree", "list"}).find(clean), std::string::npos);
  EXPECT_TRUE(eventually([&] {
    return page->find(fmt::format(".row[data-session='{}']", worked)).has_value() &&
           !page->find(fmt::format(".row[data-session='{}']", clean)).has_value();
  }));
  page->screenshot("pruned");
}

// A branch named `tolva` leaves no room for the session's branch: the reason shows where the
// terminal would open and no terminal starts, rather than one in the main checkout.
TEST_F(Cockpit, AWorktreeThatCannotBeMadeIsSaidWhereTheTerminalWouldOpen) {
  base::testing::git(world->other, {"branch", "tolva"});
  page->invoke("set_project_root", {{"path", world->other.string()}});
  std::string id =
      page->invoke("create_session", {{"title", "Blocked by a branch"}})["session"]["session_id"];
  auto terminal_text = [&] {
    return page
        ->js(
            "return [...document.querySelectorAll('[data-testid=terminal] .xterm-rows > div')]"
            ".map((d) => d.textContent.replace(/\\u00a0/g, ' ').trimEnd()).join('');")
        .get<std::string>();
  };
  auto shows_the_reason = [&] {
    page->click(fmt::format(".row[data-session='{}']", id));
    if (!eventually([&] {
          return terminal_text().find("No worktree for this session") != std::string::npos;
        })) {
      return false;
    }
    return page->find(".retry").has_value();
  };
  ASSERT_TRUE(page->reload()) << "the sidebar shows no session";
  ASSERT_TRUE(shows_the_reason()) << terminal_text();
  EXPECT_NE(terminal_text().find("'refs/heads/tolva' exists"), std::string::npos)
      << terminal_text();
  EXPECT_EQ(page->invoke("pty_alive", {{"sessionId", id}}), false);
  EXPECT_EQ(page->invoke("agent_status", {{"sessionId", id}})["persisted"], false);
  EXPECT_EQ(base::testing::git(world->other, {"worktree", "list", "--porcelain"}).find("session"),
            std::string::npos);
  page->screenshot("no-worktree");

  page->js("localStorage.setItem('language', 'ja'); localStorage.setItem('theme', 'light');");
  ASSERT_TRUE(page->reload()) << "the sidebar shows no session";
  EXPECT_TRUE(shows_the_reason()) << terminal_text();
  page->screenshot("no-worktree-ja-light");

  page->js("localStorage.setItem('language', 'en'); localStorage.setItem('theme', 'dark');");
  page->invoke("delete_session", {{"sessionKey", id}});
  base::testing::git(world->other, {"branch", "-D", "tolva"});
  page->invoke("set_project_root", {{"path", world->repo.string()}});
  page->reload();  // the sidebar may hold no session now
}

// Last: it changes the language and the theme and loads the page again.
TEST_F(Cockpit, ReadsInAnotherLanguageAndTheme) {
  page->js("localStorage.setItem('language', 'ja'); localStorage.setItem('theme', 'light');");
  ASSERT_TRUE(page->reload()) << "the sidebar shows no session";
  EXPECT_EQ(page->text_of("[data-testid=new-session]"), "+ 新しいセッション");
  page->screenshot("ja-light");
  // The reloaded session's terminal takes the focus, and Control with a letter there is the
  // terminal's: the page's Ctrl+K is pressed outside it.
  ASSERT_TRUE(blur_terminal(*page)) << "the terminal never took the focus";
  page->press({kControl, "k"});
  page->must_find("[data-testid=palette] input");
  page->screenshot("ja-light-palette");
  page->press({kEscape});
  // The closed palette gives the focus back to the terminal, where Ctrl+N is the terminal's.
  ASSERT_TRUE(eventually([&] { return !page->find("[data-testid=palette]").has_value(); }));
  page->js("document.activeElement?.blur();");
  page->press({kControl, "n"});
  page->must_find("[data-testid=goal-dialog] textarea");
  page->screenshot("ja-light-goal-dialog");
  page->press({kEscape});
  page->js("localStorage.setItem('language', 'en'); localStorage.setItem('theme', 'dark');");
  ASSERT_TRUE(page->reload()) << "the sidebar shows no session";
  page->screenshot("en-dark");
  ASSERT_TRUE(blur_terminal(*page)) << "the terminal never took the focus";
  page->press({kControl, "n"});
  page->must_find("[data-testid=goal-dialog] textarea");
  page->screenshot("en-dark-goal-dialog");
}

}  // namespace
}  // namespace tolva_e2e
