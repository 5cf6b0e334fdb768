#include "tolva-core/src/worktree/manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace tolva_core::worktree {
namespace {

namespace fs = std::filesystem;
using base::testing::git;
using base::testing::make_git_repo;
using base::testing::read_file;
using base::testing::ScopedEnv;
using base::testing::write_file;

const std::string kId = "3f2b8c1e-9d4a-4e6b-8f0c-1a2b3c4d5e6f";

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The real git, found before a test puts anything in front of it.
std::string real_git() {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string candidate = path.substr(start, end - start) + "/git";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "/usr/bin/git";
}

// A `git` first on PATH that writes "<folder>: <arg> <arg> ..." to a log and runs the real one.
class GitLog {
 public:
  explicit GitLog(const fs::path& dir) : log_(dir / "git.log") {
    fs::path script = dir / "bin" / "git";
    write_file(script,
               "#!/bin/sh\n"
               "{ printf '%s:' \"$(pwd -P)\"; for a in \"$@\"; do printf ' %s' \"$a\"; done;"
               " printf '\\n'; } >> '" +
                   log_.string() +
                   "'\n"
                   "exec '" +
                   real_git() + "' \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all);
    write_file(log_, "");
    path_.emplace("PATH", (dir / "bin").string() + ":" + std::getenv("PATH"));
  }
  // The commands logged since the last call. Every git Tolva runs turns the file-system monitor
  // off first; those two arguments are left out here, and a line without them keeps them out.
  std::vector<std::string> take() {
    std::vector<std::string> lines;
    std::string text = read_file(log_);
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      std::string line = text.substr(start, nl - start);
      size_t monitor = line.find(": -c core.fsmonitor=false ");
      if (monitor != std::string::npos) {
        line.erase(monitor + 1, std::string_view(" -c core.fsmonitor=false").size());
      } else {
        line += " (the monitor left on)";
      }
      lines.push_back(line);
      start = nl + 1;
    }
    write_file(log_, "");
    return lines;
  }

 private:
  fs::path log_;
  std::optional<ScopedEnv> path_;
};

class ManagerTest : public base::testing::HomeTest {
 protected:
  fs::path repo_with(const std::string& branch) {
    return fs::canonical(make_git_repo(home() / "src" / "app", branch));
  }
  std::string head_of(const fs::path& folder, const std::string& rev = "HEAD") {
    return trimmed(git(folder, {"rev-parse", rev}));
  }
};

TEST_F(ManagerTest, EnsureRunsTheWorktreeCommandsOnceThenNone) {
  fs::path repo = repo_with("main");
  WorktreeManager manager(repo);
  fs::path owned = manager.owned_path(kId);
  GitLog log(home());

  EXPECT_EQ(manager.ensure(kId), owned);
  const std::string branch = "tolva/session-" + kId;
  EXPECT_EQ(log.take(),
            (std::vector<std::string>{
                repo.string() + ": rev-parse --verify --quiet main",
                repo.string() + ": rev-parse --verify --quiet " + branch,
                repo.string() + ": worktree add -b " + branch + " " + owned.string() + " main",
            }));
  EXPECT_TRUE(fs::exists(owned / ".git"));
  EXPECT_TRUE(manager.exists(kId));

  EXPECT_EQ(manager.ensure(kId), owned);
  EXPECT_TRUE(log.take().empty());

  // Folder gone, branch kept: the branch is checked out again, not created.
  git(repo, {"worktree", "remove", owned.string()});
  log.take();
  EXPECT_FALSE(manager.exists(kId));
  EXPECT_EQ(manager.ensure(kId), owned);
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
  write_file(repo / "b.txt", "b\n");
  git(repo, {"add", "b.txt"});
  git(repo, {"commit", "-q", "-m", "second"});
  WorktreeManager manager(repo);
  fs::path owned = manager.ensure("s1");
  EXPECT_EQ(head_of(owned), head_of(repo));
  EXPECT_EQ(manager.branch("s1"), "tolva/session-s1");
  EXPECT_EQ(gate_base_branch(owned), "trunk");
  EXPECT_EQ(manager.merge_base_for(owned), head_of(repo));
}

TEST_F(ManagerTest, EnsureOfAnAdoptedSessionRunsNoGit) {
  fs::path repo = repo_with("main");
  fs::path adopted = home() / "src" / "adopted";
  git(repo, {"worktree", "add", "-q", "-b", "feature", adopted.string()});
  WorktreeManager manager(repo);
  write_file(manager.adoption_marker("s1"), fs::canonical(adopted).string() + "\n");
  GitLog log(home());
  EXPECT_EQ(manager.ensure("s1"), fs::canonical(adopted));
  EXPECT_TRUE(log.take().empty());
  EXPECT_FALSE(fs::exists(manager.owned_path("s1")));
  EXPECT_EQ(manager.branch("s1"), "feature");
}

TEST_F(ManagerTest, EnsureReportsGitsRefusal) {
  fs::path repo = repo_with("main");
  WorktreeManager manager(repo);
  write_file(manager.owned_path("s1") / "stray.txt", "in the way\n");
  try {
    manager.ensure("s1");
    FAIL() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "git worktree add failed: Preparing worktree (new branch 'tolva/session-s1')\n"
              "fatal: '" +
                  manager.owned_path("s1").string() + "' already exists");
  }
}

