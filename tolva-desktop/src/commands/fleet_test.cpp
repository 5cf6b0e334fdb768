// The fleet view against a real session store, real worktrees and seeded agent evidence in a
// temporary HOME.
#include "tolva-desktop/src/commands/fleet.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "base/src/error.hpp"
#include "base/src/time.hpp"
#include "base/src/unicode.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/temp_home.hpp"
#include "tolva-core/src/cockpit/testing/agent_evidence.hpp"
#include "tolva-core/src/worktree/manager.hpp"
#include "tolva-desktop/src/commands/support/worktree_upkeep.hpp"
#include "tolva-desktop/src/commands/testing/command_harness.hpp"

namespace tolva_desktop::commands {
namespace {

namespace fs = std::filesystem;
using base::testing::git;
using base::testing::make_git_repo;
using base::testing::write_file;
using tolva_core::converge::Decision;
using tolva_core::converge::VerifyStatus;
using tolva_core::session::ConvergeState;
using tolva_core::session::SessionManager;
using tolva_core::worktree::WorktreeManager;

// Leaves the item undecided unless a decision is passed. An undecided or deferred item counts as
// open in the row, while an approved or denied one does not, so the decision alone determines what
// an item adds to `needs_decision`.
tolva_core::converge::QueueItem queue_item(std::string fingerprint,
                                           std::optional<Decision> decision = std::nullopt) {
  tolva_core::converge::QueueItem item;
  item.fingerprint = std::move(fingerprint);
  item.question = "Keep it?";
  item.severity = "HIGH";
  item.file = "src/a.rs";
  item.reason = tolva_core::converge::Uncorroborated{};
  item.decision = std::move(decision);
  item.round = 1;
  return item;
}

// A converge state with one ledger row per verify outcome, an optional exit and a queue whose
// items carry the given decisions.
ConvergeState converge_state(std::optional<std::string> exit, std::vector<VerifyStatus> verifies,
                             std::vector<std::optional<Decision>> decisions = {}) {
  ConvergeState state;
  // Rounds are numbered from 1 in the order given. The row's verify text is taken from the last
  // ledger row only, so the last entry of `verifies` is the one a test sees: {Failed, Passed}
  // reads "pass", and an empty list leaves "none".
  for (size_t i = 0; i < verifies.size(); ++i) {
    tolva_core::converge::LedgerRow row;
    row.round = i + 1;
    row.verify = verifies[i];
    state.ledger.rows.push_back(row);
  }
  // Without an exit the ledger carries no label, so a session that is neither running nor waiting
  // on a decision keeps the default state "idle".
  if (exit) state.ledger.exit = tolva_core::converge::LedgerExit{*exit, "", false};
  for (size_t i = 0; i < decisions.size(); ++i) {
    // The position goes into the fingerprint (fp0, fp1 and so on), so no two items of one queue
    // share one.
    state.queue.items.push_back(queue_item("fp" + std::to_string(i), decisions[i]));
  }
  return state;
}

// Tests write sessions through short-lived `SessionManager` objects and read them back through the
// command table in `harness_`. The two meet only in the store under the temporary HOME, apart from
// runs, which are planted in the harness's own state.
class FleetTest : public base::testing::HomeTest {
 protected:
  // Creates the session, then sets its root, and only then reads the record back to add the
  // converge state. The whole record is saved again, so reading it after the root is set keeps the
  // saved copy from being older than that change.
  std::string seed(const std::string& title, std::optional<fs::path> root = std::nullopt,
                   std::optional<ConvergeState> converge = std::nullopt) {
    SessionManager store;
    std::string id = store.create_session(title).id;
    if (root) store.set_project_root(id, *root);
    if (converge) {
      auto data = store.get_session(id);
      data.converge = std::move(converge);
      store.save_session_data(data);
    }
    return id;
  }

  // A failed command is recorded with EXPECT, since gtest's ASSERT macros need a function
  // returning void. The caller then gets a null JSON value instead of a fleet.
  nlohmann::json fleet() {
    testing::Answer answer = harness_.call("fleet_state");
    EXPECT_TRUE(answer.ok) << answer.text;
    return answer.ok ? nlohmann::json::parse(answer.text) : nlohmann::json();
  }

  // Rows arrive sorted by state and update time, so tests find them by session id. The order is
  // lost here; a test about order has to read `fleet["rows"]` itself. Looking up an id that is not
  // there yields a null value through the map's operator[], which matches no expected number or
  // text.
  static std::map<std::string, nlohmann::json> rows_by_id(const nlohmann::json& fleet) {
    std::map<std::string, nlohmann::json> rows;
    for (const auto& row : fleet["rows"]) rows[row["session_id"]] = row;
    return rows;
  }

  // Makes a session count as in flight by planting an entry in the shared run table, under the
  // table's lock, without starting any work. Nothing takes the entry out again, so the session
  // stays running for every later call in the same test.
  void start_run(const std::string& id) {
    std::lock_guard lock(harness_.state.runs->mu);
    harness_.state.runs->by_session[id] = std::make_shared<std::atomic<bool>>(false);
  }

