// The worktree commands through the dispatcher, against real repositories in a temporary HOME.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <nlohmann/json.hpp>

#include "base/src/error.hpp"
#include "base/src/files.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/temp_home.hpp"
#include "tolva-core/src/converge/store.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-core/src/worktree/diff_index.hpp"
#include "tolva-core/src/worktree/manager.hpp"
#include "tolva-desktop/src/app/app_state.hpp"
#include "tolva-desktop/src/app/init_params.hpp"
#include "tolva-desktop/src/commands/table.hpp"
#include "tolva-desktop/src/ipc/dispatch.hpp"
#include "tolva-desktop/src/pty/testing/private_tmux.hpp"

namespace tolva_desktop::commands {
namespace {

namespace fs = std::filesystem;
using base::testing::git;
using base::testing::make_git_repo;
using base::testing::read_file;
using base::testing::write_file;

// ipc::Context takes an event sink, so the fixture must supply one. This one drops what it is
// given, which leaves a command's answer as the thing the tests can check.
struct NoEvents final : ipc::EventSink {
  void emit(std::string_view, std::string) override {}
};

// Git ends its output with a newline, so "main\n" becomes "main". Leading blanks stay, and an
// empty text is returned as it is because the loop looks at empty() before back().
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// git that is expected to fail (a conflict the test sets up on purpose).
void git_may_fail(const fs::path& repo, const std::vector<std::string>& args) {
  // A std::runtime_error from git is swallowed, and a command that succeeds passes just as
  // quietly. The caller therefore has to check for itself that the conflict it wanted is really
  // there.
  try {
    git(repo, args);
  } catch (const std::runtime_error&) {
  }
}

// Everything about a checkout a failed or refused merge must leave alone.
struct Snapshot {
  // The four fields cover each other's blind spots: `status` says that a file is modified but not
  // with what text, so `files` holds the text, and `staged` holds the index entries. The defaulted
  // comparison makes two snapshots equal when all four are.
  std::string head, status, staged, files;
  bool operator==(const Snapshot&) const = default;
};

// Each test starts with a fresh repository on `main` and one stored session bound to it, but no
// worktree: that appears at the first workdir(). Tests and commands open session stores of their
// own and still see each other's sessions, so a test can prepare or change a session through a
// local SessionManager.
class WorktreeCommandsTest : public base::testing::HomeTest {
 protected:
  WorktreeCommandsTest() {
    // Commands answer with resolved paths and the tests compare them as text. If the temporary
    // folder were reached through a symbolic link, an unresolved repo_ would name the same folder
    // and still not match.
    repo_ = fs::canonical(make_git_repo(home() / "src" / "app"));
    tolva_core::session::SessionManager store;
    id_ = store.create_session(std::string("work")).id;
    // This binding lets the commands find the repository from the session id alone. A session the
    // store does not know is looked for in the process's current folder instead, which is why some
    // tests below change it.
    store.set_project_root(id_, repo_);
  }

  // Runs a command of the real table and waits for its answer.
  std::pair<bool, std::string> call(std::string_view name, const nlohmann::json& args = {}) {
    // The answer may arrive on a pool thread, so it travels through a promise and the calling
    // thread waits for it. In the returned pair, true comes with JSON text such as "\"main\"", and
    // false comes with the bare error message, which is not JSON.
    std::promise<std::pair<bool, std::string>> answer;
    auto future = answer.get_future();
    // The default argument is a null JSON value, whose dump would be `null`. It is sent as `{}` so
    // that a command without arguments still gets an object, and a missing key is reported as
    // missing.
    bool handled = dispatcher_.dispatch(name, args.is_null() ? "{}" : args.dump(),
                                        [&](bool ok, std::string text) {
                                          answer.set_value({ok, std::move(text)});
                                        });
    EXPECT_TRUE(handled) << name;
    // Returning here keeps an unknown command from blocking the test on a future that may never be
    // fulfilled.
    if (!handled) return {false, "not handled"};
    return future.get();
  }
  std::pair<bool, std::string> call_for(std::string_view name, const std::string& id) {
    // nlohmann::json reads a braced list of pairs that start with a string as an object, so this
    // sends {"sessionId": "<id>"}.
    return call(name, {{"sessionId", id}});
  }
  // The session's worktree, made through the command the terminal uses.
  fs::path workdir() {
    // The answer is a JSON string and has to be parsed to lose its quotes. Calling this again
    // returns the worktree the session already has; after a discard it makes a new one. The check
    // is an EXPECT because gtest's ASSERT macros need a function that returns void.
    auto [ok, text] = call_for("ensure_session_workdir", id_);
    EXPECT_TRUE(ok) << text;
    return fs::path(nlohmann::json::parse(text).get<std::string>());
  }
  // `rev` may be whatever git can resolve to a commit, for example "HEAD^2" for the second parent
  // of a merge.
  std::string head(const fs::path& folder, const std::string& rev = "HEAD") {
    return trimmed(git(folder, {"rev-parse", rev}));
  }
  Snapshot snapshot(const fs::path& folder) {
    std::string files;
    for (const char* name : {"README.md", "notes.txt", "scratch.txt"}) {
      auto text = base::read_file_if_exists(folder / name);
      files += std::string(name) + "=" + text.value_or("<none>") + ";";
    }
    // `-uall` names the untracked files one by one instead of just their folder. `ls-files -s`
    // prints mode, blob and stage number, so leftover conflict entries (stages 1 to 3) would show
    // up as a difference too.
    return {head(folder), git(folder, {"status", "--porcelain", "-uall"}),
            git(folder, {"ls-files", "-s"}), files};
  }
  // Git keeps MERGE_HEAD from the moment a merge stops for conflicts until it is committed or
  // aborted.
  bool merge_in_progress() { return fs::exists(repo_ / ".git" / "MERGE_HEAD"); }
  // Commits a change to README.md on main and a different one on branch `other`.
  void diverge_readme_on_other() {
    // Both branches change the same file from the same parent commit, so merging, cherry-picking
    // or rebasing one onto the other has to stop with a conflict. The repository is left on `main`
    // with nothing uncommitted from here.
    git(repo_, {"checkout", "-q", "-b", "other"});
    write_file(repo_ / "README.md", "other side\n");
    git(repo_, {"commit", "-q", "-am", "other"});
    git(repo_, {"checkout", "-q", "main"});
    write_file(repo_ / "README.md", "main side\n");
    git(repo_, {"commit", "-q", "-am", "main"});
  }