TEST_F(ManagerTest, EnsureFailsWhenTheWorktreesFolderCannotBeMade) {
  fs::path repo = repo_with("main");
  WorktreeManager manager(repo);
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
  ScopedEnv path("PATH", (home() / "empty-bin").string());
  EXPECT_FALSE(manager.is_git_repo());
  EXPECT_EQ(manager.branch_at(repo), std::nullopt);
  EXPECT_EQ(manager.branch("s1"), "tolva/session-s1");
  EXPECT_EQ(gate_base_branch(repo), std::nullopt);
  try {
    manager.ensure("s1");
    FAIL() << "no error";
  } catch (const base::Error& e) {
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
  EXPECT_FALSE(WorktreeManager(repo / ".git").is_git_repo());
}

TEST_F(ManagerTest, EnsurePlacesTheWorktreeExactlyAtTheOwnedPath) {
  // A home folder whose name is not valid UTF-8: the folder reaches git byte for byte.
  fs::path odd_home = home() / "caf\xe9";
  fs::create_directories(odd_home);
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
  EXPECT_EQ(manager.changed_files("s1"),
            (std::vector<std::string>{"README.md", "\"a b.txt\"", "plain.txt"}));
}

TEST_F(ManagerTest, ChangedFilesOfABrokenWorktreeIsAnErrorNotNoChanges) {
  fs::path repo = repo_with("main");
  WorktreeManager manager(repo);
  fs::path owned = manager.owned_path("s1");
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

// Where the one run names both branches, they are what the main checkout's base branch and the
// worktree's own `rev-parse --abbrev-ref HEAD` are; elsewhere it gives way to those two.
TEST_F(ManagerTest, BaseAndHeadBranchesInOneRunAnswerAsTheTwoWould) {
  fs::path repo = repo_with("main");
  WorktreeManager manager(repo);
  fs::path owned = manager.ensure("s1");
  fs::path common = fs::canonical(repo / ".git");
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> in_repo, in_worktree;
    bool one_run;
  };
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
    for (const auto& args : c.in_repo) {
      if (args[0] == "tag") git(repo, {"tag", "-d", args[1]});
    }
  }
  EXPECT_EQ(base_and_head_branches(home() / "elsewhere.git", owned), std::nullopt)
      << "a common folder not named .git";
}

TEST_F(ManagerTest, BranchesGateAndMergeBase) {
  fs::path repo = repo_with("main");
  WorktreeManager manager(repo);
  fs::path owned = manager.ensure("s1");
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
      EXPECT_EQ(w.path, fs::canonical(detached).string());
      EXPECT_EQ(w.branch, "");
      EXPECT_TRUE(w.detached);
    }
  }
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
  EXPECT_EQ(through_link.worktrees_dir().filename().string(),
            "app-" + repo_hash(repo).substr(0, 6));

  fs::path owned = through_link.ensure("s1");
  EXPECT_TRUE(direct.exists("s1"));
  EXPECT_EQ(direct.ensure("s1"), owned);
  // git prints the resolved folder, so only that spelling is the main checkout.
  EXPECT_FALSE(through_link.list_all(link)[0].is_main);
  EXPECT_TRUE(through_link.list_all(through_link.repo_root())[0].is_main);
}