  // A repository with a five-line file, and a session with a worktree of it.
  fs::path repo(const std::string& name) {
    // `canonical` resolves symbolic links and needs the folder to exist, so the repository is made
    // first. Sessions and git commands then all start from the resolved path.
    fs::path folder = fs::canonical(make_git_repo(home() / "src" / name));
    write_file(folder / "lines.txt", "1\n2\n3\n4\n5\n");
    git(folder, {"add", "lines.txt"});
    // Committed before any session worktree is made, so each worktree branches from a commit that
    // already holds the five lines. The expected counts in the tests are differences from those
    // five.
    git(folder, {"commit", "-q", "-m", "lines"});
    return folder;
  }
  // The row's git job runs only when the worktree exists, so `ensure` is what separates these
  // sessions from ones made by `seed` alone, whose branch stays null and whose counts stay 0.
  std::pair<std::string, fs::path> session_with_worktree(const fs::path& root,
                                                         const std::string& title) {
    std::string id = seed(title, root);
    return {id, WorktreeManager(root).ensure(id)};
  }

  // One harness serves the whole test, so planted runs and the live cache are shared by all of its
  // calls.
  testing::CommandHarness harness_;
};

// With no sessions there are no row jobs, and the worker count becomes min(8, 0) = 0, so no thread
// starts. The answer still writes every key, with an empty list and zero counts.
TEST_F(FleetTest, NoSessionsGiveAnEmptyFleet) {
  EXPECT_EQ(
      harness_.call("fleet_state"),
      testing::ok(R"({"rows":[],"need_you":0,"running":0,"converged":0,"repos":0,"total":0})"));
}

// Compares the complete answer text, so a renamed, reordered or omitted key fails here. The order
// is that of the `fields` tuples in the header, and absent values must appear as null.
TEST_F(FleetTest, EveryKeyOfARowIsWrittenInOrder) {
  // This folder is never created. The repo name "app" therefore comes from the path text alone,
  // and with no worktree the branch and counts keep their defaults.
  const fs::path root = home() / "src" / "app";
  std::string id = seed("plain", root);
  SessionManager store;
  store.set_profile(id, "work");
  store.set_agent_command(id, "claude --verbose");
  std::string bare = seed("bare");
  // Update times cannot be known beforehand, so they are read from the store once all the setters
  // have run, and formatted with the same function the rows use.
  auto updated = [&](const std::string& which) {
    for (const auto& s : store.list_sessions(10, 0)) {
      if (s.id == which) return base::format_rfc3339_offset(s.updated_at);
    }
    return std::string();
  };
  // Both idle: the newer one ("bare") first.
  const std::string want =
      R"({"rows":[{"session_id":")" + bare +
      R"(","title":"bare","repo":null,"repo_path":null,)"
      R"("branch":null,"added":0,"removed":0,"verify":"none","needs_decision":0,"profile":null,)"
      R"("adopted":false,"agent_command":null,"state":"idle","updated_at":")" +
      updated(bare) +
      R"(","live_state":null,"ctx_tokens":null,"ctx_window":null},)"
      R"({"session_id":")" +
      id + R"(","title":"plain","repo":"app","repo_path":")" + root.string() +
      R"(","branch":null,"added":0,"removed":0,"verify":"none","needs_decision":0,)"
      R"("profile":"work","adopted":false,"agent_command":"claude --verbose","state":"idle",)"
      R"("updated_at":")" +
      updated(id) +
      R"(","live_state":null,"ctx_tokens":null,"ctx_window":null}],)"
      R"("need_you":0,"running":0,"converged":0,"repos":1,"total":2})";
  EXPECT_EQ(harness_.call("fleet_state"), testing::ok(want));
}

