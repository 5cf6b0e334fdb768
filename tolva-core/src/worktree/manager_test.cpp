/*
 * Exercises WorktreeManager against real git repositories that each test builds for itself through
 * the fixture's helpers. A test typically makes a repository, builds a manager on it, calls ensure
 * to get a session worktree, then changes files, branches or configuration and checks what the
 * manager reports. Where the exact git commands matter, a GitLog records them and take() hands
 * over what has gathered since the last call, so it has to be emptied after any git the test runs
 * itself. Expected texts include git's own messages and quoting, so they depend on how git words
 * and orders its output.
 */
#include "tolva-core/src/worktree/manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <set>

#include "base/src/error.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/temp_home.hpp"
#include "tolva-core/src/worktree/layout.hpp"
#include "tolva-core/src/worktree/merge_gate.hpp"
#include "tolva-core/src/worktree/records.hpp"
#include "tolva-core/src/worktree/testing/worktree_fixture.hpp"

namespace tolva_core::worktree {
namespace {

using namespace testing;

class ManagerTest : public WorktreeTest {};
TEST_F(ManagerTest, EnsureRunsTheWorktreeCommandsOnceThenNone) {
  fs::path repo = repo_with("main");
  WorktreeManager manager(repo);
  fs::path owned = manager.owned_path(kId);
  GitLog log(home());

  EXPECT_EQ(manager.ensure(kId), owned);
  const std::string branch = "tolva/session-" + kId;
  // The base is looked up before the session branch, and finding main ends that search, so master
  // is not asked for. The session branch is missing here, which selects the form with -b and main
  // as the starting point.
  EXPECT_EQ(log.take(),
            (std::vector<std::string>{
                repo.string() + ": rev-parse --verify --quiet main",
                repo.string() + ": rev-parse --verify --quiet " + branch,
                repo.string() + ": worktree add -b " + branch + " " + owned.string() + " main",
            }));
  EXPECT_TRUE(fs::exists(owned / ".git"));
  EXPECT_TRUE(manager.exists(kId));

  // Once the worktree's .git is there, a second call gives the same folder from the file system
  // alone, so calling ensure repeatedly costs no git process.
  EXPECT_EQ(manager.ensure(kId), owned);
  EXPECT_TRUE(log.take().empty());

  // Folder gone, branch kept: the branch is checked out again, not created.
  git(repo, {"worktree", "remove", owned.string()});
  // The removal above is the test's own git; emptying the log here leaves just ensure's commands
  // for the next comparison.
  log.take();
  EXPECT_FALSE(manager.exists(kId));
  EXPECT_EQ(manager.ensure(kId), owned);
  // The base is still looked up although it goes unused: with the branch present, the command has
  // no -b and names the branch last. Passing -b for a branch that exists would make git refuse.
  EXPECT_EQ(log.take(), (std::vector<std::string>{
                            repo.string() + ": rev-parse --verify --quiet main",
                            repo.string() + ": rev-parse --verify --quiet " + branch,
                            repo.string() + ": worktree add " + owned.string() + " " + branch,
                        }));
  EXPECT_EQ(manager.branch(kId), branch);
}

TEST_F(ManagerTest, EnsureStartsFromMasterWhenThereIsNoMain) {
  fs::path repo = repo_with("master");
  WorktreeManager manager(repo);
  GitLog log(home());
  fs::path owned = manager.ensure("s1");
  // One lookup more than with main: main misses, master is found, then the session branch misses,
  // and the new branch starts at master.
  EXPECT_EQ(log.take(),
            (std::vector<std::string>{
                repo.string() + ": rev-parse --verify --quiet main",
                repo.string() + ": rev-parse --verify --quiet master",
                repo.string() + ": rev-parse --verify --quiet tolva/session-s1",
                repo.string() + ": worktree add -b tolva/session-s1 " + owned.string() + " master",
            }));
  EXPECT_EQ(head_of(owned), head_of(repo, "master"));
}

TEST_F(ManagerTest, EnsureStartsFromHeadWithNeitherMainNorMaster) {
  fs::path repo = repo_with("trunk");
  // A second commit makes the tip of trunk differ from the first commit, so the checks below show
  // that the worktree starts at the current HEAD and not merely somewhere in the history.
  write_file(repo / "b.txt", "b\n");
  git(repo, {"add", "b.txt"});
  git(repo, {"commit", "-q", "-m", "second"});
  WorktreeManager manager(repo);
  fs::path owned = manager.ensure("s1");
  EXPECT_EQ(head_of(owned), head_of(repo));
  EXPECT_EQ(manager.branch("s1"), "tolva/session-s1");
  // No branch is called main or master, yet the gate has a base: it is the branch checked out in
  // the main checkout, here trunk. The session has no commits of its own, so the merge base is
  // still the tip.
  EXPECT_EQ(gate_base_branch(owned), "trunk");
  EXPECT_EQ(manager.merge_base_for(owned), head_of(repo));
}

TEST_F(ManagerTest, EnsureOfAnAdoptedSessionRunsNoGit) {
  fs::path repo = repo_with("main");
  fs::path adopted = home() / "src" / "adopted";
  git(repo, {"worktree", "add", "-q", "-b", "feature", adopted.string()});
  WorktreeManager manager(repo);
  // The marker holds the folder's path and a newline; the newline must not become part of the
  // path, or the adopted folder would not be found.
  write_file(manager.adoption_marker("s1"), fs::canonical(adopted).string() + "\n");
  GitLog log(home());
  EXPECT_EQ(manager.ensure("s1"), fs::canonical(adopted));
  EXPECT_TRUE(log.take().empty());
  EXPECT_FALSE(fs::exists(manager.owned_path("s1")));
  // The name comes from what the adopted folder has checked out, not from branch_for, which would
  // give tolva/session-s1.
  EXPECT_EQ(manager.branch("s1"), "feature");
}

TEST_F(ManagerTest, EnsureReportsGitsRefusal) {
  fs::path repo = repo_with("main");
  WorktreeManager manager(repo);
  // The stray file leaves the owned folder present but without .git, so the session has no
  // worktree yet and ensure goes on to git, which refuses a folder that is not empty.
  write_file(manager.owned_path("s1") / "stray.txt", "in the way\n");
  try {
    manager.ensure("s1");
    FAIL() << "no error";
  } catch (const base::Error& e) {
    // Git prints its progress line on stderr as well, so the error carries both lines, with the
    // final newline trimmed.
    EXPECT_EQ(std::string(e.what()),
              "git worktree add failed: Preparing worktree (new branch 'tolva/session-s1')\n"
              "fatal: '" +
                  manager.owned_path("s1").string() + "' already exists");
  }
}

TEST_F(ManagerTest, EnsureFailsWhenTheWorktreesFolderCannotBeMade) {
  fs::path repo = repo_with("main");
  WorktreeManager manager(repo);
  // A regular file stands where a parent folder is needed, so creating the directories fails
  // before any worktree is added.
  write_file(worktrees_root(), "a file where the folder should be");
  try {
    manager.ensure("s1");
    FAIL() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.outermost(), "Failed to create worktrees directory");
  }
}

TEST_F(ManagerTest, WithoutGitQueriesFallBackAndCommandsFail) {
  fs::path repo = repo_with("main");
  WorktreeManager manager(repo);
  fs::create_directories(home() / "empty-bin");
  // PATH is changed after the repository is built, since building it needs git. From here on git
  // cannot even be started, which is a different failure from git exiting with an error.
  ScopedEnv path("PATH", (home() / "empty-bin").string());
  EXPECT_FALSE(manager.is_git_repo());
  EXPECT_EQ(manager.branch_at(repo), std::nullopt);
  EXPECT_EQ(manager.branch("s1"), "tolva/session-s1");
  EXPECT_EQ(gate_base_branch(repo), std::nullopt);
  try {
    manager.ensure("s1");
    FAIL() << "no error";
  } catch (const base::Error& e) {
    // Failed lookups count as "not there": main and master both miss, leaving HEAD, and the
    // session branch misses too, giving -b. The first command whose failure is reported is
    // therefore the add itself.
    EXPECT_EQ(e.outermost(),
              "Failed to run git [\"worktree\", \"add\", \"-b\", "
              "\"tolva/session-s1\", " +
                  base::debug_quote(manager.owned_path("s1")) + ", \"HEAD\"]");
  }
  try {
    manager.list_all(repo);
    FAIL() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.outermost(), R"(Failed to run git ["worktree", "list", "--porcelain"])");
  }
}