TEST_F(ManagerTest, MergeGateRefusesOverTheUsersEditsSayingSoAndAbortsOnlyAMergeItStarted) {
  fs::path repo = repo_with("main");
  WorktreeManager manager(repo);
  fs::path wt = manager.ensure(kId);
  write_file(wt / "README.md", "session edit\n");
  // The user's unsaved edit to the same file: git refuses to start the merge at all.
  write_file(repo / "README.md", "user edit\n");
  std::string before = head_of(repo);
  GitLog log(home());

  try {
    merge_into_base(manager, kId);
    FAIL() << "merged over the user's edit";
  } catch (const base::Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(
        "the main checkout has uncommitted changes that the merge would overwrite; commit or "
        "stash them first: "))
        << e.what();
    EXPECT_NE(std::string(e.what()).find("README.md"), std::string::npos) << e.what();
  }
  for (const std::string& line : log.take()) {
    EXPECT_EQ(line.find("merge --abort"), std::string::npos) << line;
  }
  EXPECT_EQ(read_file(repo / "README.md"), "user edit\n");
  EXPECT_EQ(head_of(repo), before);
}

TEST_F(ManagerTest, MergeGateLeavesAMergeTheUserStartedMeanwhile) {
  fs::path repo = repo_with("main");
  WorktreeManager manager(repo);
  fs::path wt = manager.ensure(kId);
  write_file(wt / "a.txt", "session\n");
  git(repo, {"checkout", "-q", "-b", "other"});
  write_file(repo / "README.md", "other\n");
  git(repo, {"commit", "-q", "-am", "other"});
  git(repo, {"checkout", "-q", "main"});
  write_file(repo / "README.md", "main\n");
  git(repo, {"commit", "-q", "-am", "main"});
  std::string other = head_of(repo, "other");
  // The user's own conflicting merge begins just before the gate's merge runs.
  fs::path script = home() / "bin" / "git";
  write_file(script, "#!/bin/sh\nif [ \"$5 $6\" = 'merge --no-ff' ]; then '" + real_git() +
                         "' merge other >/dev/null 2>&1; fi\nexec '" + real_git() + "' \"$@\"\n");
  fs::permissions(script, fs::perms::owner_all);
  ScopedEnv path("PATH", (home() / "bin").string() + ":" + std::getenv("PATH"));

  EXPECT_THROW(merge_into_base(manager, kId), base::Error);
  ASSERT_TRUE(fs::exists(repo / ".git" / "MERGE_HEAD")) << "the user's merge was aborted";
  EXPECT_EQ(trimmed(read_file(repo / ".git" / "MERGE_HEAD")), other);
}

TEST_F(ManagerTest, MergeGateRunsItsStepsInOrder) {
  fs::path repo = repo_with("main");
  WorktreeManager manager(repo);
  fs::path wt = manager.ensure(kId);
  write_file(wt / "a.txt", "a\n");
  GitLog log(home());

  MergeReport report = merge_into_base(manager, kId);
  const std::string branch = "tolva/session-" + kId;
  std::vector<std::string> lines = log.take();
  // The worktree's git folder is checked against the repository's first; git in the worktree
  // then names it. The common-dir lookup of gate_base_branch runs in the repository root, then
  // its HEAD.
  const std::string in_wt = wt.string() +
                            ": --git-dir=" + (repo / ".git" / "worktrees" / kId).string() +
                            " --work-tree=" + wt.string() + " ";
  const std::string merged = head_of(wt);
  // The main checkout's own hooks path, given to each step that may run hooks.
  const std::string hooks = (repo / ".git" / "hooks").string();
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          repo.string() + ": rev-parse --path-format=absolute --git-common-dir",
          in_wt + "symbolic-ref --quiet HEAD",
          repo.string() + ": rev-parse --absolute-git-dir",
          repo.string() + ": symbolic-ref --quiet HEAD",
          in_wt + "-c core.hooksPath=/dev/null add -A",
          in_wt + "diff --cached --quiet --no-ext-diff --no-textconv",
          in_wt + "merge-base refs/heads/main HEAD",
          repo.string() + ": config --type=path --get core.hooksPath",
          in_wt + "-c core.hooksPath=" + hooks + " commit -m tolva: session " + kId + " changes",
          repo.string() + ": rev-parse --path-format=absolute --git-common-dir",
          repo.string() + ": rev-parse --abbrev-ref HEAD",
          repo.string() + ": rev-parse HEAD",
          repo.string() + ": rev-parse --verify --quiet refs/heads/" + branch + "^{commit}",
          repo.string() + ": fmt-merge-msg",
          repo.string() + ": -c core.hooksPath=" + hooks + " merge --no-ff -m Merge branch '" +
              branch + "' " + merged,
          repo.string() + ": merge-base --is-ancestor " + merged + " refs/heads/main",
      }));
  EXPECT_TRUE(report.hooks_not_run.empty());
  EXPECT_EQ(report.branch, branch);
  EXPECT_EQ(report.base_branch, "main");
}