// Checks the order of precedence in `session_row`: open decisions win over a running session,
// running wins over the ledger's exit, and without any of these the state is "idle".
TEST_F(FleetTest, StateVerifyAndOpenCountFollowTheRecord) {
  using D = std::optional<Decision>;
  struct Case {
    std::string name;
    std::optional<ConvergeState> converge;
    bool in_flight;
    std::string state, verify;
    uint64_t open;
  };
  // The first case has three items, undecided, deferred and approved, which makes 2 open, and they
  // outrank its run. In the second, a ledger that already says "converged" is hidden by the run in
  // flight. An exit of "needs-decision" is judged by the queue as it is now: with 0 open items it
  // reads "converged", with 1 it stays "needs-decision".
  const std::vector<Case> cases = {
      {"open items while running",
       converge_state(std::nullopt, {VerifyStatus::Failed},
                      {D(), D(tolva_core::converge::Defer{}), D(tolva_core::converge::Approve{})}),
       true, "needs-decision", "fail", 2},
      {"running", converge_state("converged", {VerifyStatus::Passed}), true, "running", "pass", 0},
      {"converged", converge_state("converged", {VerifyStatus::Failed, VerifyStatus::Passed}),
       false, "converged", "pass", 0},
      {"converged with its questions all answered",
       converge_state("needs-decision", {VerifyStatus::NoChecks},
                      {D(tolva_core::converge::Deny{"no"}), D(tolva_core::converge::Approve{})}),
       false, "converged", "no-checks", 0},
      {"converged with a question still open",
       converge_state("needs-decision", {VerifyStatus::Passed},
                      {D(tolva_core::converge::Approve{}), D()}),
       false, "needs-decision", "pass", 1},
      {"tripped", converge_state("tripped", {VerifyStatus::TimedOut}), false, "tripped", "timeout",
       0},
      {"repeat fail", converge_state("verify-repeat-fail", {VerifyStatus::Failed}), false,
       "verify-repeat-fail", "fail", 0},
      {"stalled", converge_state("stalled", {VerifyStatus::Skipped}), false, "stalled", "skipped",
       0},
      {"capped", converge_state("capped", {}), false, "capped", "none", 0},
      {"not reviewed", converge_state("not-reviewed", {}), false, "not-reviewed", "none", 0},
      {"cancelled", converge_state("cancelled", {VerifyStatus::Passed}), false, "cancelled", "pass",
       0},
      {"no round yet", converge_state(std::nullopt, {}), false, "idle", "none", 0},
      {"no converge state", std::nullopt, false, "idle", "none", 0},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    // Ids are pushed in case order, so `ids[i]` belongs to `cases[i]` when the rows are checked
    // below.
    ids.push_back(seed(c.name, std::nullopt, c.converge));
    if (c.in_flight) start_run(ids.back());
  }
  std::string corrupt = seed("corrupt", std::nullopt, converge_state("converged", {}));
  // Only the session's own record is broken; the index still lists it with its title.
  // `get_session` throws, `session_row` swallows that, and the row keeps "idle" and "none"
  // although the record had said "converged" before.
  write_file(SessionManager().sessions_dir() / (corrupt + ".json"), "{\"session\": {");

  const nlohmann::json got = fleet();
  auto rows = rows_by_id(got);
  for (size_t i = 0; i < cases.size(); ++i) {
    const nlohmann::json& row = rows[ids[i]];
    EXPECT_EQ(row["state"], cases[i].state) << cases[i].name;
    EXPECT_EQ(row["verify"], cases[i].verify) << cases[i].name;
    EXPECT_EQ(row["needs_decision"], cases[i].open) << cases[i].name;
  }
  EXPECT_EQ(rows[corrupt]["state"], "idle");
  EXPECT_EQ(rows[corrupt]["verify"], "none");
  EXPECT_EQ(rows[corrupt]["title"], "corrupt");
  // The two are the case with open items while running and the one with a question still open. The
  // former also has a run, yet `running` below is 1, because the counts go by the final state and
  // each row has just one.
  EXPECT_EQ(got["need_you"], 2);
  EXPECT_EQ(got["running"], 1);
  // One ledger says "converged" outright, the other reaches it because its questions are all
  // answered. The corrupt session had the same exit but is not counted, since its record can no
  // longer be read.
  EXPECT_EQ(got["converged"], 2);
  EXPECT_EQ(got["total"], cases.size() + 1);

  // Read from the answer itself and not from the map, which is ordered by id. Equal ranks may
  // stand side by side, so this checks the grouping by state and not the order within a group.
  std::vector<int> ranks;
  for (const auto& row : got["rows"]) ranks.push_back(fleet_rank(row["state"].get<std::string>()));
  EXPECT_TRUE(std::is_sorted(ranks.begin(), ranks.end()));
}

TEST_F(FleetTest, ListsAtMostFiveHundredSessions) {
  // The index is written directly with 501 entries, one more than the command lists, which avoids
  // creating 501 sessions one by one. The zero-padded number keeps the ids distinct and equally
  // long.
  tolva_core::session::SessionIndex index;
  for (int i = 0; i < 501; ++i) {
    tolva_core::session::Session s;
    s.id = fmt::format("00000000-0000-4000-8000-{:012}", i);
    s.title = fmt::format("s{}", i);
    s.created_at = s.updated_at = base::now();
    index.sessions.push_back(s);
  }
  SessionManager().save_index(index);  // entries without records: idle rows

  const nlohmann::json got = fleet();
  EXPECT_EQ(got["total"], 500);
  auto rows = rows_by_id(got);
  // Entry 499 is the 500th and the last one kept; entry 500 falls off. The cut therefore follows
  // the order of the index, starting at offset 0.
  EXPECT_TRUE(rows.contains(index.sessions[499].id));
  EXPECT_FALSE(rows.contains(index.sessions[500].id));
}

// Only a store that cannot be listed fails the gathering commands; session_context still answers.
TEST_F(FleetTest, AStoreThatCannotBeListedFailsWithItsError) {
  seed("one");
  const fs::path index = SessionManager().sessions_dir() / "index.json";
  fs::remove(index);
  fs::create_directory(index);  // present, but not a readable file
  // The expected message is taken from the store itself, so the test holds whatever the wording
  // is. The check below that it is not empty makes sure that listing really did throw.
  std::string want;
  try {
    SessionManager().list_sessions(500, 0);
  } catch (const base::Error& e) {
    want = e.what();
  }
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(harness_.call("fleet_state"), testing::error(want));
  EXPECT_EQ(harness_.call("decision_inbox"), testing::error(want));
  EXPECT_TRUE(harness_.call("session_context", R"({"sessionId":"abc"})").ok);
}