  fs::path repo_;
  std::string id_;
  app::AppState state_;
  app::InitParams init_;
  NoEvents events_;
  base::ThreadPool pool_{2};
  // Built from state_, init_, events_ and pool_, so it has to be declared after them: members are
  // constructed in the order they are declared. The last argument runs a function handed to it at
  // once, on the thread that hands it over, because the test has no event loop to post to.
  ipc::Dispatcher dispatcher_{commands::command_table(), ipc::Context{state_, init_, events_},
                              pool_, [](std::function<void()> fn) { fn(); }};
};

// Reads the mode from the command table and runs nothing, so it needs neither a worktree nor an
// answer.
TEST_F(WorktreeCommandsTest, CommandsAreAsynchronous) {
  for (const char* name :
       {"ensure_session_workdir", "list_worktrees", "adopt_worktree", "rename_session_branch",
        "discard_worktree", "clean_orphan_worktrees", "is_git_repo", "get_worktree_status",
        "worktree_diff", "merge_worktree", "session_merge_target"}) {
    const ipc::Command* c = commands::command_table().find(name);
    // An ASSERT rather than an EXPECT, because a name missing from the table gives a null pointer
    // that the next line would dereference.
    ASSERT_NE(c, nullptr) << name;
    EXPECT_EQ(c->mode, ipc::Mode::Async) << name;
  }
}

// The worktree holds an edit and a new file, neither committed. The merge therefore has two steps
// to show: a commit on the session's branch, then a merge commit on `main`. The parents of the new
// HEAD tell the two apart.
TEST_F(WorktreeCommandsTest, CleanMergeCommitsTheSessionAndMergesIntoTheBase) {
  fs::path wt = workdir();
  EXPECT_NE(wt, repo_);
  write_file(wt / "README.md", "changed by the agent\n");
  write_file(wt / "feature.txt", "new\n");
  // Taken before the merge, since it has to match both the reported `base_before` and the first
  // parent of the merge commit.
  std::string before = head(repo_);

  EXPECT_EQ(call_for("session_merge_target", id_),
            (std::pair<bool, std::string>{true, "\"main\""}));
  auto [ok, text] = call_for("merge_worktree", id_);
  ASSERT_TRUE(ok) << text;
  auto report = nlohmann::json::parse(text);
  const std::string branch = "tolva/session-" + id_;
  EXPECT_EQ(report["branch"], branch);
  EXPECT_EQ(report["base_branch"], "main");
  EXPECT_EQ(report["base_before"], before);
  // `main` has not moved since the session branched off, so a plain `git merge` would fast-forward
  // and print "Fast-forward". This text appears when a real merge commit is made, which the two
  // parents checked below also need.
  EXPECT_NE(report["summary"].get<std::string>().find("Merge made by"), std::string::npos)
      << report["summary"];
  // Pins the order of the keys, which the parsed object no longer shows. Sorted by name, the text
  // would begin with `base_before`, so this fails if the report is ever written from a sorted map.
  EXPECT_TRUE(text.starts_with(R"({"branch":)")) << text;

  EXPECT_EQ(read_file(repo_ / "feature.txt"), "new\n");
  EXPECT_EQ(read_file(repo_ / "README.md"), "changed by the agent\n");
  // The first parent is where `main` stood and the second is the session's new commit, so the
  // merge was made on `main` and not the other way round.
  EXPECT_EQ(head(repo_, "HEAD^1"), before);
  EXPECT_EQ(head(repo_, "HEAD^2"), head(wt));
  EXPECT_EQ(trimmed(git(wt, {"log", "-1", "--format=%s"})), "tolva: session " + id_ + " changes");
  EXPECT_EQ(git(repo_, {"status", "--porcelain"}), "");

  // Nothing new in the worktree: no commit, and git has nothing to merge.
  std::string session_head = head(wt);
  // A second merge must neither add an empty commit to the session's branch nor treat git's having
  // nothing to do as a failure.
  auto again = call_for("merge_worktree", id_);
  ASSERT_TRUE(again.first) << again.second;
  EXPECT_EQ(head(wt), session_head);
  EXPECT_EQ(nlohmann::json::parse(again.second)["summary"], "Already up to date.");
}

// README.md is changed on both sides of the same parent commit, which forces the conflict. The
// rest of the set-up is the user's own unsaved work, which has to survive the undoing of the
// merge.
TEST_F(WorktreeCommandsTest, ConflictingMergeIsAbortedAndTheMainCheckoutIsAsBefore) {
  fs::path wt = workdir();
  write_file(wt / "README.md", "session side\n");
  write_file(repo_ / "README.md", "main side\n");
  // Committed first so that the later write is an unsaved edit of a tracked file, while
  // scratch.txt stays untracked. The two kinds are lost in different ways: a hard reset, for
  // instance, would throw away the edit but leave the untracked file.
  write_file(repo_ / "notes.txt", "notes\n");
  git(repo_, {"add", "notes.txt"});
  git(repo_, {"commit", "-q", "-am", "main moves on"});
  // Work of the user's own in the main checkout, outside the files the merge touches.
  write_file(repo_ / "notes.txt", "unsaved edit\n");
  write_file(repo_ / "scratch.txt", "untracked\n");
  // Taken after the user's edits and just before the merge, so equality below means that those
  // edits are still there, not that the checkout is tidy.
  Snapshot before = snapshot(repo_);

  auto [ok, text] = call_for("merge_worktree", id_);
  EXPECT_FALSE(ok);
  // It names the file and says the merge is undone, not git's advice for one left half done.
  EXPECT_EQ(text,
            "the merge into main conflicts in 1 file(s) and was undone, so main is as it was; to "
            "go on, merge main into the session's branch in its worktree, resolve the conflicts "
            "there and merge again\nREADME.md");
  EXPECT_FALSE(merge_in_progress());
  // Compares commit, status, index and file texts at once. A merge that was undone but left a
  // conflict marker or a staged entry behind would fail here.
  EXPECT_EQ(snapshot(repo_), before);
  // The session's work was committed on its branch, so it is kept there.
  EXPECT_EQ(git(wt, {"status", "--porcelain"}), "");
  EXPECT_EQ(git(wt, {"show", "HEAD:README.md"}), "session side\n");
}

TEST_F(WorktreeCommandsTest, MainCheckoutWithWorkUnderWayIsRefused) {
  // `start` holds the git arguments that begin the operation, and its first word is used again to
  // abort it. `state` is the entry under .git that shows the operation is under way.
  struct Case {
    const char* what;
    std::vector<std::string> start;
    const char* expected;
    const char* state;
  };
  const std::vector<Case> cases = {
      {"merge", {"merge", "other"}, "the main checkout is in the middle of a merge", "MERGE_HEAD"},
      {"cherry-pick",
       {"cherry-pick", "other"},
       "the main checkout is in the middle of a cherry-pick",
       "CHERRY_PICK_HEAD"},
      {"rebase",
       {"rebase", "other"},
       "the main checkout is in the middle of a rebase",
       "rebase-merge"},
  };
  fs::path wt = workdir();
  diverge_readme_on_other();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(wt / "work.txt", "uncommitted session work\n");
    git_may_fail(repo_, c.start);
    // git_may_fail hides how the command ended, so this is the proof that the operation really
    // stopped half way. Without it the refusal below could be tested against an idle checkout.
    ASSERT_TRUE(fs::exists(repo_ / ".git" / c.state));
    Snapshot before = snapshot(repo_);
    // MERGE_HEAD and CHERRY_PICK_HEAD are files whose text can be compared. `rebase-merge` is a
    // folder, for which the word "folder" is stored and just its existence is checked afterwards.
    std::string state_before = fs::is_regular_file(repo_ / ".git" / c.state)
                                   ? read_file(repo_ / ".git" / c.state)
                                   : "folder";
    std::string session_head = head(wt);

    // Git detaches HEAD during a rebase, yet the rebase case expects the message about the rebase.
    // The look for an operation under way therefore has to win over the refusal of a detached
    // HEAD, or the user would be told to check out a branch in the middle of a rebase.
    EXPECT_EQ(call_for("merge_worktree", id_),
              (std::pair<bool, std::string>{
                  false, std::string(c.expected) + "; finish or abort it first"}));
    EXPECT_EQ(snapshot(repo_), before);
    ASSERT_TRUE(fs::exists(repo_ / ".git" / c.state)) << "the user's operation was not aborted";
    if (state_before != "folder") {
      EXPECT_EQ(read_file(repo_ / ".git" / c.state), state_before);
    }
    // Refused before anything changed: the session's work is not even committed.
    EXPECT_EQ(head(wt), session_head);
    EXPECT_EQ(git(wt, {"status", "--porcelain"}), "?? work.txt\n");

    // Puts the checkout back for the next case, for example with `git rebase --abort`. The cases
    // share one repository, and a second operation cannot start while the first is unfinished.
    git(repo_, {std::string(c.start[0]), "--abort"});
    fs::remove(wt / "work.txt");
  }
}

// On a detached HEAD a merge commit would belong to no branch. The target is then null and the
// merge is refused before the session's file is committed, which the untracked work.txt at the end
// shows.
TEST_F(WorktreeCommandsTest, DetachedMainCheckoutIsRefused) {
  fs::path wt = workdir();
  write_file(wt / "work.txt", "session work\n");
  git(repo_, {"checkout", "-q", "--detach"});
  Snapshot before = snapshot(repo_);

  EXPECT_EQ(call_for("session_merge_target", id_), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_EQ(call_for("merge_worktree", id_),
            (std::pair<bool, std::string>{false,
                                          "the main checkout is on a detached HEAD; check out "
                                          "the branch to merge into first"}));
  EXPECT_EQ(snapshot(repo_), before);
  EXPECT_EQ(git(wt, {"status", "--porcelain"}), "?? work.txt\n");
}

// With no worktree, the commands that merely look answer with success and an empty value: null, or
// the JSON text "\"\"" for an empty diff. Merging is an error, as there is nothing it could act
// on.
TEST_F(WorktreeCommandsTest, WithoutAWorktree) {
  EXPECT_EQ(call_for("get_worktree_status", id_), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_EQ(call_for("worktree_diff", id_), (std::pair<bool, std::string>{true, "\"\""}));
  EXPECT_EQ(call_for("session_merge_target", id_), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_EQ(call_for("merge_worktree", id_),
            (std::pair<bool, std::string>{false, "No worktree for this session"}));
  // An id that looks like a path is answered as an unknown session, a different message from that
  // of a known session without a worktree.
  EXPECT_EQ(call_for("merge_worktree", "../x"),
            (std::pair<bool, std::string>{false, "Session not found: ../x"}));
  EXPECT_EQ(call("merge_worktree").second,
            "invalid argument `sessionId` of command `merge_worktree`: missing required key");
}

// Looking at a worktree must not write to it, as an agent may be using git there at the same
// moment. The test builds a state in which git would normally rewrite the index, then checks that
// the index keeps both its bytes and its time.
TEST_F(WorktreeCommandsTest, StatusAndDiffShowUntrackedFilesAndLeaveTheIndexAlone) {
  fs::path wt = workdir();
  write_file(wt / "stable.txt", "unchanged\n");
  git(wt, {"add", "stable.txt"});
  git(wt, {"commit", "-q", "-m", "stable"});
  write_file(wt / "README.md", "edited\n");
  write_file(wt / "new.txt", "brand new\n");
  write_file(wt / "empty.txt", "");
  // Same content, new time stamp: a plain `git status` would refresh (rewrite) the index.
  fs::last_write_time(wt / "stable.txt",
                      fs::last_write_time(wt / "stable.txt") + std::chrono::hours(1));
  // Git is asked for the path because in a linked worktree `.git` is a file, and the index lies in
  // a folder inside the main repository's `.git`.
  fs::path index = trimmed(git(wt, {"rev-parse", "--path-format=absolute", "--git-path", "index"}));
  std::string index_before = read_file(index);
  // Kept beside the bytes, since a rewrite with the same content would change the time alone.
  auto index_time = fs::last_write_time(index);

  auto [ok, text] = call_for("get_worktree_status", id_);
  ASSERT_TRUE(ok) << text;
  // The three changed files are README.md, new.txt and empty.txt. stable.txt is committed and
  // differs in its time stamp alone, so it does not count. Comparing the whole text also fixes the
  // order of the keys.
  EXPECT_EQ(text, R"({"session_id":")" + id_ + R"(","branch":"tolva/session-)" + id_ +
                      R"(","path":")" + wt.string() + R"(","changed_files":3})");

  auto diff = call_for("worktree_diff", id_);
  ASSERT_TRUE(diff.first) << diff.second;
  std::string patch = nlohmann::json::parse(diff.second).get<std::string>();
  EXPECT_NE(patch.find("diff --git a/new.txt b/new.txt\nnew file mode 100644"), std::string::npos)
      << patch;
  // An empty file has no lines to show, so its header is the sole sign of it in the patch. A plain
  // `git diff` leaves untracked files out altogether.
  EXPECT_NE(patch.find("diff --git a/empty.txt b/empty.txt\nnew file mode 100644"),
            std::string::npos)
      << patch;
  EXPECT_NE(patch.find("+brand new\n"), std::string::npos);
  EXPECT_NE(patch.find("+edited\n"), std::string::npos);
  EXPECT_NE(patch.find("+unchanged\n"), std::string::npos) << "committed on the session branch";

  EXPECT_EQ(read_file(index), index_before);
  EXPECT_EQ(fs::last_write_time(index), index_time);
  // Nothing with this text in its name may stay beside the index once the commands have answered.
  for (const auto& entry : fs::directory_iterator(index.parent_path())) {
    EXPECT_EQ(entry.path().filename().string().find("tolva-scratch"), std::string::npos)
        << entry.path();
  }
  // The fixture is one where git would have rewritten the index.
  EXPECT_EQ(git(wt, {"status", "--porcelain"}), " M README.md\n?? empty.txt\n?? new.txt\n");
  // Has to come last: the plain status above rewrites the index, after which no comparison with
  // index_before could hold.
  EXPECT_NE(read_file(index), index_before);
}

// The patch must start from the commit the session branched off, not from either branch's tip:
// measured from the session's own HEAD it would lose a.txt, which is committed, and measured from
// the tip of `main` it would pick up base.txt.
TEST_F(WorktreeCommandsTest, DiffIsAgainstWhereTheSessionLeftTheBase) {
  fs::path wt = workdir();
  write_file(wt / "a.txt", "committed in the session\n");
  git(wt, {"add", "a.txt"});
  git(wt, {"commit", "-q", "-m", "session commit"});
  // The base moving on does not show up as a change of the session's.
  write_file(repo_ / "base.txt", "base work\n");
  git(repo_, {"add", "base.txt"});
  git(repo_, {"commit", "-q", "-m", "base moves"});
  // A file named like the revision does not confuse git.
  write_file(wt / "HEAD", "x\n");

  auto diff = call_for("worktree_diff", id_);
  ASSERT_TRUE(diff.first) << diff.second;
  std::string patch = nlohmann::json::parse(diff.second).get<std::string>();
  EXPECT_NE(patch.find("+committed in the session"), std::string::npos) << patch;
  // When a file has the same name as a revision, git rejects the bare word as ambiguous unless
  // `--` separates revisions from paths. The file itself has to appear like any other new file.
  EXPECT_NE(patch.find("b/HEAD"), std::string::npos) << patch;
  // The worktree never had base.txt, so a diff against the present `main` would list it as
  // deleted.
  EXPECT_EQ(patch.find("base.txt"), std::string::npos) << patch;
}

// The index gives paths, counts and keys, and the texts are then fetched by position. `from` is
// included and `to` is not: with README.md, a.txt, b.txt and c.txt at 0 to 3, the range 2 to 3 is
// b.txt alone.
TEST_F(WorktreeCommandsTest, TheDiffComesAsAnIndexAndThenTheFilesAskedFor) {
  fs::path wt = workdir();
  write_file(wt / "README.md", "edited\n");
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) write_file(wt / name, "new\nfile\n");
  auto diff_text = [&] {
    auto [ok, text] = call_for("worktree_diff", id_);
    EXPECT_TRUE(ok) << text;
    return nlohmann::json::parse(text).get<std::string>();
  };
  const std::string whole = diff_text();
  auto files = [&](const std::string& key, int from, int to) {
    auto [ok, text] = call("worktree_diff_files",
                           {{"sessionId", id_}, {"diffKey", key}, {"from", from}, {"to", to}});
    EXPECT_TRUE(ok) << text;
    return nlohmann::json::parse(text);
  };

  auto [ok, text] = call_for("worktree_diff_index", id_);
  ASSERT_TRUE(ok) << text;
  nlohmann::json index = nlohmann::json::parse(text);
  EXPECT_EQ(index["diff_key"], tolva_core::worktree::diff_key(whole));
  std::vector<std::string> paths;
  for (const auto& f : index["files"]) paths.push_back(f["path"].get<std::string>());
  // Git sorts paths by byte value, so the capital R puts README.md ahead of the lower-case names.
  // The positions used below rest on this order.
  EXPECT_EQ(paths, (std::vector<std::string>{"README.md", "a.txt", "b.txt", "c.txt"}));
  // Cuts the part for a.txt out of the whole patch, from its own header up to the header of b.txt.
  const std::string a_text =
      whole.substr(whole.find("diff --git a/a.txt"),
                   whole.find("diff --git a/b.txt") - whole.find("diff --git a/a.txt"));
  // a.txt holds "new\nfile\n", hence two lines added and none removed. Its key is computed from
  // its own part of the patch, not from the whole, so it can stay the same when another file
  // changes.
  EXPECT_EQ(index["files"][1],
            nlohmann::json::parse(R"({"path":"a.txt","added":2,"removed":0,)"
                                  R"("rows":3,"shown":[{"start":1,"count":2}],)"
                                  R"("key":")" +
                                  tolva_core::worktree::diff_key(a_text) + "\"}"));
  const std::string key = index["diff_key"];
  // Asking for all four files must give back the patch byte for byte, so parts are joined with
  // nothing added or lost between them.
  EXPECT_EQ(files(key, 0, 4), whole);
  EXPECT_EQ(files(key, 2, 3),
            whole.substr(whole.find("diff --git a/b.txt"),
                         whole.find("diff --git a/c.txt") - whole.find("diff --git a/b.txt")));

