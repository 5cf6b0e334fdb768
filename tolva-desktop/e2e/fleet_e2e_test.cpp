// End-to-end: the fleet table, the decisions inbox and the projects view in the real window, over
// real repositories with session worktrees in a private HOME. Keeps a screenshot of each state.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/src/error.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/inotify.hpp"
#include "tolva-core/src/converge/store.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-desktop/e2e/cockpit_world.hpp"

namespace tolva_e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

namespace fs = std::filesystem;
using tolva_core::converge::QueueItem;
using tolva_core::session::SessionManager;

// Goes to a route of the page the way its own links do.
void go(const std::string& path) {
  page->js(
      "history.pushState(null, '', arguments[0]);"
      "window.dispatchEvent(new PopStateEvent('popstate'));",
      json::array({path}));
}

// Reloads the page in a language and a colour mode, from the cockpit; whether the page came back.
bool reload_in(const std::string& language, const std::string& mode) {
  page->js(
      "localStorage.setItem('language', arguments[0]); localStorage.setItem('theme', "
      "arguments[1]);",
      json::array({language, mode}));
  go("/");
  return page->reload();
}

// The application's own session store in the private HOME, read and written behind its back.
SessionManager store() { return SessionManager(world->harness.home / ".tolva" / "sessions"); }

// A session whose converge queue asks `questions`, each an open item of its own.
std::string session_asking(const std::string& title, const std::vector<std::string>& fingerprints) {
  std::string id = page->invoke("create_session", {{"title", title}})["session"]["session_id"];
  SessionManager sessions = store();
  auto data = sessions.get_session(id);
  data.converge.emplace();
  for (const auto& fingerprint : fingerprints) {
    QueueItem item;
    item.fingerprint = fingerprint;
    item.question = "Is the early return in " + fingerprint + " intended?";
    item.severity = "high";
    item.file = "src/lib.rs";
    item.line = 12;
    item.reason = tolva_core::converge::Uncorroborated{};
    item.round = 1;
    data.converge->queue.items.push_back(item);
  }
  sessions.save_session_data(data);
  return id;
}

std::string body_text() { return page->js("return document.body.innerText;").get<std::string>(); }

bool shows(const std::string& text) { return body_text().find(text) != std::string::npos; }

// Ticks the fleet rows whose titles are given, each with a plain click.
void tick_rows(const std::vector<std::string>& titles) {
  page->js(
      "for (const row of document.querySelectorAll('.fleet tbody tr')) {"
      "  if (arguments[0].some((t) => row.innerText.includes(t)))"
      "    row.querySelector('input[type=checkbox]').click();"
      "}",
      json::array({titles}));
}

class Fleet : public CockpitSuite {
 protected:
  static void SetUpTestSuite() { open_cockpit_suite("fleet-e2e"); }
};

TEST_F(Fleet, AnEmptyInboxSaysSo) {
  go("/fleet?view=decisions");
  ASSERT_TRUE(eventually([] {
    auto text = page->js("return document.body.innerText;").get<std::string>();
    return text.find("No open decisions") != std::string::npos;
  })) << page->js("return document.body.innerText;");
  page->screenshot("fleet-inbox-empty");
}