TEST_F(ManagerTest, IsGitRepoOnlyInsideAWorkTree) {
  fs::path repo = repo_with("main");
  EXPECT_TRUE(WorktreeManager(repo).is_git_repo());
  EXPECT_FALSE(WorktreeManager(repo / "sub-folder-that-is-missing").is_git_repo());
  fs::create_directories(home() / "plain");
  EXPECT_FALSE(WorktreeManager(home() / "plain").is_git_repo());
  // Git does recognise the repository from inside .git, but that folder is not part of a work
  // tree, so the answer has to be false here too.
  EXPECT_FALSE(WorktreeManager(repo / ".git").is_git_repo());
}

TEST_F(ManagerTest, EnsurePlacesTheWorktreeExactlyAtTheOwnedPath) {
  // A home folder whose name is not valid UTF-8: the folder reaches git byte for byte.
  fs::path odd_home = home() / "caf\xe9";
  fs::create_directories(odd_home);
  // HOME is set before the manager is built, because the constructor works out the worktrees
  // folder from it and keeps the result.
  ScopedEnv env("HOME", odd_home.string());
  fs::path repo = repo_with("main");
  WorktreeManager manager(repo);
  EXPECT_EQ(manager.ensure("s1"), manager.owned_path("s1"));
  EXPECT_TRUE(manager.exists("s1"));
  EXPECT_EQ(manager.changed_files("s1"), std::vector<std::string>{});
  EXPECT_EQ(manager.branch("s1"), "tolva/session-s1");
}

