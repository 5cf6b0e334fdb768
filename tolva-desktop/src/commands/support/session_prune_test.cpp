// Pruning sessions through the command table, against real repositories, worktrees and a tmux
// server of the test's own.
#include "tolva-desktop/src/commands/support/session_prune.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/src/time.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/scoped_cwd.hpp"
#include "base/testing/temp_home.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-core/src/worktree/manager.hpp"
#include "tolva-desktop/src/commands/support/worktree_upkeep.hpp"
#include "tolva-desktop/src/commands/testing/command_harness.hpp"
#include "tolva-desktop/src/pty/testing/private_tmux.hpp"

namespace tolva_desktop::commands {
namespace {

namespace fs = std::filesystem;
using base::testing::git;
using base::testing::read_file;
using base::testing::write_file;
using tolva_core::session::SessionManager;
using tolva_core::worktree::WorktreeManager;

// Gives each test a HOME with one repository, a tmux server of its own and a command harness whose
// terminal registry uses that tmux. Sessions and worktrees made by the helpers are stored on disk,
// where the prune command finds them through its own SessionManager.
class PruneTest : public base::testing::HomeTest {
 protected:
  void SetUp() override {
    auto bin = tolva_desktop::testing::PrivateTmux::find();
    if (!bin) GTEST_SKIP() << "tmux is not installed";
    tmux_ = std::make_unique<tolva_desktop::testing::PrivateTmux>(*bin, home());
    harness_.state.terminals = std::make_shared<pty::PtyRegistry>(pty::Tmux(*bin));
    repo_ = fs::canonical(base::testing::make_git_repo(home() / "src" / "app"));
  }
  void TearDown() override {
    // TearDown runs even when SetUp skipped, and then tmux_ is empty and the registry was never
    // replaced.
    if (tmux_) harness_.state.terminals->shutdown();
  }

  // Storing the root makes the prune look for worktrees in repo_ instead of the process's current
  // project.
  std::string session(const std::string& title) {
    SessionManager store;
    std::string id = store.create_session(title).id;
    store.set_project_root(id, repo_);
    return id;
  }
  // Makes the worktree or gives the one already there. The checks after a prune call it again: had
  // the old worktree been deleted, a new one would lack the file they read.
  fs::path worktree(const std::string& id) { return WorktreeManager(repo_).ensure(id); }
  std::string branches() { return git(repo_, {"branch", "--format=%(refname:short)"}); }
  std::string worktrees() { return git(repo_, {"worktree", "list", "--porcelain"}); }