  // The worktree moved on: parts still come from the diff the index was taken from, until the
  // diff is taken afresh (here by asking with the new diff's key); then the old key gets none.
  write_file(wt / "b.txt", "changed\n");
  // b.txt has changed on disk, yet the old key still gets the old part. This keeps positions valid
  // while the page is fetching, as a fresh diff might have its files at other places.
  EXPECT_EQ(files(key, 1, 2), a_text);
  const std::string now = diff_text();
  // The end of the range, 9, lies past the four files and is cut to what there is instead of being
  // refused.
  EXPECT_EQ(files(tolva_core::worktree::diff_key(now), 0, 9), now);
  // A key that is out of date is not an error: the lambda expects success, and the value is JSON
  // null. A negative position, tried next, is an error.
  EXPECT_EQ(files(key, 1, 2), nullptr);
  EXPECT_EQ(
      call("worktree_diff_files", {{"sessionId", id_}, {"diffKey", key}, {"from", -1}, {"to", 1}})
          .first,
      false);
}

// Discard has to tell the session's branch from others by more than what is checked out, since the
// worktree stands on `agent-branch` when it goes.
TEST_F(WorktreeCommandsTest, DiscardDeletesOnlyTheSessionsOwnBranch) {
  fs::path wt = workdir();
  const std::string branch = "tolva/session-" + id_;
  git(repo_, {"branch", "keep-me"});
  // The agent switched the worktree to a branch of its own making.
  git(wt, {"checkout", "-q", "-b", "agent-branch"});
  // Git refuses to remove a worktree with untracked files unless forced. Discard is expected to go
  // through and take this file along.
  write_file(wt / "lost.txt", "uncommitted\n");

  EXPECT_EQ(call_for("discard_worktree", id_), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_FALSE(fs::exists(wt));
  std::string branches = git(repo_, {"branch", "--format=%(refname:short)"});
  // The newline belongs to the search: names are printed one to a line, and without it a longer
  // name that starts with this one would match as well.
  EXPECT_EQ(branches.find(branch + "\n"), std::string::npos) << branches;
  EXPECT_NE(branches.find("agent-branch\n"), std::string::npos) << branches;
  EXPECT_NE(branches.find("keep-me\n"), std::string::npos) << branches;
  EXPECT_NE(branches.find("main\n"), std::string::npos) << branches;
  // Deleting the folder is not enough. Git's own record of the worktree must be gone too, or the
  // repository would go on listing a worktree that does not exist.
  EXPECT_EQ(
      trimmed(git(repo_, {"worktree", "list", "--porcelain"})).find("worktree " + wt.string()),
      std::string::npos);

  // Again: nothing left to remove, still a success.
  EXPECT_EQ(call_for("discard_worktree", id_), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_EQ(call_for("discard_worktree", "a/b"),
            (std::pair<bool, std::string>{false, "Session not found: a/b"}));
}

TEST_F(WorktreeCommandsTest, DiscardEndsTheSessionsConvergeRoundsAndQuestions) {
  fs::path wt = workdir();
  tolva_core::session::SessionManager store;
  // The calls build up a full converge state: switched on, one round recorded with one open
  // question, then ended as stalled. Rows, exit and queue are thus all filled, so finding them
  // empty afterwards shows that discard cleared each one.
  tolva_core::converge::set_converge_enabled(store, id_, true);
  tolva_core::converge::start_ledger(store, id_);
  tolva_core::converge::QueueItem question{.fingerprint = "fp1", .question = "Keep it?"};
  tolva_core::converge::record_round(
      store, id_, tolva_core::converge::LedgerRow{.round = 1, .needs_decision = 1}, {question});
  tolva_core::converge::finish_ledger(store, id_, tolva_core::converge::Stalled{});

  EXPECT_EQ(call_for("discard_worktree", id_), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_FALSE(fs::exists(wt));
  auto state = tolva_core::converge::get_converge(store, id_);
  ASSERT_TRUE(state);
  // The switch is the user's setting and outlives the discard, while the rounds and questions
  // belonged to the work that is gone.
  EXPECT_TRUE(state->enabled);
  EXPECT_TRUE(state->ledger.rows.empty());
  EXPECT_FALSE(state->ledger.exit);
  EXPECT_TRUE(state->queue.items.empty());

  // A session that never converged gains no converge state from a discard.
  std::string plain = store.create_session(std::string("plain")).id;
  store.set_project_root(plain, repo_);
  EXPECT_EQ(call_for("discard_worktree", plain), (std::pair<bool, std::string>{true, "null"}));
  // The second session had no worktree either, so discard succeeds without having anything to
  // remove and without writing an empty state.
  EXPECT_FALSE(tolva_core::converge::get_converge(store, plain));
}

// Discard removes only the worktree git registered for the session: whatever else stands at
// its folder is refused with everything left as it was, the user's own worktree above all.
TEST_F(WorktreeCommandsTest, DiscardRefusesWhatIsNotTheSessionsWorktree) {
  const fs::path users = home() / "users-wt";
  // This worktree is what a wrong removal would reach, whether through a link or through a `.git`
  // file that points at it.
  git(repo_, {"worktree", "add", "-q", "-b", "users", users.string()});
  write_file(users / "unsaved.txt", "the user's work\n");
  // Asks where the session's worktree would be, so that each case can put something else there
  // before the command looks.
  const fs::path folder = tolva_core::worktree::WorktreeManager(repo_).owned_path(id_);
  const std::string refusal =
      folder.string() + " is not the worktree git registered for this session; left alone";
  struct Case {
    const char* what;
    std::function<void()> put;  // puts something at the session's folder
  };
  const std::vector<Case> cases = {
      {"a link to the user's worktree", [&] { fs::create_directory_symlink(users, folder); }},
      {"a folder of files", [&] { write_file(folder / "notes.txt", "mine\n"); }},
      {"a clone of its own", [&] { base::testing::make_git_repo(folder); }},
      {"a worktree whose .git was pointed at the user's",
       [&] {
         // Starts from a true worktree of the session and swaps its `.git` for the user's. Removal
         // that believed that file would act on the user's worktree, although the path is the
         // session's own.
         workdir();
         write_file(folder / ".git", read_file(users / ".git"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The folder that holds the worktrees may not exist yet, and creating a symbolic link does not
    // make its parents.
    fs::create_directories(folder.parent_path());
    c.put();
    // Taken after the case is set up, because the last case itself registers a worktree and makes
    // a branch. Both must still be listed after the refusal.
    const std::string listed = git(repo_, {"worktree", "list", "--porcelain"});
    const std::string branches = git(repo_, {"branch", "--format=%(refname:short)"});
    EXPECT_EQ(call_for("discard_worktree", id_), (std::pair<bool, std::string>{false, refusal}));
    // symlink_status looks at the entry itself, so in the first case it is the link that must
    // still stand, not merely its target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(folder)));
    EXPECT_EQ(read_file(users / "unsaved.txt"), "the user's work\n");
    EXPECT_EQ(git(repo_, {"worktree", "list", "--porcelain"}), listed);
    EXPECT_EQ(git(repo_, {"branch", "--format=%(refname:short)"}), branches);
    // Clear the way for the next case (a worktree git knows of goes through git).
    fs::remove_all(folder);
    git(repo_, {"worktree", "prune"});
  }
  EXPECT_EQ(git(users, {"status", "--porcelain"}), "?? unsaved.txt\n");
}

// The session's agent must not go on in a folder that is gone: discard ends its terminal.
TEST_F(WorktreeCommandsTest, DiscardEndsTheSessionsTerminal) {
  auto bin = tolva_desktop::testing::PrivateTmux::find();
  if (!bin) GTEST_SKIP() << "tmux is not installed";
  tolva_desktop::testing::PrivateTmux tmux(*bin, home());
  // Replaces the registry in the shared state before the command runs, so discard looks for
  // terminals through the same tmux program the test uses.
  state_.terminals = std::make_shared<pty::PtyRegistry>(pty::Tmux(*bin));
  const fs::path wt = workdir();
  // The name a session's terminal goes by, which is how discard can find one that the test started
  // directly.
  const std::string name = "tolva-" + id_;
  ASSERT_TRUE(
      tmux.run({"new-session", "-d", "-s", name, "-c", wt.string(), "sleep 600"}).status.success());

  EXPECT_EQ(call_for("discard_worktree", id_), (std::pair<bool, std::string>{true, "null"}));
  // The leading "=" asks tmux for an exact match. Without it tmux also accepts a name that merely
  // begins with the text.
  EXPECT_FALSE(tmux.run({"has-session", "-t", "=" + name}).status.success());
  EXPECT_FALSE(fs::exists(wt));
  // `tmux` is a local that ends with the test body, while state_ belongs to the fixture and lives
  // longer. Shutting the registry down here does it while that tmux still exists.
  state_.terminals->shutdown();
}

// Adoption makes the session work in a folder the user made. What the session owns is just the tie
// to it: renaming the branch is refused, and discard cuts the tie but leaves folder, file and
// branch.
TEST_F(WorktreeCommandsTest, AdoptedWorktreeIsForgottenNotDeleted) {
  fs::path mine = home() / "mine";
  git(repo_, {"worktree", "add", "-q", "-b", "mine", mine.string()});
  write_file(mine / "keep.txt", "mine\n");

  EXPECT_EQ(call("adopt_worktree", {{"sessionId", id_}, {"path", mine.string()}}),
            (std::pair<bool, std::string>{true, "\"" + fs::canonical(mine).string() + "\""}));
  EXPECT_EQ(workdir(), fs::canonical(mine));
  EXPECT_EQ(call("rename_session_branch", {{"sessionId", id_}, {"name", "x"}}).second,
            "this session adopted an existing worktree; its branch is yours to name");

  EXPECT_EQ(call_for("discard_worktree", id_), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_EQ(read_file(mine / "keep.txt"), "mine\n");
  EXPECT_EQ(trimmed(git(mine, {"rev-parse", "--abbrev-ref", "HEAD"})), "mine");
  // Asking again makes a worktree of the session's own, which shows that discard really forgot the
  // adoption and did not simply skip the folder.
  EXPECT_NE(workdir(), fs::canonical(mine));
}

// The refusals differ in how they name the path: one that does not exist is quoted as it was
// given, since it cannot be resolved, while the plain folder is named by its resolved path. The
// link shows that the path is resolved before it is compared with the repository.
TEST_F(WorktreeCommandsTest, AdoptionRefusals) {
  fs::create_directory_symlink(repo_, home() / "link");
  fs::create_directories(home() / "plain");
  auto adopt = [&](const fs::path& path) {
    return call("adopt_worktree", {{"sessionId", id_}, {"path", path.string()}});
  };
  EXPECT_EQ(adopt(home() / "nope").second, "No such worktree: " + (home() / "nope").string() +
                                               ": No such file or directory (os error 2)");
  EXPECT_EQ(adopt(home() / "link").second,
            "That is the repository itself, not a worktree. An agent working there would edit "
            "your live checkout.");
  EXPECT_EQ(adopt(home() / "plain").second,
            fs::canonical(home() / "plain").string() + " is not a git worktree");
}

// A checkout of another repository is no worktree of the session's: a merge would commit that
// repository's edits and report git's "Already up to date." as a merge.
TEST_F(WorktreeCommandsTest, AWorktreeOfAnotherRepositoryIsNotAdopted) {
  fs::path foreign = fs::canonical(make_git_repo(home() / "src" / "other"));
  fs::path foreign_wt = home() / "other-wt";
  git(foreign, {"worktree", "add", "-q", "-b", "theirs", foreign_wt.string()});
  write_file(foreign_wt / "README.md", "their unsaved edit\n");
  // Tries the other repository's main checkout as well as a worktree added to it: both are real
  // git checkouts, so being one is not enough.
  for (const fs::path& path : {foreign, foreign_wt}) {
    auto [ok, text] = call("adopt_worktree", {{"sessionId", id_}, {"path", path.string()}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, fs::canonical(path).string() + " is not a worktree of " + repo_.string());
  }
  // The marker is what ties a session to an adopted folder. One left behind by a refusal would
  // send later commands into the other repository.
  EXPECT_FALSE(fs::exists(tolva_core::worktree::WorktreeManager(repo_).adoption_marker(id_)));
  EXPECT_EQ(call_for("merge_worktree", id_).second, "No worktree for this session");
  EXPECT_EQ(git(foreign_wt, {"status", "--porcelain"}), " M README.md\n");

  // A worktree of the session's own repository, reached through a link, still is adopted.
  fs::path own = home() / "own-wt";
  git(repo_, {"worktree", "add", "-q", "-b", "own", own.string()});
  fs::create_directory_symlink(own, home() / "own-link");
  EXPECT_EQ(call("adopt_worktree", {{"sessionId", id_}, {"path", (home() / "own-link").string()}}),
            (std::pair<bool, std::string>{true, "\"" + fs::canonical(own).string() + "\""}));
}

// A worktree that another session works in is that session's, whether this application made it
// or the other session adopted it: a merge from here would commit the other session's work.
TEST_F(WorktreeCommandsTest, AnotherSessionsWorktreeIsNotAdopted) {
  tolva_core::session::SessionManager store;
  const std::string other = store.create_session(std::string("other")).id;
  const std::string third = store.create_session(std::string("third")).id;
  for (const std::string& id : {other, third}) store.set_project_root(id, repo_);
  const fs::path others =
      nlohmann::json::parse(call_for("ensure_session_workdir", other).second).get<std::string>();
  write_file(others / "theirs.txt", "other session's work\n");
  const fs::path users = home() / "users-wt";
  git(repo_, {"worktree", "add", "-q", "-b", "users", users.string()});
  // The third session adopts the user's worktree first, so the loop covers both ways a folder can
  // belong to a session: made for it, or adopted by it.
  ASSERT_TRUE(call("adopt_worktree", {{"sessionId", third}, {"path", users.string()}}).first);
  fs::create_directory_symlink(others, home() / "others-link");

  // `owner` is the id that the message has to name, so the test also shows that the right session
  // is found, not just that there is one.
  struct Case {
    fs::path path;
    std::string owner;
  };
  for (const Case& c :
       {Case{others, other}, Case{home() / "others-link", other}, Case{users, third}}) {
    SCOPED_TRACE(c.path.string());
    auto [ok, text] = call("adopt_worktree", {{"sessionId", id_}, {"path", c.path.string()}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, fs::canonical(c.path).string() + " is the worktree of another session (" +
                        c.owner + "); a merge from here would commit that session's work");
  }
  EXPECT_FALSE(fs::exists(tolva_core::worktree::WorktreeManager(repo_).adoption_marker(id_)));
  EXPECT_EQ(read_file(others / "theirs.txt"), "other session's work\n");
  EXPECT_EQ(trimmed(git(others, {"rev-parse", "--abbrev-ref", "HEAD"})), "tolva/session-" + other);

  // Once the other session lets go of it, the worktree may be adopted.
  ASSERT_TRUE(call_for("discard_worktree", third).first);
  EXPECT_TRUE(call("adopt_worktree", {{"sessionId", id_}, {"path", users.string()}}).first);
}

// The system would cut each of these texts at its NUL and act on what comes before it.
TEST_F(WorktreeCommandsTest, TextsHoldingANulAreRefusedBeforeAnythingChanges) {
  fs::path wt = workdir();
  const std::string branch_before = trimmed(git(wt, {"rev-parse", "--abbrev-ref", "HEAD"}));
  using namespace std::string_literals;
  // The `s` suffix builds a std::string of the full length. As a plain C string the name would
  // already end at "feat" in the test, and the command would never see the NUL.
  auto [renamed, rename_text] =
      call("rename_session_branch", {{"sessionId", id_}, {"name", "feat\0evil"s}});
  EXPECT_FALSE(renamed);
  EXPECT_EQ(rename_text, R"(a branch name cannot contain a NUL character: "feat\0evil")");
  EXPECT_EQ(trimmed(git(wt, {"rev-parse", "--abbrev-ref", "HEAD"})), branch_before);
  // "feat" is what a cut name would have produced, so its absence shows that the text was refused
  // and not shortened.
  EXPECT_EQ(git(repo_, {"branch", "--list", "feat"}), "");

  // The part before the NUL is an existing worktree, so a cut path would look perfectly valid. The
  // whole text has to be checked before it reaches the file system.
  const std::string cut_path = wt.string() + "\0/../x"s;
  auto [adopted, adopt_text] = call("adopt_worktree", {{"sessionId", id_}, {"path", cut_path}});
  EXPECT_FALSE(adopted);
  EXPECT_EQ(adopt_text,
            "a worktree path cannot contain a NUL character: " + base::debug_quote(cut_path));
  EXPECT_FALSE(fs::exists(tolva_core::worktree::WorktreeManager(repo_).adoption_marker(id_)));

  // Session ids with a NUL name no session, whatever the command.
  const std::string cut_id = id_ + "\0x"s;
  for (const char* name : {"discard_worktree", "merge_worktree"}) {
    auto [ok, text] = call_for(name, cut_id);
    EXPECT_FALSE(ok) << name;
    EXPECT_TRUE(text.starts_with("Session not found: ")) << name << ": " << text;
  }
  // Looking up the status of an unknown session is no error, here as elsewhere, so the answer is
  // null. It must not be the status of the live session whose id stands before the NUL.
  EXPECT_EQ(call_for("get_worktree_status", cut_id), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_TRUE(fs::exists(wt / ".git"));
}

// The branch the page renamed the session's branch to goes with the worktree; a branch of the
// user's that the worktree had checked out and the page renamed stays.
TEST_F(WorktreeCommandsTest, DiscardDeletesTheSessionsBranchUnderItsNewName) {
  fs::path wt = workdir();
  auto rename = [&](const std::string& name) {
    return call("rename_session_branch", {{"sessionId", id_}, {"name", name}});
  };
  // Two renames in a row, so the branch to delete must be the latest name and not the first one
  // the session's branch was given.
  ASSERT_TRUE(rename("feat/login").first);
  ASSERT_TRUE(rename("feat/login-2").first);
  git(repo_, {"branch", "feat/login"});  // the user's own, with the old name
  EXPECT_EQ(call_for("discard_worktree", id_), (std::pair<bool, std::string>{true, "null"}));
  std::string branches = git(repo_, {"branch", "--format=%(refname:short)"});
  EXPECT_EQ(branches.find("feat/login-2\n"), std::string::npos) << branches;
  EXPECT_EQ(branches.find("tolva/session-"), std::string::npos) << branches;
  // The newline tells this branch from `feat/login-2`, which begins with the same text and has to
  // be gone.
  EXPECT_NE(branches.find("feat/login\n"), std::string::npos) << branches;

  // Renaming a user's branch that the worktree has checked out does not make it ours.
  wt = workdir();
  // The session's worktree now stands on a branch made outside Tolva. Renaming it through the page
  // changes its name but not whose it is.
  git(wt, {"checkout", "-q", "-b", "users-work"});
  ASSERT_TRUE(rename("users-work-2").first);
  EXPECT_EQ(call_for("discard_worktree", id_), (std::pair<bool, std::string>{true, "null"}));
  branches = git(repo_, {"branch", "--format=%(refname:short)"});
  EXPECT_NE(branches.find("users-work-2\n"), std::string::npos) << branches;
}

// What the worktree's agent can write is no record of Tolva's: a branch named in the worktree's
// git folder is never deleted, a link planted there is never written through, and the session's
// branch stays while another worktree has it checked out.
TEST_F(WorktreeCommandsTest, DiscardTrustsNothingTheAgentCanWrite) {
  // The branch carries a commit that `main` lacks, so deleting it would lose the user's work. Its
  // commit id is kept for comparison at the end.
  git(repo_, {"checkout", "-q", "-b", "user-feature"});
  write_file(repo_ / "users.txt", "unmerged work\n");
  git(repo_, {"add", "users.txt"});
  git(repo_, {"commit", "-q", "-m", "the user's work"});
  const std::string users_work = head(repo_);
  git(repo_, {"checkout", "-q", "main"});

  fs::path wt = workdir();
  // A file in the worktree's own git folder, which an agent working there can write. The test puts
  // first a link and then a false name in its place.
  const fs::path record =
      fs::path(trimmed(git(wt, {"rev-parse", "--absolute-git-dir"}))) / "tolva-renamed-branch";
  const fs::path target = home() / "dotfiles" / "profile";
  write_file(target, "the user's profile\n");
  auto rename = [&](const std::string& name) {
    return call("rename_session_branch", {{"sessionId", id_}, {"name", name}});
  };
  ASSERT_TRUE(rename("feat/x").first);
  // The order matters: the link is planted between the two renames, so a rename that wrote to this
  // path would overwrite the user's profile. The false branch name goes in last, just before the
  // discard that might believe it. fs::remove takes away the link itself and does not mind a
  // missing file.
  fs::remove(record);
  fs::create_symlink(target, record);
  ASSERT_TRUE(rename("feat/y").first);
  fs::remove(record);
  write_file(record, "user-feature\n");
  EXPECT_EQ(call_for("discard_worktree", id_), (std::pair<bool, std::string>{true, "null"}));

  EXPECT_EQ(head(repo_, "refs/heads/user-feature"), users_work);
  EXPECT_EQ(read_file(target), "the user's profile\n");
  std::string branches = git(repo_, {"branch", "--format=%(refname:short)"});
  // The exact list shows both halves: the user's branch stays, and `feat/y`, the session's branch
  // under its latest name, is gone although the record named another.
  EXPECT_EQ(branches, "main\nuser-feature\n");

  // The session's own branch, checked out in a worktree of the user's, stays.
  wt = workdir();
  // Git does not check out one branch in two worktrees, so the session's worktree has to let go of
  // its branch before the user's can take it.
  git(wt, {"checkout", "-q", "--detach"});
  const fs::path users_tree = home() / "users-tree";
  git(repo_, {"worktree", "add", "-q", users_tree.string(), "tolva/session-" + id_});
  EXPECT_EQ(call_for("discard_worktree", id_), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_EQ(trimmed(git(users_tree, {"symbolic-ref", "--short", "HEAD"})), "tolva/session-" + id_);
  EXPECT_FALSE(fs::exists(wt));
}

TEST_F(WorktreeCommandsTest, RenameSessionBranch) {
  auto rename = [&](const std::string& name) {
    return call("rename_session_branch", {{"sessionId", id_}, {"name", name}});
  };
  // The name is examined before the worktree: there is none yet, and still the complaint is about
  // the empty name. Blanks at both ends are taken off first, so two spaces count as empty.
  EXPECT_EQ(rename("  ").second, "a branch name cannot be empty");
  EXPECT_EQ(rename("feat").second, "no worktree for this session yet");
  fs::path wt = workdir();
  // Git forbids two dots in a row in a branch name, since `a..b` denotes a range of commits.
  EXPECT_EQ(rename("bad..name").second, "`bad..name` is not a valid branch name");
  EXPECT_EQ(rename("  feat/login "), (std::pair<bool, std::string>{true, "\"feat/login\""}));
  EXPECT_EQ(trimmed(git(wt, {"rev-parse", "--abbrev-ref", "HEAD"})), "feat/login");
  // Renaming to the name the branch already has succeeds and changes nothing, so asking twice does
  // no harm.
  EXPECT_EQ(rename("feat/login"), (std::pair<bool, std::string>{true, "\"feat/login\""}));
  git(repo_, {"branch", "taken"});
  EXPECT_TRUE(rename("taken").second.starts_with("could not rename: ")) << rename("taken").second;

  // The status must report the branch that is checked out now, not the one that the session's id
  // would suggest.
  auto status = nlohmann::json::parse(call_for("get_worktree_status", id_).second);
  EXPECT_EQ(status["branch"], "feat/login");
}

TEST_F(WorktreeCommandsTest, ListAndIsGitRepoLookAtTheCurrentProject) {
  // The current folder belongs to the whole process. The answers are collected first, the folder
  // is put back, and the checks come after that, so a failed ASSERT cannot leave later tests in
  // the wrong place.
  fs::path old_cwd = fs::current_path();
  fs::current_path(repo_);
  fs::path wt = workdir();
  git(repo_, {"worktree", "add", "-q", "--detach", (home() / "loose").string()});
  auto [ok, text] = call("list_worktrees");
  auto is_repo = call("is_git_repo");
  fs::path plain = home() / "plain";
  fs::create_directories(plain / ".tolva");
  fs::current_path(plain);
  auto not_repo = call("is_git_repo");
  // A session the store does not know is looked for in the current project, and gets no
  // worktree there.
  fs::current_path(repo_);
  auto unknown_before = call_for("get_worktree_status", "unknown-1");
  auto unknown_dir = call_for("ensure_session_workdir", "unknown-1");
  fs::current_path(old_cwd);
  EXPECT_EQ(unknown_before, (std::pair<bool, std::string>{true, "null"}));
  EXPECT_EQ(unknown_dir, (std::pair<bool, std::string>{false, "Session not found: unknown-1"}));

  ASSERT_TRUE(ok) << text;
  // The main checkout comes first, and a worktree on no branch has an empty name with `detached`
  // true. The paths are the resolved ones.
  EXPECT_EQ(text, R"([{"path":")" + repo_.string() +
                      R"(","branch":"main","is_main":true,)"
                      R"("detached":false},{"path":")" +
                      wt.string() + R"(","branch":"tolva/session-)" + id_ +
                      R"(","is_main":false,"detached":false},{"path":")" +
                      fs::canonical(home() / "loose").string() +
                      R"(","branch":"","is_main":false,"detached":true}])");
  EXPECT_EQ(is_repo, (std::pair<bool, std::string>{true, "true"}));
  EXPECT_EQ(not_repo, (std::pair<bool, std::string>{true, "false"}));
}

// A folder with no git at all is a valid project: the agent works in it directly and nothing is
// created under the home folder. The next test covers the other situation, in which there is a
// repository but no worktree can be made.
TEST_F(WorktreeCommandsTest, NoGitRepositoryWorksInTheProjectFolder) {
  fs::path plain = home() / "plain";
  fs::create_directories(plain);
  tolva_core::session::SessionManager().set_project_root(id_, plain);
  EXPECT_EQ(call_for("ensure_session_workdir", id_),
            (std::pair<bool, std::string>{true, "\"" + plain.string() + "\""}));
  EXPECT_FALSE(fs::exists(home() / ".tolva" / "worktrees"));
}

// Answering the repository when no worktree can be had would open the agent in the user's live
// checkout: each of these fails with the reason and leaves the repository as it was.
TEST_F(WorktreeCommandsTest, NoWorktreeIsAnErrorNeverTheMainCheckout) {
  const std::string lead =
      "No worktree for this session (its terminal does not open in the repository instead): ";
  fs::path broken = home() / "broken";
  fs::create_directories(broken);
  // The `.git` file points to a folder that does not exist. The project looks like a repository,
  // but git refuses to work in it, so this must not be taken for a project without git.
  write_file(broken / ".git", "gitdir: " + (home() / "gone").string() + "\n");
  // The cases run in the order listed and build on each other: the second removes the branch the
  // first one made, and the third moves the session to another project for good.
  struct Case {
    const char* what;
    std::function<std::string()> prepare;  // the session id to ask for
    std::string error;                     // a part of the error text
  };
  const std::vector<Case> cases = {
      {"a branch named tolva holds the session branch's place",
       [&] {
         // A branch `tolva` and a branch `tolva/session-...` cannot both exist, as the first name
         // would have to be a ref and a folder of refs at once.
         git(repo_, {"branch", "tolva"});
         return id_;
       },
       "fatal: cannot lock ref 'refs/heads/tolva/session-"},
      {"the worktree's folder is taken by a folder of files",
       [&] {
         git(repo_, {"branch", "-D", "tolva"});
         fs::path taken = tolva_core::worktree::WorktreeManager(repo_).owned_path(id_);
         write_file(taken / "mine.txt", "kept\n");
         return id_;
       },
       "' already exists"},
      {"git refuses the repository",
       [&] {
         tolva_core::session::SessionManager().set_project_root(id_, broken);
         return id_;
       },
       "git cannot work in " + broken.string() + ": fatal: not a git repository"},
      {"the empty id", [] { return std::string(); }, "Session not found: "},
      {"a dot", [] { return std::string("."); }, "Session not found: ."},
      {"two dots", [] { return std::string(".."); }, "Session not found: .."},
      {"a slash", [] { return std::string("a/b"); }, "Session not found: a/b"},
  };
  fs::path old_cwd = fs::current_path();
  fs::current_path(repo_);  // where an id the store does not know would work
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = c.prepare();
    const std::string status_before = git(repo_, {"status", "--porcelain"});
    auto [ok, text] = call_for("ensure_session_workdir", id);
    EXPECT_FALSE(ok) << text;
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
    // An unknown id gets exactly the short message. When the session is known but its worktree
    // cannot be had, the lead sentence comes first and the cause follows it.
    if (c.error.starts_with("Session not found: ")) {
      EXPECT_EQ(text, c.error);
    } else {
      EXPECT_TRUE(text.starts_with(lead)) << text;
    }
    EXPECT_EQ(git(repo_, {"worktree", "list", "--porcelain"}).find("tolva/session-"),
              std::string::npos);
    EXPECT_EQ(git(repo_, {"status", "--porcelain"}), status_before);
  }
  fs::current_path(old_cwd);
  fs::path taken = tolva_core::worktree::WorktreeManager(repo_).owned_path(id_);
  // The folder that stood in the way keeps its file, and no `.git` was put into it by the failed
  // attempt.
  EXPECT_EQ(read_file(taken / "mine.txt"), "kept\n");
  EXPECT_FALSE(fs::exists(taken / ".git"));
}

// An orphan is a worktree whose session is no longer in the store. The test sets a clean one and
// one with work beside a live one, then adds things that are not the session store's at all.
TEST_F(WorktreeCommandsTest, CleanOrphanWorktrees) {
  EXPECT_EQ(
      call("clean_orphan_worktrees"),
      (std::pair<bool, std::string>{true, R"({"removed":0,"kept_with_changes":0,"failed":0})"}));
  fs::path live = workdir();
  tolva_core::session::SessionManager store;
  std::string clean_id = store.create_session(std::string("a")).id;
  std::string dirty_id = store.create_session(std::string("b")).id;
  store.set_project_root(clean_id, repo_);
  store.set_project_root(dirty_id, repo_);
  fs::path clean =
      nlohmann::json::parse(call_for("ensure_session_workdir", clean_id).second).get<std::string>();
  fs::path dirty =
      nlohmann::json::parse(call_for("ensure_session_workdir", dirty_id).second).get<std::string>();
  write_file(dirty / "only-untracked.txt", "x\n");
  // Sessions are deleted after their worktrees are made, since no worktree is given to an id the
  // store does not know. Deleting a session leaves its folder for the clean-up to find.
  store.delete_session(clean_id);
  store.delete_session(dirty_id);
  // A folder someone put there by hand, and an adoption marker of the live session.
  fs::create_directories(live.parent_path() / "by-hand");
  write_file(live.parent_path() / (id_ + ".adopted"), "/nowhere");
  // A link to a clean worktree of the user's elsewhere: neither the link nor its target goes.
  fs::path theirs = home() / "theirs";
  git(repo_, {"worktree", "add", "-q", "-b", "theirs", theirs.string()});
  fs::create_directory_symlink(theirs, live.parent_path() / "link");

  // The clean orphan is removed and the one with an untracked file is kept. The three things added
  // by hand, a folder, a marker and a link, match the three counted as failed.
  EXPECT_EQ(
      call("clean_orphan_worktrees"),
      (std::pair<bool, std::string>{true, R"({"removed":1,"kept_with_changes":1,"failed":3})"}));
  EXPECT_TRUE(fs::exists(theirs / "README.md"));
  // is_symlink looks at the link itself, while the check before it looks at the folder the link
  // leads to: both have to be there.
  EXPECT_TRUE(fs::is_symlink(live.parent_path() / "link"));
  EXPECT_FALSE(fs::exists(clean));
  EXPECT_TRUE(fs::exists(dirty / "only-untracked.txt"));
  EXPECT_TRUE(fs::exists(live / ".git"));
  EXPECT_TRUE(fs::exists(live.parent_path() / "by-hand"));
  // The orphan's branch stays in the repository.
  EXPECT_NO_THROW(git(repo_, {"rev-parse", "--verify", "tolva/session-" + clean_id}));
}

// Only a stored session, named by its whole id, gets a worktree: option-like texts, texts that
// map to another session's folder and prefixes of real ids get neither a folder nor a branch.
TEST_F(WorktreeCommandsTest, EnsureRefusesIdsThatNameNoStoredSession) {
  fs::path old_cwd = fs::current_path();
  fs::current_path(repo_);
  // The fourth is a prefix-free piece of another text, the sixth is the beginning of the real id,
  // and the last has the form of a real id but is not stored. Each must fail with its own text in
  // the message.
  for (const std::string& id : {std::string("-D"), std::string("--help"), std::string("="),
                                std::string("D"), std::string("session"), id_.substr(0, 8),
                                std::string("3f2b8c1e-9d4a-4e6b-8f0c-1a2b3c4d5e6f")}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(call_for("ensure_session_workdir", id),
              (std::pair<bool, std::string>{false, "Session not found: " + id}));
  }
  fs::current_path(old_cwd);
  // Checked before workdir() is called below, since that call creates this folder.
  EXPECT_FALSE(fs::exists(home() / ".tolva" / "worktrees"));
  EXPECT_EQ(git(repo_, {"branch", "--list", "tolva/*"}), "");
  EXPECT_EQ(workdir().filename(), id_);
}

// Discarding deletes ignored files that `git status` does not show, so the question put to the
// user names them. Contents of `node_modules` are left out of both the list and the total here.
TEST_F(WorktreeCommandsTest, IgnoredFilesForTheDiscardQuestion) {
  auto answer = [&] { return call_for("worktree_ignored_files", id_); };
  EXPECT_EQ(answer(), (std::pair<bool, std::string>{true, R"({"files":[],"total":0})"}));
  // Committed on `main` before the worktree is made, so the worktree starts out with these rules.
  write_file(repo_ / ".gitignore", "node_modules/\n.env\n*.local\n");
  git(repo_, {"add", ".gitignore"});
  git(repo_, {"commit", "-q", "-m", "ignore"});
  fs::path wt = workdir();
  write_file(wt / "node_modules" / "left-pad" / "index.js", "module.exports = 1;\n");
  write_file(wt / ".env", "KEY=1\n");
  write_file(wt / "notes.local", "mine\n");
  EXPECT_EQ(answer(),
            (std::pair<bool, std::string>{true, R"({"files":[".env","notes.local"],"total":2})"}));
  // Makes 100.local to 159.local. With the two files from before that is 62 in total, of which the
  // answer lists 50: the list is cut, the count is not.
  for (int i = 0; i < 60; ++i) write_file(wt / "cache" / (std::to_string(100 + i) + ".local"), "");
  auto many = nlohmann::json::parse(answer().second);
  EXPECT_EQ(many["total"], 62);
  EXPECT_EQ(many["files"].size(), 50u);
  EXPECT_EQ(many["files"][0], ".env");
  // An adopted worktree stays on discard, its files with it.
  fs::path users = home() / "users-wt";
  git(repo_, {"worktree", "add", "-q", "-b", "users", users.string()});
  write_file(users / ".env", "KEY=2\n");
  tolva_core::session::SessionManager store;
  std::string adopter = store.create_session(std::string("adopts")).id;
  store.set_project_root(adopter, repo_);
  ASSERT_TRUE(call("adopt_worktree", {{"sessionId", adopter}, {"path", users.string()}}).first);
  EXPECT_EQ(call_for("worktree_ignored_files", adopter),
            (std::pair<bool, std::string>{true, R"({"files":[],"total":0})"}));
}

// Every stored session is live, however long the store's index, and an orphan's ignored files
// are work it keeps.
TEST_F(WorktreeCommandsTest, CleanOrphanWorktreesKeepsEverySessionAndIgnoredFiles) {
  write_file(repo_ / ".gitignore", ".env\nnode_modules/\n");
  git(repo_, {"add", ".gitignore"});
  git(repo_, {"commit", "-q", "-m", "ignore"});
  fs::path oldest = workdir();
  tolva_core::session::SessionManager store;
  std::string env_id = store.create_session(std::string("env")).id;
  std::string modules_id = store.create_session(std::string("modules")).id;
  store.set_project_root(env_id, repo_);
  store.set_project_root(modules_id, repo_);
  fs::path env =
      nlohmann::json::parse(call_for("ensure_session_workdir", env_id).second).get<std::string>();
  fs::path modules = nlohmann::json::parse(call_for("ensure_session_workdir", modules_id).second)
                         .get<std::string>();
  // Git's plain status shows nothing for either orphan, as both files are ignored. The `.env` must
  // still count as work to keep, while `node_modules` does not stop its worktree from being
  // removed.
  write_file(env / ".env", "KEY=1\n");
  write_file(modules / "node_modules" / "x" / "index.js", "1;\n");
  store.delete_session(env_id);
  store.delete_session(modules_id);
  // 1,200 newer sessions ahead of the one whose worktree is clean.
  tolva_core::session::SessionIndex index = store.load_index();
  ASSERT_EQ(index.sessions.size(), 1u);
  tolva_core::session::Session newer = index.sessions.front();
  for (int i = 0; i < 1200; ++i) {
    // Pads the number to twelve digits, so 7 becomes 000000000007 and each id has the usual length
    // and is different.
    newer.id = fmt::format("00000000-0000-4000-8000-{:012}", i);
    // Inserting at the front pushes the real session to place 1,201. A clean-up that read just the
    // first part of the index would take its worktree for an orphan, and as it is clean, delete
    // it.
    index.sessions.insert(index.sessions.begin(), newer);
  }
  store.save_index(index);

  // Removed is the orphan with `node_modules`, kept is the one with `.env`. The live worktree adds
  // to none of the three counts.
  EXPECT_EQ(
      call("clean_orphan_worktrees"),
      (std::pair<bool, std::string>{true, R"({"removed":1,"kept_with_changes":1,"failed":0})"}));
  EXPECT_TRUE(fs::exists(oldest / ".git"));
  EXPECT_EQ(read_file(env / ".env"), "KEY=1\n");
  EXPECT_FALSE(fs::exists(modules));
}

}  // namespace
}  // namespace tolva_desktop::commands
