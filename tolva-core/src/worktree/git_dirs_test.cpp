/*
 * Checks the branch and git folder lookups against real repositories made under a temporary home.
 * One test compares the single-run branch lookup with the two separate lookups it replaces. The
 * others rewrite the two pointer files that tie a worktree to its repository, then expect either
 * the registered folder or a refusal, both from registered_git_dir and from the manager's
 * operations.
 */
#include "tolva-core/src/worktree/git_dirs.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "base/src/error.hpp"
#include "base/testing/git_repo.hpp"
#include "tolva-core/src/worktree/manager.hpp"
#include "tolva-core/src/worktree/merge_gate.hpp"
#include "tolva-core/src/worktree/testing/worktree_fixture.hpp"

namespace tolva_core::worktree {
namespace {

using namespace testing;

class GitDirsTest : public WorktreeTest {};

// Where the one run names both branches, they are what the main checkout's base branch and the
// worktree's own `rev-parse --abbrev-ref HEAD` are; elsewhere it gives way to those two.
TEST_F(GitDirsTest, BaseAndHeadBranchesInOneRunAnswerAsTheTwoWould) {
  fs::path repo = repo_with("main");
  WorktreeManager manager(repo);
  fs::path owned = manager.ensure("s1");
  fs::path common = fs::canonical(repo / ".git");
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> in_repo, in_worktree;
    bool one_run;
  };
  // The one run may answer only where git shortens the base name alike in every worktree. Tags are
  // shared, so a tag named main is fine even though it lengthens the branch to heads/main. RELEASE
  // could be mistaken for a pseudo-ref and bisect/x for a ref of one worktree, so both must give
  // none. A detached worktree is no obstacle, because its head is simply reported as HEAD.
  const Case cases[] = {
      {"both on branches", {}, {}, true},
      {"a tag named as the session's branch", {{"tag", "tolva/session-s1"}}, {}, true},
      {"a tag named as the base branch", {{"tag", "main"}}, {}, true},
      {"a detached worktree", {}, {{"checkout", "-q", "--detach"}}, true},
      {"a base branch in capitals", {{"checkout", "-q", "-b", "RELEASE"}}, {}, false},
      {"a base branch under bisect/", {{"checkout", "-q", "-b", "bisect/x"}}, {}, false},
      {"a detached main checkout", {{"checkout", "-q", "--detach"}}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from both checkouts on their own branches, since the commands of the case
    // before may have moved or detached them.
    git(repo, {"checkout", "-q", "main"});
    git(owned, {"checkout", "-q", "tolva/session-s1"});
    for (const auto& args : c.in_repo) git(repo, args);
    for (const auto& args : c.in_worktree) git(owned, args);
    std::optional<BaseAndHead> both = base_and_head_branches(common, owned);
    EXPECT_EQ(both.has_value(), c.one_run);
    if (both) {
      EXPECT_EQ(both->base, gate_base_branch_of_common(common));
      EXPECT_EQ(both->head, trimmed(git(owned, {"rev-parse", "--abbrev-ref", "HEAD"})));
    }
    // A leftover tag would go on changing how git shortens the branch names in later cases.
    for (const auto& args : c.in_repo) {
      if (args[0] == "tag") git(repo, {"tag", "-d", args[1]});
    }
  }
  // The folder's name alone rules it out before git is run, so it need not exist.
  EXPECT_EQ(base_and_head_branches(home() / "elsewhere.git", owned), std::nullopt)
      << "a common folder not named .git";
}

TEST_F(GitDirsTest, RegisteredGitFolderOfEachKindOfWorktree) {
  fs::path repo = repo_with("main");
  WorktreeManager manager(repo);
  fs::path wt = manager.ensure(kId);
  fs::path common = fs::canonical(repo / ".git");
  fs::path admin = fs::canonical(trimmed(git(wt, {"rev-parse", "--absolute-git-dir"})));
  EXPECT_EQ(admin.parent_path(), common / "worktrees");
  EXPECT_EQ(registered_git_dir(common, wt), admin);
  EXPECT_EQ(manager.git_for(kId).git_dir, admin);
  EXPECT_EQ(manager.git_for(kId).work_tree, wt);
  // The main checkout's `.git` is the common folder itself.
  EXPECT_EQ(registered_git_dir(common, repo), common);
  // git's relative form of both pointers.
  write_file(wt / ".git", "gitdir: " + fs::relative(admin, wt).string() + "\n");
  // Each relative path is resolved against the folder holding its pointer file: .git's against the
  // worktree, gitdir's against the registered folder.
  write_file(admin / "gitdir", fs::relative(wt / ".git", admin).string() + "\n");
  EXPECT_EQ(registered_git_dir(common, wt), admin);
}

TEST_F(GitDirsTest, WorktreeWhoseGitPointsElsewhereIsRefusedAndNothingRunsThere) {
  fs::path repo = repo_with("main");
  WorktreeManager manager(repo);
  fs::path wt = manager.ensure(kId);
  // Gives changed_files something to report once the pointer is restored at the end.
  write_file(wt / "a.txt", "change\n");
  fs::path common = fs::canonical(repo / ".git");
  fs::path admin = fs::canonical(trimmed(git(wt, {"rev-parse", "--absolute-git-dir"})));
  fs::path marker = home() / "ran";
  fs::path monitor = marking_script(home(), marker);

  // An agent's own git folder inside its worktree, whose configuration names a program.
  git(wt, {"init", "-q", "--bare", ".evil"});
  // git runs the program named by core.fsmonitor when it looks for changes, so a git command using
  // this folder's configuration could leave the marker behind.
  git(wt / ".evil", {"config", "core.fsmonitor", monitor.string()});
  // Another repository's worktree folder, and one of ours that names another worktree.
  fs::path other = make_git_repo(home() / "other");
  git(other, {"worktree", "add", "-q", (home() / "other-wt").string()});
  fs::path other_admin =
      fs::canonical(trimmed(git(home() / "other-wt", {"rev-parse", "--absolute-git-dir"})));
  // The sibling's folder does lie under this repository's worktrees folder, so only its gitdir
  // file, which names the sibling's .git, tells that it belongs elsewhere.
  git(repo, {"worktree", "add", "-q", (home() / "sibling").string()});
  fs::path sibling_admin =
      fs::canonical(trimmed(git(home() / "sibling", {"rev-parse", "--absolute-git-dir"})));

  const std::string refusal = "refusing to run git in " + wt.string() +
                              ": its .git does not point at the git folder this repository "
                              "registered for it";
  struct Case {
    std::string name;
    std::function<void()> make;
  };
  // The first three fail because the named folder is not directly inside the common folder's
  // worktrees. The renamed folder is a directory but not the common one. The link is refused even
  // though it leads to the right folder, because a .git that is a symbolic link is never followed.
  // The last lacks the gitdir prefix.
  const std::vector<Case> cases = {
      {"a git folder of its own", [&] { write_file(wt / ".git", "gitdir: .evil\n"); }},
      {"an absolute path to it",
       [&] { write_file(wt / ".git", "gitdir: " + (wt / ".evil").string() + "\n"); }},
      {"another repository's worktree",
       [&] { write_file(wt / ".git", "gitdir: " + other_admin.string() + "\n"); }},
      {"a sibling worktree's folder",
       [&] { write_file(wt / ".git", "gitdir: " + sibling_admin.string() + "\n"); }},
      {"a folder", [&] { fs::rename(wt / ".evil", wt / ".git"); }},
      {"a link to the registered folder",
       [&] { fs::create_directory_symlink(admin, wt / ".git"); }},
      {"no pointer", [&] { write_file(wt / ".git", "not a pointer\n"); }},
  };
  const std::string kept = read_file(wt / ".git");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(wt / ".git");
    c.make();
    EXPECT_THROW(registered_git_dir(common, wt), base::Error);
    // Reading and changing operations alike must stop with the same message, before any git
    // command runs in the worktree.
    for (const std::function<void()>& call : std::vector<std::function<void()>>{
             [&] { manager.git_for(kId); }, [&] { manager.changed_files(kId); },
             [&] { manager.status(kId); }, [&] { manager.diff(kId); },
             [&] { merge_into_base(manager, kId); },
             [&] { manager.rename_branch(kId, "renamed"); }}) {
      try {
        call();
        ADD_FAILURE() << "no error";
      } catch (const base::Error& e) {
        EXPECT_EQ(std::string(e.what()), refusal);
      }
    }
    // The refused rename must have left the session's branch as it was.
    EXPECT_EQ(manager.branch(kId), "tolva/session-" + kId);
    EXPECT_FALSE(fs::exists(marker));
    // Moves the folder back, because fs::remove cannot delete a directory that is not empty when
    // the next case begins.
    if (fs::is_directory(fs::symlink_status(wt / ".git"))) fs::rename(wt / ".git", wt / ".evil");
  }
  // Pointed back, the worktree is the session's again.
  fs::remove(wt / ".git");
  write_file(wt / ".git", kept);
  EXPECT_FALSE(manager.changed_files(kId).empty());
  // The registered folder's own record naming another place refuses it as well.
  std::string back = read_file(admin / "gitdir");
  // The sibling's .git exists, so this path resolves; it is refused for differing from the
  // worktree's own .git.
  write_file(admin / "gitdir", (home() / "sibling" / ".git").string() + "\n");
  EXPECT_THROW(manager.git_for(kId), base::Error);
  write_file(admin / "gitdir", back);
  EXPECT_EQ(manager.git_for(kId).git_dir, admin);
}

}  // namespace
}  // namespace tolva_core::worktree