TEST_F(ManagerTest, ChangedFilesKeepsGitsQuoting) {
  fs::path repo = repo_with("main");
  WorktreeManager manager(repo);
  EXPECT_TRUE(manager.changed_files("s1").empty()) << "no worktree yet";
  fs::path owned = manager.ensure("s1");
  EXPECT_TRUE(manager.changed_files("s1").empty());
  write_file(owned / "README.md", "changed\n");
  write_file(owned / "a b.txt", "new\n");
  write_file(owned / "plain.txt", "new\n");
  // The status letters are cut off but git's quotes stay: a name with a space arrives as "a b.txt"
  // in quotes, so an entry cannot be used as a path as it stands. Tracked changes come before
  // untracked files.
  EXPECT_EQ(manager.changed_files("s1"),
            (std::vector<std::string>{"README.md", "\"a b.txt\"", "plain.txt"}));
}

TEST_F(ManagerTest, ChangedFilesOfABrokenWorktreeIsAnErrorNotNoChanges) {
  fs::path repo = repo_with("main");
  WorktreeManager manager(repo);
  fs::path owned = manager.owned_path("s1");
  // A .git that exists is enough for the session to count as having a worktree, so changed_files
  // does not take its empty early answer. It goes on to git_for, which finds no registration
  // matching this folder and throws.
  write_file(owned / ".git", "gitdir: " + (home() / "missing").string() + "\n");
  try {
    manager.changed_files("s1");
    FAIL() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()), "refusing to run git in " + owned.string() +
                                         ": its .git does not point at the git folder this "
                                         "repository registered for it");
  }
}

TEST_F(ManagerTest, BranchesGateAndMergeBase) {
  fs::path repo = repo_with("main");
  WorktreeManager manager(repo);
  fs::path owned = manager.ensure("s1");
  // The fork point is noted before both sides gain a commit. It then differs from the session's
  // HEAD and from main's tip, so a merge base that merely returned either one would fail the check
  // below.
  std::string fork = head_of(repo);
  write_file(owned / "work.txt", "work\n");
  git(owned, {"add", "work.txt"});
  git(owned, {"commit", "-q", "-m", "work"});
  write_file(repo / "main.txt", "main\n");
  git(repo, {"add", "main.txt"});
  git(repo, {"commit", "-q", "-m", "main moves on"});

  EXPECT_EQ(manager.branch_at(owned), "tolva/session-s1");
  EXPECT_EQ(manager.branch_at(repo), "main");
  EXPECT_EQ(manager.branch_at(home()), std::nullopt) << "not a repository";
  EXPECT_EQ(gate_base_branch(owned), "main");
  EXPECT_EQ(gate_base_branch(repo), "main");
  EXPECT_EQ(manager.merge_base_for(owned), fork);

  // A detached session worktree falls back to the session's own branch name.
  git(owned, {"checkout", "-q", "--detach"});
  EXPECT_EQ(manager.branch_at(owned), std::nullopt);
  EXPECT_EQ(manager.branch("s1"), "tolva/session-s1");

  // A detached main checkout gates nothing.
  git(repo, {"checkout", "-q", "--detach"});
  // The base is read from the main checkout's HEAD, so detaching that leaves none even though a
  // branch called main still exists, and without a base there is no merge base.
  EXPECT_EQ(gate_base_branch(owned), std::nullopt);
  EXPECT_EQ(manager.merge_base_for(owned), std::nullopt);
  EXPECT_EQ(manager.merge_base_for(home()), std::nullopt);
}