  std::unique_ptr<tolva_desktop::testing::PrivateTmux> tmux_;
  fs::path repo_;
  testing::CommandHarness harness_;
};

// Each case is one session; a session the page made has no messages, so only the worktree, the
// branch, the terminal and a run in flight tell whether removing it would lose anything.
TEST_F(PruneTest, RemovesOnlySessionsWithNothingToLose) {
  // `prepare` runs before the prune, `removed` is the expected outcome, and `after` checks what is
  // left on disk; it does nothing unless a case sets it.
  struct Case {
    const char* what;
    std::function<void(const std::string& id)> prepare;
    bool removed;
    std::function<void(const std::string& id)> after = [](const std::string&) {};
  };
  // Shared by three cases: the adoption case creates this worktree, and the symbolic link and
  // `.git` cases further down use it, so they must stay after it.
  const fs::path users = home() / "users-wt";
  // Committed before any worktree exists, so each one checks it out and the ignore rules
  // themselves never count as a change.
  write_file(repo_ / ".gitignore", "node_modules/\n.env\n*.local\n");
  git(repo_, {"add", ".gitignore"});
  git(repo_, {"commit", "-q", "-m", "ignore"});
  const std::vector<Case> cases = {
      {"no worktree", [](const std::string&) {}, true},
      {"a clean worktree", [&](const std::string& id) { worktree(id); }, true,
       [&](const std::string& id) {
         // Folder, branch and git's own record of the worktree must all be gone.
         EXPECT_FALSE(fs::exists(WorktreeManager(repo_).owned_path(id)));
         EXPECT_EQ(branches().find("tolva/session-" + id), std::string::npos);
         EXPECT_EQ(worktrees().find(id), std::string::npos);
       }},
      {"an adopted clean worktree",
       [&](const std::string& id) {
         git(repo_, {"worktree", "add", "-q", "-b", "users", users.string()});
         adopt_worktree(WorktreeManager(repo_), id, users.string());
       },
       true,
       [&](const std::string&) {
         // Only the session goes: the user's folder and branch outlive it.
         EXPECT_EQ(read_file(users / "README.md"), "# test repository\n");
         EXPECT_NE(branches().find("users\n"), std::string::npos);
       }},
      {"only a new file",
       [&](const std::string& id) { write_file(worktree(id) / "plan.md", "fifty lines\n"); }, false,
       [&](const std::string& id) {
         EXPECT_EQ(read_file(worktree(id) / "plan.md"), "fifty lines\n");
       }},
      {"only ignored files (a key, notes)",
       [&](const std::string& id) {
         fs::path wt = worktree(id);
         write_file(wt / ".env", "KEY=1\n");
         write_file(wt / "notes.local", "mine\n");
       },
       false,
       [&](const std::string& id) { EXPECT_EQ(read_file(worktree(id) / ".env"), "KEY=1\n"); }},
      {"only an ignored folder listed whole",
       [&](const std::string& id) {
         // The inner `.env` matches an ignore rule too, but git reports just `node_modules/`, so
         // unlike in the case before nothing here counts as work.
         write_file(worktree(id) / "node_modules" / "x" / ".env", "installed\n");
       },
       true},
      {"an edited file",
       [&](const std::string& id) { write_file(worktree(id) / "README.md", "edited\n"); }, false},
      {"a commit the base lacks",
       [&](const std::string& id) {
         // Once committed, the file no longer shows in git status; what keeps the session is that
         // HEAD is one commit ahead of its base.
         fs::path wt = worktree(id);
         write_file(wt / "done.txt", "done\n");
         git(wt, {"add", "done.txt"});
         git(wt, {"commit", "-q", "-m", "done"});
       },
       false},
      {"a session branch ahead, its worktree gone",
       [&](const std::string& id) {
         fs::path wt = worktree(id);
         // An empty commit changes no file, and removing the worktree leaves its branch, so the
         // branch is the only thing that can keep this session.
         git(wt, {"commit", "-q", "--allow-empty", "-m", "kept"});
         git(repo_, {"worktree", "remove", wt.string()});
       },
       false,
       [&](const std::string& id) {
         EXPECT_NE(branches().find("tolva/session-" + id), std::string::npos);
       }},
      {"a symbolic link where the worktree would be",
       [&](const std::string& id) {
         fs::path at = WorktreeManager(repo_).owned_path(id);
         // owned_path only names the place, and no worktree call has made its parent folders here.
         fs::create_directories(at.parent_path());
         fs::create_directory_symlink(users, at);
       },
       false},
      {"a worktree whose .git was pointed at the user's",
       [&](const std::string& id) { write_file(worktree(id) / ".git", read_file(users / ".git")); },
       false,
       [&](const std::string& id) {
         EXPECT_TRUE(fs::exists(WorktreeManager(repo_).owned_path(id) / "README.md"));
         EXPECT_EQ(git(users, {"status", "--porcelain"}), "");
       }},
      {"an agent running in its tmux session",
       [&](const std::string& id) {
         // The worktree is clean, so the running tmux session alone must keep it.
         worktree(id);
         ASSERT_EQ(
             tmux_->run({"new-session", "-d", "-s", "tolva-" + id, "sleep 600"}).status.success(),
             true);
       },
       false,
       [&](const std::string& id) {
         // The `=` asks tmux for an exact name; without it a prefix would match as well.
         EXPECT_TRUE(tmux_->run({"has-session", "-t", "=tolva-" + id}).status.success());
       }},
      {"a converge run in flight",
       [&](const std::string& id) {
         // The map is shared state guarded by `mu`. The lock ends with this function, before the
         // prune needs to look at the runs.
         std::lock_guard lock(harness_.state.runs->mu);
         harness_.state.runs->by_session[id] = std::make_shared<std::atomic<bool>>(false);
       },
       false},
      {"a message",
       [&](const std::string& id) {
         worktree(id);
         SessionManager().add_message(
             id, {.id = "m", .role = "user", .content = "hi", .timestamp = base::now()});
       },
       false},
  };
  // ids[i] belongs to cases[i]. All cases are prepared before the one prune, so each session must
  // be judged on its own among the others.
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ids.push_back(session(c.what));
    c.prepare(ids.back());
  }
  // The four are no worktree, a clean one, an adopted clean one, and one with only the ignored
  // folder; the other ten stay.
  EXPECT_EQ(harness_.call("prune_empty_sessions"), testing::ok("4"));

  std::set<std::string> left;
  for (const auto& s : SessionManager().list_sessions(100, 0)) left.insert(s.id);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(!left.contains(ids[i]), cases[i].removed);
    cases[i].after(ids[i]);
  }
  // A second run finds nothing more: what was kept once is kept again.
  EXPECT_EQ(harness_.call("prune_empty_sessions"), testing::ok("0"));
}

}  // namespace
}  // namespace tolva_desktop::commands