// Roots are compared as text, so "/src/a" used twice counts once, "/src/a/" counts separately, "/"
// is the third, and a session without a root adds nothing. The shown name ignores the trailing
// slash, and "/" has no name to show, so its `repo` is null while its `repo_path` is kept.
TEST_F(FleetTest, ReposCountDistinctRootTexts) {
  std::string a = seed("a", fs::path("/src/a"));
  seed("a again", fs::path("/src/a"));
  std::string slash = seed("a with slash", fs::path("/src/a/"));
  std::string top = seed("top", fs::path("/"));
  seed("no root");

  const nlohmann::json got = fleet();
  EXPECT_EQ(got["repos"], 3);
  auto rows = rows_by_id(got);
  EXPECT_EQ(rows[a]["repo"], "a");
  EXPECT_EQ(rows[slash]["repo"], "a");
  EXPECT_EQ(rows[slash]["repo_path"], "/src/a/");
  EXPECT_TRUE(rows[top]["repo"].is_null());
  EXPECT_EQ(rows[top]["repo_path"], "/");
}

TEST_F(FleetTest, WorktreeRowsCountLinesAgainstTheMergeBase) {
  const fs::path root = repo("app");
  auto [owned, tree] = session_with_worktree(root, "owned");
  // Committed on the session branch: lines 4 and 5 become a, b and c, plus a binary file.
  write_file(tree / "lines.txt", "1\n2\n3\na\nb\nc\n");
  // The length 8 is passed explicitly because the data contains NUL bytes, at the first of which a
  // plain C string would end. They also make git treat the file as binary, so numstat prints "-"
  // for both of its fields and they count 0.
  write_file(tree / "logo.bin", std::string("\x89PNG\0\0\x01\x02", 8));
  git(tree, {"add", "."});
  // The commit comes before new.txt is written, so that file stays untracked and reaches the count
  // only through the scratch index.
  git(tree, {"commit", "-q", "-m", "work"});
  // Not committed: one more line, and a file git does not track yet.
  write_file(tree / "README.md", base::testing::read_file(tree / "README.md") + "more\n");
  write_file(tree / "new.txt", "a\nb\nc\nd\n");
  // The base branch moving on after the fork changes nothing.
  write_file(root / "main-only.txt", "x\ny\n");
  git(root, {"add", "main-only.txt"});
  // The two lines of main-only.txt are missing from the session's worktree. A diff against the tip
  // of main would report them as removed and give 4 instead of 2.
  git(root, {"commit", "-q", "-m", "main moves"});

  std::string adopted = seed("adopted", root);
  const fs::path other = home() / "src" / "app-feature";
  git(root, {"worktree", "add", "-q", "-b", "feature", other.string()});
  // This worktree lies outside the place `ensure` picks and is on a branch git made, so the row
  // must take both the path and the branch name from the adopted worktree and not derive them from
  // the session id.
  adopt_worktree(WorktreeManager(root), adopted, other.string());
  write_file(other / "lines.txt", "1\n2\n3\n4\n5\n6\n7\n");

  // Taken before the fleet is built, because marking new.txt as intended in the real index would
  // add an entry to this listing.
  const std::string index_before = git(tree, {"ls-files", "-s"});

  auto rows = rows_by_id(fleet());
  EXPECT_EQ(rows[owned]["branch"], "tolva/session-" + owned);
  EXPECT_EQ(rows[owned]["added"], 8);  // the four lines of new.txt among them
  EXPECT_EQ(rows[owned]["removed"], 2);
  EXPECT_EQ(rows[owned]["adopted"], false);
  EXPECT_EQ(rows[adopted]["branch"], "feature");
  EXPECT_EQ(rows[adopted]["added"], 2);
  EXPECT_EQ(rows[adopted]["removed"], 0);
  EXPECT_EQ(rows[adopted]["adopted"], true);
  // Counting the new file marked it in a copy of the index only.
  EXPECT_EQ(git(tree, {"ls-files", "-s"}), index_before);
  EXPECT_EQ(git(tree, {"status", "--porcelain"}), " M README.md\n?? new.txt\n");
}

// A session whose only work is a file it has not added yet has lines to lose.
TEST_F(FleetTest, UntrackedFilesAloneAreCounted) {
  const fs::path root = repo("fresh");
  auto [id, tree] = session_with_worktree(root, "s");
  std::string fifty;
  for (int i = 1; i <= 50; ++i) fifty += std::to_string(i) + "\n";
  // The file sits in a folder that is itself new, so the count has to reach inside untracked
  // folders and not stop at their names.
  write_file(tree / "notes" / "plan.md", fifty);
  write_file(tree / ".gitignore", "build/\n");
  write_file(tree / "build" / "out.log", "ignored\nlines\n");

  auto rows = rows_by_id(fleet());
  EXPECT_EQ(rows[id]["added"], 51);  // plan.md and the one line of .gitignore; build/ is ignored
  EXPECT_EQ(rows[id]["removed"], 0);
  // The listing of the real index still holds only the two committed files, although the row
  // counted 51 new lines.
  EXPECT_EQ(git(tree, {"ls-files"}), "README.md\nlines.txt\n");
}