TEST_F(ManagerTest, ListAllReadsEveryWorktree) {
  fs::path repo = repo_with("main");
  WorktreeManager manager(repo);
  fs::path owned = manager.ensure("s1");
  fs::path detached = home() / "src" / "detached";
  git(repo, {"worktree", "add", "-q", "--detach", detached.string()});

  auto list = manager.list_all(repo);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].path, repo.string());
  EXPECT_EQ(list[0].branch, "main");
  EXPECT_TRUE(list[0].is_main);
  EXPECT_FALSE(list[0].detached);
  // git lists linked worktrees in its own order; find them by path.
  for (const auto& w : std::vector(list.begin() + 1, list.end())) {
    EXPECT_FALSE(w.is_main);
    if (w.path == owned.string()) {
      EXPECT_EQ(w.branch, "tolva/session-s1");
      EXPECT_FALSE(w.detached);
    } else {
      // Git prints the resolved path, so the expected one is made canonical in case the home
      // folder is itself reached through a link.
      EXPECT_EQ(w.path, fs::canonical(detached).string());
      EXPECT_EQ(w.branch, "");
      EXPECT_TRUE(w.detached);
    }
  }
  // A trailing slash on the given folder must not stop it from matching the main checkout's path.
  EXPECT_EQ(manager.list_all(repo.string() + "/")[0].is_main, true);

  fs::create_directories(home() / "plain");
  try {
    manager.list_all(home() / "plain");
    FAIL() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "git worktree list failed: fatal: not a git repository (or any of the parent "
              "directories): .git");
  }
}

TEST_F(ManagerTest, RepositoryReachedThroughASymbolicLink) {
  fs::path repo = repo_with("main");
  fs::path link = home() / "link";
  fs::create_directory_symlink(repo, link);
  WorktreeManager through_link(link);
  WorktreeManager direct(repo);
  EXPECT_EQ(through_link.repo_root(), repo);
  EXPECT_EQ(through_link.worktrees_dir(), direct.worktrees_dir());
  // The folder name ends in the first six characters of the hash of the resolved root. Hashing the
  // link's own path would give the same repository a second worktrees folder, and sessions made
  // through one spelling would be missing through the other.
  EXPECT_EQ(through_link.worktrees_dir().filename().string(),
            "app-" + repo_hash(repo).substr(0, 6));

  fs::path owned = through_link.ensure("s1");
  EXPECT_TRUE(direct.exists("s1"));
  EXPECT_EQ(direct.ensure("s1"), owned);
  // git prints the resolved folder, so only that spelling is the main checkout.
  EXPECT_FALSE(through_link.list_all(link)[0].is_main);
  EXPECT_TRUE(through_link.list_all(through_link.repo_root())[0].is_main);
}

TEST_F(ManagerTest, DiffOfAWorktreeWithoutAnIndexYet) {
  fs::path repo = repo_with("main");
  WorktreeManager manager(repo);
  fs::path wt = manager.ensure(kId);
  // In a linked worktree .git is a file and the index lives in the repository's git folder, so git
  // is asked where it is.
  fs::path index = trimmed(git(wt, {"rev-parse", "--path-format=absolute", "--git-path", "index"}));
  fs::remove(index);
  write_file(wt / "n.txt", "n\n");
  std::string diff = manager.diff(kId);
  EXPECT_NE(diff.find("+n\n"), std::string::npos) << diff;
  // The diff has to manage without an index to copy, and must not leave one behind in the
  // worktree's git folder.
  EXPECT_FALSE(fs::exists(index));
}