TEST_F(Fleet, TickingRowTwoAndShiftClickingRowFiveSelectsFour) {
  for (int i = 1; i <= 5; i++) page->session_with_work(fmt::format("Fleet task {}", i));
  go("/fleet");
  ASSERT_TRUE(eventually([] {
    return page->js("return document.querySelectorAll('.fleet tbody tr').length;") == 5;
  })) << page->js("return document.body.innerText;");
  page->js("document.querySelectorAll('.fleet tbody input[type=checkbox]')[1].click();");
  page->js(
      "document.querySelectorAll('.fleet tbody input[type=checkbox]')[4].dispatchEvent("
      "new MouseEvent('click', {bubbles: true, cancelable: true, shiftKey: true}));");
  ASSERT_TRUE(eventually([] { return page->text_of(".bulk span") == "4 selected"; }))
      << page->text_of(".bulk span");
  auto ticked = page->js(
      "return [...document.querySelectorAll('.fleet tbody input[type=checkbox]')]"
      ".map((b) => b.checked);");
  EXPECT_EQ(ticked, json::array({false, true, true, true, true}));
  // Every row shows its worktree's +10 −2.
  EXPECT_NE(page->text_of(".fleet tbody tr:first-child").find("+10"), std::string::npos);
  page->screenshot("fleet-four-selected");

  // In a dark theme the boxes take the theme's colours, ticked or not, not the engine's white.
  ASSERT_TRUE(reload_in("ja", "dark"));
  go("/fleet");
  ASSERT_TRUE(eventually(
      [] { return page->js("return document.querySelectorAll('.fleet tbody tr').length;") == 5; }));
  page->js("document.querySelectorAll('.fleet tbody input[type=checkbox]')[1].click();");
  json colours = page->js(
      "const boxes = document.querySelectorAll('.fleet tbody input[type=checkbox]');"
      "const probe = document.createElement('div');"
      "document.body.append(probe);"
      "const of = (v) => { probe.style.background = `var(${v})`;"
      "  return getComputedStyle(probe).backgroundColor; };"
      "const out = {plain: getComputedStyle(boxes[0]).backgroundColor,"
      "  ticked: getComputedStyle(boxes[1]).backgroundColor,"
      "  panel2: of('--tv-panel2'), accent: of('--tv-accent')};"
      "probe.remove(); return out;");
  EXPECT_EQ(colours["plain"], colours["panel2"]) << colours;
  EXPECT_EQ(colours["ticked"], colours["accent"]) << colours;
  EXPECT_NE(colours["plain"], "rgb(255, 255, 255)") << colours;
  page->screenshot("fleet-selected-ja-dark");
  ASSERT_TRUE(reload_in("en", "light"));
}

TEST_F(Fleet, ProjectsCountsEveryProjectAndOneWithoutSessions) {
  page->invoke("set_project_root", {{"path", world->other.string()}});
  page->invoke("set_project_root", {{"path", world->repo.string()}});
  go("/projects");
  ASSERT_TRUE(eventually([] {
    auto text = page->js("return document.body.innerText;").get<std::string>();
    return text.find("2 projects") != std::string::npos &&
           text.find("0 sessions") != std::string::npos;
  })) << page->js("return document.body.innerText;");
  page->screenshot("projects");
  for (const std::string mode : {"light", "dark"}) {
    ASSERT_TRUE(reload_in("ja", mode));
    go("/fleet");
    eventually([] { return page->find(".fleet tbody tr").has_value(); });
    page->screenshot("fleet-ja-" + mode);
    go("/projects");
    eventually([] { return page->find(".card").has_value(); });
    page->screenshot("projects-ja-" + mode);
  }
  go("/?settings=1");
  eventually([] { return page->find("[data-testid=settings-dialog]").has_value(); });
  page->screenshot("settings-ja-dark");
  ASSERT_TRUE(reload_in("en", "dark"));
}

TEST_F(Fleet, TheInboxCountsTheOpenItemsAndStoresAnEmptyDenialAsDenied) {
  std::string first = session_asking("Inbox first", {"fp-first"});
  session_asking("Inbox second", {"fp-second"});
  go("/");  // the inbox loads when it opens
  go("/fleet?view=decisions");
  ASSERT_TRUE(eventually([] { return shows("2 awaiting a decision"); })) << body_text();
  // The top bar counts them too, though the table that loads the snapshot is not shown.
  EXPECT_TRUE(eventually([] {
    return page->text_of("[title=Decisions]").find("2") != std::string::npos;
  })) << page->text_of("[title=Decisions]");
  page->screenshot("fleet-inbox-two");
  // The same cards in the other language and theme, then back as they were.
  for (const auto& [language, theme] : {std::pair{"ja", "dark"}, {"en", "light"}, {"en", "dark"}}) {
    ASSERT_TRUE(reload_in(language, theme));
    go("/fleet?view=decisions");
    ASSERT_TRUE(
        eventually([] { return page->find("article[data-fingerprint=fp-first]").has_value(); }));
    if (std::string(theme) != "dark" || std::string(language) != "en") {
      page->screenshot(fmt::format("fleet-inbox-two-{}-{}", language, theme));
    }
  }

  try {
    page->invoke("decide_converge_finding", {{"sessionId", first},
                                             {"fingerprint", "no-such"},
                                             {"decision", "defer"},
                                             {"reason", nullptr}});
  } catch (const base::Error& e) {
    if (std::string(e.what()).find("unknown command") != std::string::npos) {
      GTEST_SKIP() << "this build has no decide_converge_finding yet";
    }
  }
  page->click("article[data-fingerprint=fp-first] .actions button:nth-child(2)");
  page->must_find("article[data-fingerprint=fp-first] input[data-deny]");
  page->screenshot("fleet-inbox-deny");
  page->click("article[data-fingerprint=fp-first] .deny button:not(.plain)");
  ASSERT_TRUE(eventually([] { return shows("1 awaiting a decision"); })) << body_text();

  auto converge = store().get_session(first).converge;
  ASSERT_TRUE(converge);
  ASSERT_EQ(converge->queue.items.size(), 1u);
  EXPECT_EQ(converge->queue.items[0].decision,
            std::optional<tolva_core::converge::Decision>(tolva_core::converge::Deny{"denied"}));
}

