#include "tolva-core/src/worktree/merge_gate.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>

#include "base/src/error.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/scoped_env.hpp"
#include "tolva-core/src/worktree/manager.hpp"
#include "tolva-core/src/worktree/records.hpp"
#include "tolva-core/src/worktree/testing/worktree_fixture.hpp"

namespace tolva_core::worktree {
namespace {

using namespace testing;

class MergeGateTest : public WorktreeTest {};

TEST_F(MergeGateTest, MergeGateRefusesOverTheUsersEditsSayingSoAndAbortsOnlyAMergeItStarted) {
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

TEST_F(MergeGateTest, MergeGateLeavesAMergeTheUserStartedMeanwhile) {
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

TEST_F(MergeGateTest, MergeGateRunsItsStepsInOrder) {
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

TEST_F(MergeGateTest, DetachedSessionWorktreeMergesTheSessionBranch) {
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
TEST_F(MergeGateTest, HooksTheSessionWroteNeverRunInTheGate) {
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

// Branches named so before rename refused it (or by hand): the merge takes the commit the branch
// itself names, and the base branch then holds it.
TEST_F(MergeGateTest, MergeTakesTheBranchsOwnCommitWhateverItsName) {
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

TEST_F(MergeGateTest, MergeThatLeavesTheBaseWithoutTheCommitFails) {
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
TEST_F(MergeGateTest, MergeStopsWhenStagingFails) {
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

}  // namespace
}  // namespace tolva_core::worktree