// In a sparse checkout, with a sparse index, the new files inside and outside the cone show.
TEST_F(ManagerTest, DiffOfASparseCheckoutShowsEveryNewFile) {
  fs::path repo = repo_with("main");
  WorktreeManager manager(repo);
  fs::path wt = manager.ensure(kId);
  git(wt, {"sparse-checkout", "set", "--cone", "--sparse-index", "inside"});
  write_file(wt / "inside/in.txt", "in\n");
  // This folder lies outside the cone, where a plain git add declines to record files; the diff
  // must still show it.
  write_file(wt / "outside/out.txt", "out\n");
  std::string diff = manager.diff(kId);
  EXPECT_NE(diff.find("+++ b/inside/in.txt"), std::string::npos) << diff;
  EXPECT_NE(diff.find("+++ b/outside/out.txt"), std::string::npos) << diff;
}

TEST_F(ManagerTest, DiffIsTheSameWhateverTheUsersDiffSettings) {
  fs::path repo = repo_with("main");
  WorktreeManager manager(repo);
  fs::path wt = manager.ensure(kId);
  write_file(wt / "README.md", "edited\n");
  write_file(wt / "sub/q\"uote \xC3\xA9.txt", "new\n");
  fs::path external = home() / "external-diff";
  write_file(external, "#!/bin/sh\necho EXTERNAL\n");
  fs::permissions(external, fs::perms::owner_all);
  fs::path index = trimmed(git(wt, {"rev-parse", "--path-format=absolute", "--git-path", "index"}));
  std::string index_before = read_file(index);

  std::string plain = manager.diff(kId);
  EXPECT_NE(plain.find("+++ b/README.md\n"), std::string::npos) << plain;
  // The double quote in the name makes git quote the whole path and escape it. The two bytes of
  // the accented letter stay raw, where core.quotePath would turn them into \303\251, and the tab
  // follows because the name contains a space.
  EXPECT_NE(plain.find("+++ \"b/sub/q\\\"uote \xC3\xA9.txt\"\t\n"), std::string::npos) << plain;
  for (auto [key, value] : {std::pair<std::string, std::string>{"color.ui", "always"},
                            {"diff.external", external.string()},
                            {"diff.noprefix", "true"},
                            {"diff.mnemonicPrefix", "true"},
                            {"core.quotePath", "true"}}) {
    // Linked worktrees read the repository's configuration, so setting a key here reaches the
    // session worktree. Each key is unset again so that it is tested alone.
    git(repo, {"config", key, value});
    EXPECT_EQ(manager.diff(kId), plain) << key;
    git(repo, {"config", "--unset", key});
  }
  EXPECT_EQ(read_file(index), index_before);
}