TEST_F(FleetTest, WithoutAMergeBaseTheDiffIsAgainstHead) {
  const fs::path root = repo("detached");
  auto [id, tree] = session_with_worktree(root, "s");
  write_file(tree / "lines.txt", "1\n2\n3\n4\n5\n6\n");
  git(tree, {"commit", "-q", "-am", "committed"});
  write_file(tree / "lines.txt", "1\n2\n3\n4\n5\n6\n7\n8\n");
  git(root, {"checkout", "-q", "--detach"});  // no base branch to meet

  auto rows = rows_by_id(fleet());
  EXPECT_EQ(rows[id]["branch"], "tolva/session-" + id);
  EXPECT_EQ(rows[id]["added"], 2);
  EXPECT_EQ(rows[id]["removed"], 0);
}

// Where git finds no single merge base the counts are still taken: against the one `git
// merge-base` names when the histories cross (two best bases), against HEAD when they never met.
TEST_F(FleetTest, NoSingleMergeBaseStillGivesTheCounts) {
  const fs::path root = repo("crossed");
  auto [crossed, crossed_tree] = session_with_worktree(root, "crossed");
  write_file(crossed_tree / "session.txt", "s\n");
  git(crossed_tree, {"add", "."});
  git(crossed_tree, {"commit", "-q", "-m", "session side"});
  // Saved before the merges. After the next merge the session's tip contains main, and merging
  // that tip into main would simply move main forward and leave a single merge base.
  const std::string session_side = base::trim(git(crossed_tree, {"rev-parse", "HEAD"}));
  write_file(root / "main.txt", "m\n");
  git(root, {"add", "."});
  git(root, {"commit", "-q", "-m", "main side"});
  git(crossed_tree, {"merge", "-q", "--no-edit", "main"});
  git(root, {"merge", "-q", "--no-edit", session_side});
  // Each base is printed as 40 hex digits and a newline, so two of them take 2 x 41 = 82
  // characters. This confirms the crossed history before anything relies on it.
  ASSERT_EQ(git(crossed_tree, {"merge-base", "--all", "main", "HEAD"}).size(), 82u) << "two bases";
  write_file(crossed_tree / "lines.txt", "1\n2\n3\n4\n5\n6\n");
  const std::string base = base::trim(git(crossed_tree, {"merge-base", "main", "HEAD"}));
  const LineCounts by_hand = sum_numstat(git(crossed_tree, {"diff", "--numstat", base}));
  ASSERT_GT(by_hand.added, 1u);

  auto [apart, apart_tree] = session_with_worktree(root, "apart");
  // An orphan branch starts without a parent but keeps the index, so the next commit holds all the
  // files yet shares no history with main. The diff falls back to HEAD, where cutting five lines
  // to three gives 0 added and 2 removed.
  git(apart_tree, {"checkout", "-q", "--orphan", "apart"});
  git(apart_tree, {"commit", "-q", "-m", "a history of its own"});
  write_file(apart_tree / "lines.txt", "1\n2\n3\n");

  auto rows = rows_by_id(fleet());
  EXPECT_EQ(rows[crossed]["added"], by_hand.added);
  EXPECT_EQ(rows[crossed]["removed"], by_hand.removed);
  EXPECT_EQ(rows[apart]["added"], 0);
  EXPECT_EQ(rows[apart]["removed"], 2);
}

// A row's branch is the one its worktree's HEAD names now, in the fleet and in the row read on
// its own: a branch switched to inside the worktree (one with a slash in its name), and the
// session's own name for a detached HEAD.
TEST_F(FleetTest, RowsNameTheBranchTheirWorktreeHasCheckedOut) {
  const fs::path root = repo("heads");
  auto [moved, moved_tree] = session_with_worktree(root, "moved");
  auto [detached, detached_tree] = session_with_worktree(root, "detached");
  git(moved_tree, {"checkout", "-q", "-b", "fix/parser"});
  // A detached HEAD file holds a commit id and no "ref: refs/heads/" line, so reading the file
  // yields no name. The row then ends up with the session's own branch name.
  git(detached_tree, {"checkout", "-q", "--detach"});

  auto rows = rows_by_id(fleet());
  EXPECT_EQ(rows[moved]["branch"], "fix/parser");
  EXPECT_EQ(rows[detached]["branch"], "tolva/session-" + detached);
  // `fleet_row` takes a different path to the same job, so both commands are held to the same
  // branch names.
  for (const std::string& id : {moved, detached}) {
    testing::Answer one = harness_.call("fleet_row", nlohmann::json{{"sessionId", id}}.dump());
    ASSERT_TRUE(one.ok) << one.text;
    EXPECT_EQ(nlohmann::json::parse(one.text)["branch"], rows[id]["branch"]) << id;
  }
}