TEST_F(Fleet, ABulkMergeNamesTheConflictingSessionAndLeavesTheMainCheckoutAlone) {
  // Two sessions add files of their own; the third edits the line main then changes too.
  std::vector<std::string> ids;
  for (const char* title : {"Merge adds a", "Merge adds b", "Merge conflicts"}) {
    std::string id = page->invoke("create_session", {{"title", title}})["session"]["session_id"];
    fs::path folder =
        page->invoke("ensure_session_workdir", {{"sessionId", id}}).get<std::string>();
    ids.push_back(id);
    if (std::string(title) == "Merge conflicts") {
      base::testing::write_file(folder / "notes.txt", "line 1 from the session\n");
    } else {
      base::testing::write_file(folder / (std::string("merge-") + title[11] + ".txt"), "new\n");
    }
  }
  base::testing::write_file(world->repo / "notes.txt", "line 1 from main\n");
  base::testing::git(world->repo, {"commit", "-q", "-am", "Main changes the notes"});
  const fs::path conflicting =
      page->invoke("ensure_session_workdir", {{"sessionId", ids[2]}}).get<std::string>();
  std::string branch = base::testing::git(conflicting, {"rev-parse", "--abbrev-ref", "HEAD"});
  branch.erase(branch.find_last_not_of('\n') + 1);

  go("/fleet");
  ASSERT_TRUE(eventually([] { return shows("Merge conflicts"); })) << body_text();
  tick_rows({"Merge adds a", "Merge adds b", "Merge conflicts"});
  ASSERT_TRUE(eventually([] { return page->text_of(".bulk span") == "3 selected"; }))
      << page->text_of(".bulk span");
  page->answer_confirmations({true});
  page->js(
      "[...document.querySelectorAll('.bulk button')]"
      ".find((b) => b.textContent.trim() === 'Merge').click();");
  ASSERT_TRUE(eventually([] { return shows("2 succeeded. Failed: Merge conflicts"); }, 30s))
      << body_text();
  page->screenshot("fleet-merge-partial");
  EXPECT_EQ(page->text_of(".bulk span"), "3 selected");

  // The main checkout holds the other two merges and nothing of the conflicting one.
  EXPECT_EQ(base::testing::git(world->repo, {"status", "--porcelain"}), "");
  EXPECT_FALSE(fs::exists(world->repo / ".git" / "MERGE_HEAD"));
  EXPECT_EQ(base::testing::read_file(world->repo / "notes.txt"), "line 1 from main\n");
  EXPECT_TRUE(fs::exists(world->repo / "merge-a.txt"));
  EXPECT_TRUE(fs::exists(world->repo / "merge-b.txt"));
  EXPECT_THROW(base::testing::git(world->repo, {"merge-base", "--is-ancestor", branch, "HEAD"}),
               std::runtime_error)
      << "the conflicting branch was merged";
}

// The text of the row of the fleet table whose title is `title`, or "".
std::string fleet_row_text(const std::string& title) {
  return page
      ->js(
          "const row = [...document.querySelectorAll('.fleet tbody tr')]"
          "  .find((r) => r.innerText.includes(arguments[0]));"
          "return row ? row.innerText.replace(/\\s+/g, ' ') : '';",
          json::array({title}))
      .get<std::string>();
}

// The session folders among `folders` the application watches now, and its inotify instances.
std::pair<size_t, size_t> watched_of(const std::vector<fs::path>& folders) {
  const auto instances = base::testing::inotify_watches(world->harness.app_process());
  size_t watched = 0;
  for (const fs::path& folder : folders) {
    const ino_t inode = base::testing::inode_of(folder);
    for (const auto& instance : instances) watched += instance.contains(inode) ? 1 : 0;
  }
  return {watched, instances.size()};
}

