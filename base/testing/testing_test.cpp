/*
 * Checks the temporary HOME that tests run in, and the git and file helpers used inside it.
 * Variables are read through env(), which tells an unset variable from an empty one, so the tests
 * can check that a variable was unset again and not just emptied. The repository tests build below
 * the current HOME, so what they make goes away with that folder.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/testing/git_repo.hpp"
#include "base/testing/temp_home.hpp"

namespace base::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Copies the value at once, because the pointer from getenv may stop being valid after a later
// setenv or unsetenv, and these tests change variables between reads.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// HOME as the program found it, read while loading, before any test's home is made.
const std::optional<std::string> kHomeAtLoad = env("HOME");

// An empty TMPDIR counts as unset, so both cases give /tmp.
std::string temp_root() {
  auto tmpdir = env("TMPDIR");
  return tmpdir && !tmpdir->empty() ? *tmpdir : "/tmp";
}

TEST(TempHome, EveryTestRunsInATemporaryHome) {
  auto home = env("HOME");
  ASSERT_TRUE(home);
  // Both sides are optionals, so this also holds when the program was started with no HOME.
  EXPECT_NE(home, kHomeAtLoad);
  EXPECT_THAT(*home, StartsWith(temp_root()));
  EXPECT_TRUE(fs::is_directory(*home));
  EXPECT_EQ(env("GIT_CONFIG_GLOBAL"), "/dev/null");
}

TEST(TempHome, RestoresEveryVariableAndRemovesTheFolder) {
  // Two variables that are set and one that is unset cover both ways of restoring: putting an old
  // value back and unsetting again.
  setenv("CLAUDE_CLI_PATH", "/opt/fake-claude", 1);
  setenv("TMUX", "/tmp/tmux-0/default,1,0", 1);
  unsetenv("GIT_CONFIG_NOSYSTEM");
  const auto outer_home = env("HOME");
  fs::path made;
  {
    // The inner block ends this home's life before the checks that follow it; made is a copy of
    // the path that outlives it.
    TempHome home;
    made = home.path();
    EXPECT_EQ(env("HOME"), made.string());
    EXPECT_TRUE(fs::is_directory(made));
    EXPECT_EQ(env("CLAUDE_CLI_PATH"), std::nullopt);
    EXPECT_EQ(env("TMUX"), std::nullopt);
    EXPECT_EQ(env("GIT_CONFIG_NOSYSTEM"), "1");
    write_file(made / "sub" / "locked" / "file", "x");
    // Without write permission on the folder an ordinary user cannot delete the file in it, so the
    // destructor has to cope with that for the folder to be gone afterwards.
    fs::permissions(made / "sub" / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  }
  EXPECT_EQ(env("HOME"), outer_home);
  EXPECT_EQ(env("CLAUDE_CLI_PATH"), "/opt/fake-claude");
  EXPECT_EQ(env("TMUX"), "/tmp/tmux-0/default,1,0");
  EXPECT_EQ(env("GIT_CONFIG_NOSYSTEM"), std::nullopt);
  EXPECT_FALSE(fs::exists(made));
}

class HomeFixture : public HomeTest {};

TEST_F(HomeFixture, HomeIsTheFixturesFolder) {
  EXPECT_EQ(env("HOME"), home().string());
  EXPECT_TRUE(fs::is_directory(home()));
}

TEST(GitRepo, MakesOneCommitOnTheNamedBranch) {
  const fs::path home = *env("HOME");
  // The helper hands back the folder it was given and, with no branch named, uses main.
  EXPECT_EQ(make_git_repo(home / "default"), home / "default");
  fs::path trunk = make_git_repo(home / "nested" / "trunk", "trunk");
  struct Case {
    fs::path repo;
    std::string branch;
  };
  // The expected texts end in a newline because git() returns the output untrimmed.
  for (const auto& c : {Case{home / "default", "main\n"}, Case{trunk, "trunk\n"}}) {
    EXPECT_EQ(git(c.repo, {"rev-parse", "--abbrev-ref", "HEAD"}), c.branch);
    EXPECT_EQ(git(c.repo, {"log", "--format=%s"}), "first commit\n");
    EXPECT_EQ(git(c.repo, {"ls-files"}), "README.md\n");
    EXPECT_EQ(git(c.repo, {"status", "--porcelain"}), "");
  }
}

TEST(GitRepo, GitIgnoresTheGlobalConfiguration) {
  const fs::path home = *env("HOME");
  write_file(home / ".gitconfig", "[alias]\n\tzz = log\n");
  fs::path repo = make_git_repo(home / "repo");
  // The alias is in the file git would normally read as global configuration. With
  // GIT_CONFIG_GLOBAL set to /dev/null it is not found, git exits with a failure and git() throws.
  EXPECT_THROW(git(repo, {"config", "--get", "alias.zz"}), std::runtime_error);
}

TEST(GitRepo, FailureCarriesTheCommandAndItsStandardError) {
  fs::path repo = make_git_repo(fs::path(*env("HOME")) / "repo");
  try {
    git(repo, {"rev-parse", "--verify", "no-such-ref"});
    // Without this, a git() that returned normally would let the test pass with nothing checked.
    FAIL() << "git succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("git rev-parse --verify no-such-ref"));
    EXPECT_THAT(e.what(), HasSubstr("fatal: Needed a single revision"));
  }
}

TEST(GitRepo, ManyFilesCommitsABranchOfTheChangeAndWritesItInAWorktree) {
  const fs::path home = *env("HOME");
  fs::path repo = make_git_repo(home / "repo");
  const ManyFiles files(4);
  files.commit_with_branch(repo, "feature");
  EXPECT_EQ(git(repo, {"rev-parse", "--abbrev-ref", "HEAD"}), "main\n");
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "");
  // Three dots compare feature with the point where it left main, so the list holds just what the
  // branch changed.
  EXPECT_EQ(git(repo, {"diff", "--name-only", "main...feature"}),
            "src/m0/f0.rs\nsrc/m1/f1.rs\nsrc/m2/f2.rs\nsrc/m3/f3.rs\n");
  EXPECT_EQ(read_file(repo / ManyFiles::name(1)), "fn f1() {\n    let x = 1;\n}\n");

  fs::path worktree = home / "wt";
  git(repo, {"worktree", "add", "-q", "-b", "session", worktree.string(), "main"});
  // The second round shows that writing the change again leaves the same state and does not pile
  // up edits or files.
  for (int twice = 0; twice < 2; ++twice) {
    files.write_worktree_change(worktree);
    // Even-numbered files are changed in place and odd-numbered ones get a new file beside them:
    // of 4 files, 0 and 2 show as modified, 1 and 3 as untracked.
    EXPECT_EQ(git(worktree, {"status", "--porcelain", "-uall"}),
              " M src/m0/f0.rs\n M src/m2/f2.rs\n?? src/m1/f1.rs.new.rs\n?? src/m3/f3.rs.new.rs\n");
  }
  EXPECT_EQ(read_file(worktree / "src/m3/f3.rs.new.rs"), "fn f3() {\n    let x = 3 + 1;\n}\n");
}

TEST(Files, WriteFileMakesFoldersAndReadFileReadsItBack) {
  const fs::path file = fs::path(*env("HOME")) / "a" / "b" / "c.txt";
  // The length is given because a plain literal would stop at the nul: 3 + 1 + 5 + 1 + 8 = 18
  // bytes.
  write_file(file, std::string("two\nlines\0with nul", 18));
  EXPECT_EQ(read_file(file), std::string("two\nlines\0with nul", 18));
  EXPECT_THROW(read_file(file.parent_path() / "missing"), std::runtime_error);
}

}  // namespace
}  // namespace base::testing