// The branch a repository's rows are measured against is asked of git once per repository, and
// each repository's rows get their own.
TEST_F(FleetTest, RowsOfOneRepositoryShareItsBaseBranch) {
  const fs::path app = repo("app");
  const fs::path lib = repo("lib");
  // Renamed before its session is made, so the two repositories have differently named base
  // branches, and an answer taken from the wrong one would name a branch that does not exist here.
  git(lib, {"branch", "-m", "trunk"});
  std::vector<std::string> app_rows;
  for (const char* title : {"a1", "a2", "a3"}) {
    auto [id, tree] = session_with_worktree(app, title);
    write_file(tree / "lines.txt", "1\n2\n3\n4\n5\n6\n");
    // Committed on purpose: a diff against HEAD would count 0, so the 1 expected below can only
    // come from a diff against the base branch.
    git(tree, {"commit", "-q", "-am", "one more"});
    app_rows.push_back(id);
  }
  auto [lib_row, lib_tree] = session_with_worktree(lib, "l1");
  write_file(lib_tree / "lines.txt", "1\n2\n3\n4\n5\n6\n7\n");
  git(lib_tree, {"commit", "-q", "-am", "two more"});

  // git through a wrapper that notes each time it is asked for the common git folder.
  const std::string path = std::getenv("PATH");
  // Finds the real git before PATH is changed, because the wrapper must call it by its full path
  // or it would start itself again. For "/a:/b" the loop tries /a/git, cuts off "/a:", tries
  // /b/git, and then the clamped lengths leave `rest` empty and end it.
  fs::path real_git;
  for (std::string_view rest = path; real_git.empty() && !rest.empty();) {
    const size_t colon = std::min(rest.find(':'), rest.size());
    const fs::path candidate = fs::path(rest.substr(0, colon)) / "git";
    if (::access(candidate.c_str(), X_OK) == 0) real_git = candidate;
    rest.remove_prefix(std::min(colon + 1, rest.size()));
  }
  ASSERT_FALSE(real_git.empty());
  const fs::path bin = home() / "bin";
  const fs::path log = home() / "common-dir.log";
  // The script appends a line for each `--git-common-dir` argument it sees, then hands all
  // arguments on to the real git with `exec`, so output and exit status stay unchanged.
  write_file(bin / "git",
             fmt::format("#!/bin/sh\nfor a in \"$@\"; do\n  [ \"$a\" = --git-common-dir ] "
                         "&& echo \"$PWD\" >> '{}'\ndone\nexec {} \"$@\"\n",
                         log.string(), real_git.string()));
  // The file must be executable, or the PATH search would pass over it.
  fs::permissions(bin / "git", fs::perms::owner_all);
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  // Only this call runs with the wrapper in front; PATH is put back right after, so later git
  // calls are not logged.
  auto rows = rows_by_id(fleet());
  ::setenv("PATH", path.c_str(), 1);

  for (const std::string& id : app_rows) EXPECT_EQ(rows[id]["added"], 1) << id;
  EXPECT_EQ(rows[lib_row]["added"], 2);
  std::string asked = fs::exists(log) ? base::testing::read_file(log) : "";
  // Four rows in two repositories give two questions. Asking once per row would give at least
  // four.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), '\n'), 2) << asked;
}

TEST_F(FleetTest, LiveStateComesFromTheAgentInTheWorktreeFolder) {
  namespace cockpit_testing = tolva_core::cockpit::testing;
  // Stands in for the process listing, with process 7 as the only agent. The object has to stay in
  // scope while the fleet is built.
  cockpit_testing::StandInPs ps(home(), "  7 claude\n");
  const fs::path root = repo("live");
  auto [running, running_tree] = session_with_worktree(root, "running");
  auto [quiet, quiet_tree] = session_with_worktree(root, "quiet");
  auto [below, below_tree] = session_with_worktree(root, "below");
  std::string none = seed("no worktree", root);
  cockpit_testing::write_transcript(home(), {.cwd = running_tree.string(), .sid = "a1"});
  cockpit_testing::write_transcript(
      home(), {.cwd = quiet_tree.string(), .sid = "b2", .model = "claude-sonnet-4-5[1m]"});
  fs::create_directories(below_tree / "sub");
  // This transcript belongs to a subfolder of the worktree. The live index is asked for the
  // worktree's own path, so the row stays without live state.
  cockpit_testing::write_transcript(home(), {.cwd = (below_tree / "sub").string(), .sid = "c3"});
  // Links transcript a1 to process 7, which the listing shows, and that makes the row "running".
  // Session b2 has a transcript but no event, so its row shows the dash for no record.
  cockpit_testing::append_event(home(), 100, "prompt", "a1", 7);

  auto rows = rows_by_id(fleet());
  EXPECT_EQ(rows[running]["live_state"], "running");
  EXPECT_EQ(rows[running]["ctx_tokens"], 3100);
  EXPECT_EQ(rows[running]["ctx_window"], 200000);
  EXPECT_EQ(rows[quiet]["live_state"], "\u2014");
  // The "[1m]" at the end of the model name is what turns the window from 200000 into 1000000.
  EXPECT_EQ(rows[quiet]["ctx_window"], 1000000);
  for (const std::string& id : {below, none}) {
    EXPECT_TRUE(rows[id]["live_state"].is_null());
    EXPECT_TRUE(rows[id]["ctx_tokens"].is_null());
    EXPECT_TRUE(rows[id]["ctx_window"].is_null());
  }
}