TEST_F(ManagerTest, DetachedSessionWorktreeMergesTheSessionBranch) {
  fs::path repo = repo_with("main");
  WorktreeManager manager(repo);
  fs::path wt = manager.ensure(kId);
  write_file(wt / "a.txt", "on the branch\n");
  git(wt, {"add", "a.txt"});
  git(wt, {"commit", "-q", "-m", "on the branch"});
  git(wt, {"checkout", "-q", "--detach"});

  MergeReport report = merge_into_base(manager, kId);
  EXPECT_EQ(report.branch, "tolva/session-" + kId);
  EXPECT_EQ(read_file(repo / "a.txt"), "on the branch\n");
}

TEST_F(ManagerTest, DiffOfAWorktreeWithoutAnIndexYet) {
  fs::path repo = repo_with("main");
  WorktreeManager manager(repo);
  fs::path wt = manager.ensure(kId);
  fs::path index = trimmed(git(wt, {"rev-parse", "--path-format=absolute", "--git-path", "index"}));
  fs::remove(index);
  write_file(wt / "n.txt", "n\n");
  std::string diff = manager.diff(kId);
  EXPECT_NE(diff.find("+n\n"), std::string::npos) << diff;
  EXPECT_FALSE(fs::exists(index));
}

// In a sparse checkout, with a sparse index, the new files inside and outside the cone show.
TEST_F(ManagerTest, DiffOfASparseCheckoutShowsEveryNewFile) {
  fs::path repo = repo_with("main");
  WorktreeManager manager(repo);
  fs::path wt = manager.ensure(kId);
  git(wt, {"sparse-checkout", "set", "--cone", "--sparse-index", "inside"});
  write_file(wt / "inside/in.txt", "in\n");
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
  EXPECT_NE(plain.find("+++ \"b/sub/q\\\"uote \xC3\xA9.txt\"\t\n"), std::string::npos) << plain;
  for (auto [key, value] : {std::pair<std::string, std::string>{"color.ui", "always"},
                            {"diff.external", external.string()},
                            {"diff.noprefix", "true"},
                            {"diff.mnemonicPrefix", "true"},
                            {"core.quotePath", "true"}}) {
    git(repo, {"config", key, value});
    EXPECT_EQ(manager.diff(kId), plain) << key;
    git(repo, {"config", "--unset", key});
  }
  EXPECT_EQ(read_file(index), index_before);
}