TEST_F(Fleet, LeavingTheTableLetsItsWatchesGo) {
  std::vector<fs::path> folders;
  for (int i = 1; i <= 6; i++) {
    std::string id = page->session_with_work(fmt::format("Watched task {}", i));
    folders.push_back(
        page->invoke("ensure_session_workdir", {{"sessionId", id}}).get<std::string>());
  }
  go("/projects");
  go("/fleet");
  // Every row's folder is watched while the table shows their counts, on one instance.
  ASSERT_TRUE(eventually([&] { return watched_of(folders).first == folders.size(); }, 20s))
      << watched_of(folders).first;
  EXPECT_EQ(watched_of(folders).second, 1u);
  // The cockpit shows no counts but the selected session's: the rest are let go.
  go("/");
  EXPECT_TRUE(eventually([&] { return watched_of(folders).first <= 1; }, 20s))
      << watched_of(folders).first;
}

// The texts of the toasts shown now.
std::string toast_texts() {
  return page
      ->js(
          "return [...document.querySelectorAll('.toast .message')]"
          "  .map((m) => m.textContent).join('\\n');")
      .get<std::string>();
}

TEST_F(Fleet, AWatchThatCannotStartIsSaid) {
  std::string id =
      page->invoke("create_session", {{"title", "Folder gone"}})["session"]["session_id"];
  const fs::path gone = world->harness.home / "gone-project";
  store().set_project_root(id, gone);
  // Opened by its address, as a link to it does: the sidebar shows the current project's only.
  go("/projects");
  go("/?session=" + id);
  const std::string said = "Folder gone: no worktree at " + gone.string();
  ASSERT_TRUE(eventually([&] { return toast_texts().find(said) != std::string::npos; }))
      << toast_texts();
  EXPECT_NE(toast_texts().find("files cannot be watched"), std::string::npos) << toast_texts();
  page->screenshot("watch-failed");
  // The sidebar may list no session of its project here, so the reload waits for none.
  page->js("localStorage.setItem('language', 'ja'); localStorage.setItem('theme', 'dark');");
  page->reload(0s);
  EXPECT_TRUE(eventually([&] { return toast_texts().find(said) != std::string::npos; }))
      << toast_texts();
  page->screenshot("watch-failed-ja-dark");
  page->js("localStorage.removeItem('language'); localStorage.removeItem('theme');");
  page->invoke("delete_session", {{"sessionKey", id}});
  go("/");
  page->reload(0s);
}

TEST_F(Fleet, AnUnselectedSessionsLineCountsFollowWhatItsAgentWrites) {
  std::string writer =
      page->invoke("create_session", {{"title", "Writes files"}})["session"]["session_id"];
  const fs::path folder =
      page->invoke("ensure_session_workdir", {{"sessionId", writer}}).get<std::string>();
  // Entering the table reads the fleet, with the session made behind the page's back.
  go("/projects");
  go("/fleet");
  ASSERT_TRUE(eventually([] { return !fleet_row_text("Writes files").empty(); })) << body_text();
  EXPECT_EQ(fleet_row_text("Writes files").find("+3"), std::string::npos);
  // No session is selected here; the agent's writes reach the row by themselves, a write made
  // the moment the row shows (maybe before its folder is watched) included.
  base::testing::write_file(folder / "fresh.txt", "one\ntwo\nthree\n");
  ASSERT_TRUE(eventually([] {
    return fleet_row_text("Writes files").find("+3") != std::string::npos;
  })) << fleet_row_text("Writes files")
      << "\n"
      << page->js("return JSON.stringify(window.__TOLVA__.seen);").dump();
  base::testing::write_file(folder / "fresh.txt", "one\ntwo\nthree\nfour\nfive\n");
  ASSERT_TRUE(eventually([] {
    return fleet_row_text("Writes files").find("+5") != std::string::npos;
  })) << fleet_row_text("Writes files");
  page->screenshot("fleet-unselected-writes");

  ASSERT_TRUE(reload_in("ja", "dark"));
  go("/fleet");
  base::testing::write_file(folder / "fresh.txt", "one\ntwo\nthree\nfour\nfive\nsix\n");
  EXPECT_TRUE(eventually([] {
    return fleet_row_text("Writes files").find("+6") != std::string::npos;
  })) << fleet_row_text("Writes files");
  page->screenshot("fleet-unselected-writes-ja-dark");
  page->js("localStorage.removeItem('language'); localStorage.removeItem('theme');");
  go("/");
  ASSERT_TRUE(page->reload());
}