// The repository's own configuration may name programs too: a file-system monitor runs for none
// of the manager's git, and a textconv driver never replaces the change that is shown.
TEST_F(ManagerTest, GitRunsNoMonitorAndDiffsNoTextconv) {
  fs::path repo = repo_with("main");
  write_file(repo / ".gitattributes", "*.txt diff=constant\n");
  write_file(repo / "a.txt", "before\n");
  git(repo, {"add", "-A"});
  // The attributes are committed before ensure so that the new worktree checks them out; they tie
  // *.txt files to the diff driver configured below.
  git(repo, {"commit", "-qm", "attributes"});
  WorktreeManager manager(repo);
  fs::path wt = manager.ensure(kId);
  write_file(wt / "a.txt", "after\n");
  fs::path marker = home() / "ran";
  fs::path program = marking_script(home(), marker, "constant");
  // Both programs are configured after the setup commits and ensure, so a marker file found later
  // can come only from the calls that follow.
  git(repo, {"config", "core.fsmonitor", program.string()});
  git(repo, {"config", "diff.constant.textconv", program.string()});

  std::string diff = manager.diff(kId);
  EXPECT_NE(diff.find("-before\n+after\n"), std::string::npos) << diff;
  EXPECT_EQ(manager.changed_files(kId).size(), 1u);
  EXPECT_TRUE(manager.status(kId).has_value());
  EXPECT_EQ(manager.merge_base_for(manager.git_for(kId)), head_of(repo));
  EXPECT_FALSE(fs::exists(marker));
  // What the test itself asks of git runs them both, so their absence above is the manager's.
  git(wt, {"diff"});
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(ManagerTest, BranchNamesGitWouldReadAsAnotherRevisionAreRefused) {
  fs::path repo = repo_with("main");
  WorktreeManager manager(repo);
  manager.ensure(kId);
  git(repo, {"tag", "v1"});
  const std::string commit = head_of(repo);
  const std::string own = "tolva/session-" + kId;
  // These are names git already resolves in some other way, such as a tag, a short or full commit
  // hash, or reflog syntax. As a branch name, each would leave later commands unclear about which
  // revision is meant.
  for (const std::string& name :
       {std::string("@"), std::string("HEAD"), std::string("v1"), commit.substr(0, 8), commit,
        std::string("FETCH_HEAD"), std::string("ORIG_HEAD"), std::string("@{-1}"),
        std::string("main@{1}")}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(manager.rename_branch(kId, name), base::Error);
    EXPECT_EQ(manager.branch(kId), own);
  }
  try {
    manager.rename_branch(kId, "@");
    FAIL() << "renamed to @";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "`@` is not a valid branch name: git would read it as another revision");
  }
  // An existing branch is git's to refuse, in its words.
  try {
    manager.rename_branch(kId, "main");
    FAIL() << "renamed over main";
  } catch (const base::Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("could not rename: ")) << e.what();
  }
  EXPECT_EQ(manager.rename_branch(kId, "feature/parser"), "feature/parser");
  // After the rename, branch gives the name checked out in the worktree, while branch_for would
  // still derive the old one from the id.
  EXPECT_EQ(manager.branch(kId), "feature/parser");
}

TEST_F(ManagerTest, IgnoredFilesAreThoseOutsideFoldersIgnoredWhole) {
  fs::path repo = repo_with("main");
  write_file(repo / ".gitignore", "node_modules/\n.env\n*.local\nbuild\n");
  git(repo, {"add", ".gitignore"});
  git(repo, {"commit", "-q", "-m", "ignore"});
  WorktreeManager manager(repo);
  EXPECT_TRUE(manager.ignored_files(kId).empty());  // no worktree yet
  fs::path wt = manager.ensure(kId);
  EXPECT_TRUE(manager.ignored_files(kId).empty());
  for (const char* file : {"node_modules/x/a.js", "node_modules/.env", "build/out.o", ".env",
                           "notes.local", "secrets/.env", "src/my.local"}) {
    write_file(wt / file, "kept\n");
  }
  // node_modules/.env matches the .env pattern itself but is left out, because its whole folder is
  // ignored; build/out.o goes the same way. The folder secrets is not ignored, so its .env is
  // listed although nothing else is in there.
  EXPECT_EQ(manager.ignored_files(kId),
            (std::vector<std::string>{".env", "notes.local", "secrets/.env", "src/my.local"}));
}

TEST_F(ManagerTest, IdsThatMapAlikeGetAWorktreeAndBranchEach) {
  fs::path repo = repo_with("main");
  WorktreeManager manager(repo);
  std::set<fs::path> folders;
  std::set<std::string> branches;
  for (const char* id : {"D", "-D", "session", "="}) {
    SCOPED_TRACE(id);
    folders.insert(manager.ensure(id));
    // Git is asked directly which branch is checked out, so the check does not rest on the
    // manager's own naming.
    branches.insert(trimmed(git(manager.owned_path(id), {"symbolic-ref", "--short", "HEAD"})));
    EXPECT_EQ(manager.branch(id), manager.branch_for(id));
  }
  EXPECT_EQ(folders.size(), 4u);
  // An id changed by sanitizing gets its original bytes in hex as a suffix: "-D" becomes D plus
  // .x2d44 (2d is the dash, 44 the D), and "=" becomes session plus .x3d. Without the suffix they
  // would share a folder and branch with the ids "D" and "session".
  EXPECT_EQ(branches,
            (std::set<std::string>{"tolva/session-D", "tolva/session-D.x2d44",
                                   "tolva/session-session", "tolva/session-session.x3d"}));
}

}  // namespace
}  // namespace tolva_core::worktree