TEST_F(FleetTest, AJobThatFailsLeavesOnlyItsOwnRowEmpty) {
  const fs::path root = repo("jobs");
  std::vector<std::string> ids;
  for (const char* title : {"first", "broken", "last"}) {
    auto [id, tree] = session_with_worktree(root, title);
    write_file(tree / "lines.txt", "1\n2\n3\n4\n5\n6\n");
    ids.push_back(id);
  }
  SessionManager store;
  // Called from several worker threads at once, three here, so it only reads `ids`. The exception
  // is caught in `run_row_jobs`, which leaves that position empty, and `build_fleet` then skips
  // filling in the row.
  const RowJobFn job = [&](const RowJob& j) -> RowJobResult {
    if (j.session_id == ids[1]) throw std::runtime_error("job died");
    return fleet_row_job(j);
  };
  FleetDto got =
      build_fleet(store, store.list_sessions(500, 0), {}, tolva_core::cockpit::LiveIndex{}, job);
  ASSERT_EQ(got.total, 3u);
  for (const FleetRowDto& row : got.rows) {
    if (row.session_id == ids[1]) {
      EXPECT_EQ(row.branch, std::nullopt);
      EXPECT_EQ(row.added, 0u);
    } else {
      EXPECT_EQ(row.branch, "tolva/session-" + row.session_id);
      EXPECT_EQ(row.added, 1u);
    }
  }
}

TEST_F(FleetTest, OneSessionsRowIsItsFleetRowFromItsOwnGitOnly) {
  const fs::path root = repo("one");
  auto [shown, shown_tree] = session_with_worktree(root, "shown");
  auto [other, other_tree] = session_with_worktree(root, "other");
  std::string bare = seed("no project");
  write_file(shown_tree / "lines.txt", "1\n2\n3\n4\n5\n6\n7\n");
  git(shown_tree, {"commit", "-q", "-am", "two more"});
  // Two committed lines plus this uncommitted one make the 3 checked below.
  write_file(shown_tree / "lines.txt", "1\n2\n3\n4\n5\n6\n7\n8\n");
  write_file(other_tree / "lines.txt", "1\n");
  start_run(shown);

  auto rows = rows_by_id(fleet());
  for (const std::string& id : {shown, other, bare}) {
    testing::Answer one = harness_.call("fleet_row", nlohmann::json{{"sessionId", id}}.dump());
    ASSERT_TRUE(one.ok) << one.text;
    // Compares the entire row, update time and state included, so any field the two commands fill
    // differently shows up.
    EXPECT_EQ(nlohmann::json::parse(one.text), rows[id]) << id;
  }
  EXPECT_EQ(rows[shown]["added"], 3);
  EXPECT_EQ(rows[shown]["state"], "running");

  // Only the asked session's worktree is looked at; a session not listed has no row.
  std::vector<std::string> looked_at;
  const RowJobFn job = [&](const RowJob& j) {
    looked_at.push_back(j.session_id);
    return fleet_row_job(j);
  };
  ASSERT_TRUE(fleet_row(harness_.state, shown, job).has_value());
  EXPECT_EQ(looked_at, std::vector<std::string>{shown});
  EXPECT_EQ(harness_.call("fleet_row", R"({"sessionId":"no-such-session"})"), testing::ok("null"));
  // This session has no project root, so `session_row` returns before it looks for a worktree, and
  // `repo_path` stays unset.
  EXPECT_FALSE(fleet_row(harness_.state, bare, [](const RowJob&) -> RowJobResult {
                 throw std::runtime_error("no job for a session without a worktree");
               })->repo_path.has_value());
}

TEST(RowJobsTest, RunAtMostEightAtOnceAndAllFinish) {
  std::vector<RowJob> jobs(40);
  for (size_t i = 0; i < jobs.size(); ++i) jobs[i].index = i;
  std::atomic<int> now{0}, most{0};
  auto results = run_row_jobs(jobs, [&](const RowJob& job) {
    int here = ++now;
    // Raises `most` to `here` unless another thread has already stored at least as much. A failed
    // exchange reloads `seen`, so the comparison is repeated against the current value.
    for (int seen = most; here > seen && !most.compare_exchange_weak(seen, here);) {
    }
    // Keeps each job busy long enough for others to overlap with it; otherwise the highest count
    // might stay near 1 and say nothing about the limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Counted down before the throw, so the failing job does not go on being counted as running.
    --now;
    if (job.index == 5) throw std::runtime_error("one bad job");
    return RowJobResult{.index = job.index, .added = job.index};
  });
  EXPECT_LE(most, 8);
  ASSERT_EQ(results.size(), jobs.size());
  for (size_t i = 0; i < results.size(); ++i) {
    if (i == 5) {
      EXPECT_FALSE(results[i].has_value());
    } else {
      ASSERT_TRUE(results[i].has_value()) << i;
      // Workers finish in varying order, but each result is stored at its job's position, so
      // result i must carry job i's figure.
      EXPECT_EQ(results[i]->added, i);
    }
  }
  EXPECT_TRUE(run_row_jobs({}, [](const RowJob&) { return RowJobResult{}; }).empty());
}