// A script that leaves `marker` behind when anything runs it.
fs::path marking_script(const fs::path& dir, const fs::path& marker, std::string_view prints = "") {
  fs::path script = dir / "marking.sh";
  write_file(script,
             "#!/bin/sh\ntouch '" + marker.string() + "'\nprintf '" + std::string(prints) + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

TEST_F(ManagerTest, RegisteredGitFolderOfEachKindOfWorktree) {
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
  write_file(admin / "gitdir", fs::relative(wt / ".git", admin).string() + "\n");
  EXPECT_EQ(registered_git_dir(common, wt), admin);
}

TEST_F(ManagerTest, WorktreeWhoseGitPointsElsewhereIsRefusedAndNothingRunsThere) {
  fs::path repo = repo_with("main");
  WorktreeManager manager(repo);
  fs::path wt = manager.ensure(kId);
  write_file(wt / "a.txt", "change\n");
  fs::path common = fs::canonical(repo / ".git");
  fs::path admin = fs::canonical(trimmed(git(wt, {"rev-parse", "--absolute-git-dir"})));
  fs::path marker = home() / "ran";
  fs::path monitor = marking_script(home(), marker);

  // An agent's own git folder inside its worktree, whose configuration names a program.
  git(wt, {"init", "-q", "--bare", ".evil"});
  git(wt / ".evil", {"config", "core.fsmonitor", monitor.string()});
  // Another repository's worktree folder, and one of ours that names another worktree.
  fs::path other = make_git_repo(home() / "other");
  git(other, {"worktree", "add", "-q", (home() / "other-wt").string()});
  fs::path other_admin =
      fs::canonical(trimmed(git(home() / "other-wt", {"rev-parse", "--absolute-git-dir"})));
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
    EXPECT_EQ(manager.branch(kId), "tolva/session-" + kId);
    EXPECT_FALSE(fs::exists(marker));
    if (fs::is_directory(fs::symlink_status(wt / ".git"))) fs::rename(wt / ".git", wt / ".evil");
  }
  // Pointed back, the worktree is the session's again.
  fs::remove(wt / ".git");
  write_file(wt / ".git", kept);
  EXPECT_FALSE(manager.changed_files(kId).empty());
  // The registered folder's own record naming another place refuses it as well.
  std::string back = read_file(admin / "gitdir");
  write_file(admin / "gitdir", (home() / "sibling" / ".git").string() + "\n");
  EXPECT_THROW(manager.git_for(kId), base::Error);
  write_file(admin / "gitdir", back);
  EXPECT_EQ(manager.git_for(kId).git_dir, admin);
}

// The repository's own configuration may name programs too: a file-system monitor runs for none
// of the manager's git, and a textconv driver never replaces the change that is shown.
TEST_F(ManagerTest, GitRunsNoMonitorAndDiffsNoTextconv) {
  fs::path repo = repo_with("main");
  write_file(repo / ".gitattributes", "*.txt diff=constant\n");
  write_file(repo / "a.txt", "before\n");
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-qm", "attributes"});
  WorktreeManager manager(repo);
  fs::path wt = manager.ensure(kId);
  write_file(wt / "a.txt", "after\n");
  fs::path marker = home() / "ran";
  fs::path program = marking_script(home(), marker, "constant");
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

// A hook that leaves the file `<marks>/<who>-<name of the hook>` behind when git runs it.
void write_hook(const fs::path& file, const fs::path& marks, const std::string& who) {
  write_file(file,
             "#!/bin/sh\ntouch '" + (marks / (who + "-")).string() + "'\"$(basename \"$0\")\"\n");
  fs::permissions(file, fs::perms::owner_all);
}

std::set<std::string> marks_in(const fs::path& marks) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(marks, ec)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// The repository keeps hooks in its tree; the session's agent writes some of them. What the
// agent wrote never runs; the repository's own hooks run only while the session left the folder
// they run from alone (however the hooks path reaches it), since an unedited hook may call an
// edited file beside it. The look ahead names the same hooks and changes nothing.
TEST_F(ManagerTest, HooksTheSessionWroteNeverRunInTheGate) {
  struct Case {
    std::string what;
    // core.hooksPath ("" for git's default); "<repo>" is replaced by the repository's folder,
    // "<name>" by its name
    std::string hooks_path;
    std::vector<std::string> committed;  // hooks the repository has, in its tree or .git/hooks
    std::vector<std::string> written;    // what the agent writes in the worktree
    std::set<std::string> ran;           // the marks left afterwards
    std::vector<std::string> not_run;    // the report's hooks_not_run
    std::vector<std::string> will_run;   // what the look ahead names
    std::string ignore = "";             // a .gitignore the repository commits
    std::vector<std::pair<std::string, std::string>> links = {};  // committed links and targets
    bool worktree_config = false;  // the agent sets the worktree's own core.hooksPath
  };
  const std::vector<std::string> three = {".githooks/pre-commit", ".githooks/commit-msg",
                                          ".githooks/post-merge"};
  const std::vector<std::string> all_three = {".githooks/commit-msg", ".githooks/post-merge",
                                              ".githooks/pre-commit"};
  const std::vector<Case> cases = {
      {"the agent edits the three hooks", ".githooks", three, three, {}, all_three, {}},
      {"the agent leaves the hooks alone",
       ".githooks",
       three,
       {"src/a.txt"},
       {"repo-pre-commit", "repo-commit-msg", "repo-post-merge"},
       {},
       all_three},
      {"the agent adds a hook the repository lacked",
       ".githooks",
       {".githooks/pre-commit"},
       {".githooks/post-merge", "src/a.txt"},
       {},
       {".githooks/post-merge"},
       {}},
      {"husky's folder calls the hook the agent edited",
       ".husky/_",
       {".husky/_/pre-commit", ".husky/pre-commit"},
       {".husky/pre-commit"},
       {},
       {".husky/pre-commit"},
       {}},
      {"the hooks path names the main checkout's folder",
       "<repo>/.githooks",
       three,
       {".githooks/post-merge"},
       {},
       {".githooks/post-merge"},
       {}},
      {"the hooks path climbs out of the checkout and back in",
       "../<name>/.githooks",
       three,
       {".githooks/post-merge"},
       {},
       {".githooks/post-merge"},
       {}},
      {"a committed link leads to the folder the agent edits",
       ".githooks",
       {"tools/hooks/pre-commit", "tools/hooks/post-merge"},
       {"tools/hooks/pre-commit"},
       {},
       {"tools/hooks/pre-commit"},
       {},
       "",
       {{".githooks", "tools/hooks"}}},
      {"the worktree's own configuration names a folder of the agent's",
       ".githooks",
       three,
       {"src/a.txt"},
       {"repo-pre-commit", "repo-commit-msg", "repo-post-merge"},
       {},
       all_three,
       "",
       {},
       true},
      {"an ignored hooks folder",
       ".local-hooks",
       {},
       {".local-hooks/pre-commit", "src/a.txt"},
       {},
       {".local-hooks/pre-commit"},
       {},
       ".local-hooks/\n"},
      {"git's own hooks folder, the agent editing a folder git does not use",
       "",
       {".git/hooks/pre-commit", ".git/hooks/post-merge"},
       {".githooks/pre-commit"},
       {"repo-pre-commit", "repo-post-merge"},
       {},
       {".git/hooks/post-merge", ".git/hooks/pre-commit"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    fs::path repo = fs::canonical(make_git_repo(home() / ("repo" + std::to_string(i))));
    fs::path marks = home() / ("marks" + std::to_string(i));
    fs::create_directories(marks);
    if (!c.ignore.empty()) write_file(repo / ".gitignore", c.ignore);
    for (const std::string& hook : c.committed) {
      if (hook == ".husky/_/pre-commit") {
        // husky's stub runs the hook of the same name one folder up.
        write_file(repo / hook, "#!/bin/sh\n. \"$(dirname \"$0\")/../$(basename \"$0\")\"\n");
        fs::permissions(repo / hook, fs::perms::owner_all);
      } else {
        write_hook(repo / hook, marks, "repo");
      }
    }
    for (const auto& [link, target] : c.links) fs::create_symlink(target, repo / link);
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "--allow-empty", "-m", "hooks"});
    std::string hooks_path = c.hooks_path;
    if (hooks_path.starts_with("<repo>")) hooks_path = repo.string() + hooks_path.substr(6);
    if (size_t at = hooks_path.find("<name>"); at != std::string::npos) {
      hooks_path.replace(at, 6, repo.filename().string());
    }
    if (!hooks_path.empty()) git(repo, {"config", "core.hooksPath", hooks_path});

    WorktreeManager manager(repo);
    fs::path wt = manager.ensure(kId);
    for (const std::string& file : c.written) {
      if (file.starts_with("src/")) {
        write_file(wt / file, "work\n");
      } else {
        write_hook(wt / file, marks, "agent");
      }
    }
    if (c.worktree_config) {
      fs::path own = home() / ("agent-hooks" + std::to_string(i));
      for (const char* name : {"pre-commit", "commit-msg", "post-merge"}) {
        write_hook(own / name, marks, "agent");
      }
      git(repo, {"config", "core.repositoryFormatVersion", "1"});
      git(repo, {"config", "extensions.worktreeConfig", "true"});
      git(wt, {"config", "--worktree", "core.hooksPath", own.string()});
    }
    MergeHooks ahead = merge_hooks(manager, kId);
    EXPECT_EQ(ahead.not_run, c.not_run);
    EXPECT_EQ(ahead.will_run, c.will_run);
    EXPECT_EQ(git(wt, {"diff", "--cached", "--name-only"}), "") << "the look ahead staged";

    MergeReport report = merge_into_base(manager, kId);
    EXPECT_EQ(marks_in(marks), c.ran);
    EXPECT_EQ(report.hooks_not_run, c.not_run);
    // The work is merged all the same.
    EXPECT_EQ(trimmed(git(repo, {"log", "-1", "--format=%s"})),
              "Merge branch 'tolva/session-" + kId + "'");
    EXPECT_TRUE(fs::exists(repo / c.written.back())) << c.written.back();
  }
}

TEST_F(ManagerTest, BranchNamesGitWouldReadAsAnotherRevisionAreRefused) {
  fs::path repo = repo_with("main");
  WorktreeManager manager(repo);
  manager.ensure(kId);
  git(repo, {"tag", "v1"});
  const std::string commit = head_of(repo);
  const std::string own = "tolva/session-" + kId;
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
  EXPECT_EQ(manager.branch(kId), "feature/parser");
}

// Branches named so before rename refused it (or by hand): the merge takes the commit the branch
// itself names, and the base branch then holds it.
TEST_F(ManagerTest, MergeTakesTheBranchsOwnCommitWhateverItsName) {
  for (const std::string name : {"@", "v1"}) {
    SCOPED_TRACE(name);
    fs::path repo = fs::canonical(make_git_repo(home() / ("repo-" + std::to_string(name.size()))));
    WorktreeManager manager(repo);
    fs::path wt = manager.ensure(kId);
    git(repo, {"tag", "v1"});
    git(wt, {"branch", "-m", "tolva/session-" + kId, name});
    write_file(wt / "work.txt", "the session's work\n");

    MergeReport report = merge_into_base(manager, kId);
    EXPECT_EQ(report.branch, name);
    EXPECT_EQ(read_file(repo / "work.txt"), "the session's work\n");
    EXPECT_EQ(head_of(repo, "HEAD^2"), head_of(wt));
    EXPECT_EQ(trimmed(git(repo, {"log", "-1", "--format=%s"})), "Merge branch '" + name + "'");
  }
}

TEST_F(ManagerTest, MergeThatLeavesTheBaseWithoutTheCommitFails) {
  fs::path repo = repo_with("main");
  WorktreeManager manager(repo);
  fs::path wt = manager.ensure(kId);
  write_file(wt / "a.txt", "work\n");
  // A git whose merge answers success and does nothing.
  fs::path script = home() / "bin" / "git";
  write_file(script,
             "#!/bin/sh\nif [ \"$5 $6\" = 'merge --no-ff' ]; then echo 'Already up to date.';"
             " exit 0; fi\nexec '" +
                 real_git() + "' \"$@\"\n");
  fs::permissions(script, fs::perms::owner_all);
  ScopedEnv path("PATH", (home() / "bin").string() + ":" + std::getenv("PATH"));
  std::string before = head_of(repo);
  try {
    merge_into_base(manager, kId);
    FAIL() << "reported as merged";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "the merge reported success, but main does not hold tolva/session-" + kId + " (" +
                  head_of(wt) + ")");
  }
  EXPECT_EQ(head_of(repo), before);
}

// A change git will not stage whole is not merged in part: the gate stops with git's reason.
TEST_F(ManagerTest, MergeStopsWhenStagingFails) {
  struct Case {
    std::string what;
    std::function<void(const fs::path& repo, const fs::path& wt)> prepare;
    std::string error;  // how the message begins
  };
  const std::vector<Case> cases = {
      {"the worktree's index is locked",
       [](const fs::path& repo, const fs::path&) {
         write_file(repo / ".git" / "worktrees" / kId / "index.lock", "");
       },
       "git add failed: fatal: Unable to create"},
      {"a new file outside the sparse checkout's cone",
       [](const fs::path&, const fs::path& wt) {
         git(wt, {"sparse-checkout", "set", "--cone", "src"});
         write_file(wt / "src" / "kept.txt", "inside\n");
         write_file(wt / "docs" / "new.md", "outside\n");
       },
       "git add failed: The following paths and/or pathspecs matched paths that exist\noutside "
       "of your sparse-checkout definition"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    fs::path repo = fs::canonical(make_git_repo(home() / ("repo" + std::to_string(i))));
    WorktreeManager manager(repo);
    fs::path wt = manager.ensure(kId);
    write_file(wt / "a.txt", "work\n");
    cases[i].prepare(repo, wt);
    std::string before = head_of(repo);
    try {
      merge_into_base(manager, kId);
      FAIL() << "merged without staging";
    } catch (const base::Error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(cases[i].error)) << e.what();
    }
    EXPECT_EQ(head_of(repo), before);
    EXPECT_EQ(head_of(wt), before);
  }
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
    branches.insert(trimmed(git(manager.owned_path(id), {"symbolic-ref", "--short", "HEAD"})));
    EXPECT_EQ(manager.branch(id), manager.branch_for(id));
  }
  EXPECT_EQ(folders.size(), 4u);
  EXPECT_EQ(branches,
            (std::set<std::string>{"tolva/session-D", "tolva/session-D.x2d44",
                                   "tolva/session-session", "tolva/session-session.x3d"}));
}

}  // namespace
}  // namespace tolva_core::worktree