TEST_F(Fleet, AQuestionARoundRaisesShowsAsACardWhileThePanelIsOpenAndLeavesWhenAnswered) {
  std::string id = page->session_with_work("Asks a question");
  go("/");
  ASSERT_TRUE(page->reload()) << "the sidebar shows no session";
  page->click(fmt::format(".row[data-session='{}']", id));
  ASSERT_TRUE(eventually([&] { return page->selected_row() == id; }));
  if (page->js("return document.querySelector('[data-testid=panel-toggle]')"
               "?.getAttribute('aria-pressed') === 'true';") != true)
    page->click("[data-testid=panel-toggle]");
  page->must_find("[data-testid=review-panel]");
  ASSERT_TRUE(eventually([] { return page->find("[data-testid=diff-file]").has_value(); }));
  EXPECT_FALSE(page->find("[data-testid=panel-toggle] .badge").has_value());

  // The round stores its row and its question together, then tells the page, as a run does.
  const std::string question = "Is the early return in notes intended?";
  {
    SessionManager sessions = store();
    tolva_core::converge::LedgerRow row{.round = 1, .needs_decision = 1};
    QueueItem item;
    item.fingerprint = "fp-notes";
    item.question = question;
    item.severity = "medium";
    item.file = "notes.txt";
    item.line = 20;
    item.reason = tolva_core::converge::Uncorroborated{};
    item.round = 1;
    tolva_core::converge::set_converge_enabled(sessions, id, true);
    tolva_core::converge::record_round(sessions, id, row, {item});
  }
  page->js(
      "window.__TOLVA_DISPATCH__('converge:round', JSON.stringify({session_id: arguments[0],"
      " row: {round: 1, found_total: 1, found: '0/0/1/0', fixed: 0, recurrent: 0,"
      " needs_decision: 1, suppressed: 0, added_lines: 0, removed_lines: 0, net_lines: '+0',"
      " churn: 0, verify: 'no-checks', failing_tests: [], duration_secs: 1}}));",
      json::array({id}));
  auto card = [&] {
    return page
        ->js(
            "return [...document.querySelectorAll('[data-testid=finding] .question')]"
            "  .some((q) => q.textContent.includes(arguments[0]));",
            json::array({question}))
        .get<bool>();
  };
  ASSERT_TRUE(eventually(card)) << page->text_of("[data-testid=side-panel]");
  EXPECT_TRUE(eventually([] { return page->text_of("[data-testid=panel-toggle] .badge") == "1"; }));
  page->screenshot("converge-question-card");

  page->js("localStorage.setItem('language', 'ja'); localStorage.setItem('theme', 'light');");
  ASSERT_TRUE(page->reload());
  EXPECT_TRUE(eventually(card, 20s));
  page->screenshot("converge-question-card-ja-light");
  page->js("localStorage.removeItem('language'); localStorage.removeItem('theme');");
  ASSERT_TRUE(page->reload());

  // Answered in the inbox: it is gone from the cards and the count back in the cockpit.
  go("/fleet?view=decisions");
  ASSERT_TRUE(eventually([&] { return shows(question); })) << body_text();
  page->js(
      "[...document.querySelectorAll('.inbox .card')]"
      ".find((c) => c.innerText.includes(arguments[0]))"
      "?.querySelector('button.approve, button:nth-of-type(2)');"
      "const card = [...document.querySelectorAll('.inbox .card')]"
      "  .find((c) => c.innerText.includes(arguments[0]));"
      "[...card.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Approve')"
      "  .click();",
      json::array({question}));
  ASSERT_TRUE(eventually([&] { return !shows(question); })) << body_text();
  go("/");
  ASSERT_TRUE(eventually([&] { return page->selected_row() == id; }));
  EXPECT_TRUE(eventually([&] { return !card(); }));
  EXPECT_FALSE(page->find("[data-testid=panel-toggle] .badge").has_value());
  page->invoke("pty_end", {{"sessionId", id}});
}

}  // namespace
}  // namespace tolva_e2e