TEST(NumstatTest, AddsTheNumericFields) {
  struct Case {
    std::string numstat;
    LineCounts want;
  };
  // One leading plus is allowed: "+4" is 4, while "+" alone and "++1" give 0, which leaves 5 + 1 =
  // 6 removed in that case. 18446744073709551616 is one more than 64 bits can hold and counts 0,
  // so the maximum on the next line is kept exactly. A leading space makes " 1" count 0, as number
  // parsing here skips no blanks. A line without a tab is ignored, and a line may end after its
  // second field, with or without a carriage return.
  const Case cases[] = {
      {"3\t1\ta.txt\n12\t0\tb.txt\n", {15, 1}},
      {"-\t-\tlogo.bin\n2\t2\tc.txt\n", {2, 2}},
      {"+4\t+1\tplus.txt\n", {4, 1}},
      {"+\t5\tsign.txt\n++1\t1\tx\n", {0, 6}},
      {"\t\tempty.txt\n", {0, 0}},
      {"18446744073709551616\t1\tbig.txt\n18446744073709551615\t0\tmax\n",
       {18446744073709551615u, 1}},
      {"no tab at all\n7\n", {0, 0}},
      {"4\t4\r\n1\t1", {5, 5}},
      {"2\t3\told => new\n 1\t1\tspace\n", {2, 4}},
      {"", {0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(sum_numstat(c.numstat), c.want) << c.numstat;
}

TEST(FleetRankTest, RanksEveryStateOfTheTable) {
  // States outside the table, the wrongly capitalised "Converged" and the empty text among them,
  // share rank 6 with "idle" and so sort last.
  const std::pair<std::string, int> cases[] = {
      {"needs-decision", 0},
      {"tripped", 1},
      {"verify-repeat-fail", 1},
      {"stalled", 2},
      {"capped", 2},
      {"not-reviewed", 2},
      {"checks-not-run", 2},
      {"running", 3},
      {"converged", 4},
      {"cancelled", 5},
      {"idle", 6},
      {"Converged", 6},
      {"", 6},
  };
  for (const auto& [state, rank] : cases) EXPECT_EQ(fleet_rank(state), rank) << state;
}

TEST(FleetSortTest, ByRankThenNewestUpdateThenListOrder) {
  struct Row {
    std::string id, state;
    std::optional<std::string> updated_at;
  };
  // The input is shuffled so that each rule decides something. "cancel" has the newest time of all
  // but must stay behind "conv", because rank comes before time. "other-new" has an unknown state
  // and is sorted among the idle rows.
  const std::vector<Row> input = {
      {"idle-old", "idle", "2026-01-01T10:00:00+00:00"},
      {"conv", "converged", "2026-01-01T09:00:00+00:00"},
      {"idle-none", "idle", std::nullopt},
      {"need", "needs-decision", "2026-01-01T08:00:00+00:00"},
      {"idle-new", "idle", "2026-01-02T10:00:00+00:00"},
      {"other-new", "something", "2026-01-01T10:00:00.5+00:00"},
      {"trip", "tripped", "2026-01-01T07:00:00+00:00"},
      {"repeat", "verify-repeat-fail", "2026-01-01T07:30:00+00:00"},
      {"idle-tie", "idle", "2026-01-01T10:00:00+00:00"},
      {"run", "running", "2026-01-01T11:00:00+00:00"},
      {"cap", "capped", "2026-01-01T06:00:00+00:00"},
      {"cancel", "cancelled", "2026-01-03T00:00:00+00:00"},
  };
  std::vector<FleetRowDto> rows;
  for (const Row& r : input) {
    rows.push_back(FleetRowDto{.session_id = r.id, .state = r.state, .updated_at = r.updated_at});
  }
  sort_fleet_rows(rows);
  std::vector<std::string> order;
  for (const FleetRowDto& row : rows) order.push_back(row.session_id);
  // "repeat" and "trip" share rank 1, and 07:30 comes before 07:00. Times are compared as text:
  // "10:00:00.5+" is greater than "10:00:00+" because "." sorts after "+", so "other-new" precedes
  // "idle-old". "idle-old" and "idle-tie" have equal times and keep their input order, and the row
  // without a time ends its group.
  EXPECT_EQ(order, (std::vector<std::string>{"need", "repeat", "trip", "cap", "run", "conv",
                                             "cancel", "idle-new", "other-new", "idle-old",
                                             "idle-tie", "idle-none"}));
}

TEST(LiveStateTextTest, NamesEachCode) {
  // Pins the numeric codes to their texts, so renumbering the liveness constants fails here. Code
  // 3 has a text of its own, the dash, whereas an unknown code such as 5 gives no value at all.
  const std::pair<uint8_t, std::optional<std::string>> cases[] = {
      {0, "waiting"}, {1, "idle"}, {2, "running"}, {3, "\u2014"}, {4, "gone"}, {5, std::nullopt},
  };
  // The cast makes a failure print the number; a `uint8_t` would be printed as a character.
  for (const auto& [code, text] : cases) EXPECT_EQ(live_state_text(code), text) << int(code);
}

}  // namespace
}  // namespace tolva_desktop::commands
