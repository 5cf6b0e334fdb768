/*
 * Runs real git in temporary folders to pin what run_git returns and when it throws. A command
 * that starts gives back its outputs and status, even when git reports failure; a missing program
 * or folder raises an error that quotes the arguments.
 */
#include "tolva-core/src/worktree/git.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/src/error.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/temp_home.hpp"

namespace tolva_core::worktree {
namespace {

namespace fs = std::filesystem;

// Sets PATH for the length of a test and puts the old value back.
class ScopedPath {
 public:
  // Copies the old value before setenv replaces it. If PATH was unset, old_ stays empty and the
  // destructor unsets it again.
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_)
      setenv("PATH", old_->c_str(), 1);
    else
      unsetenv("PATH");
  }

 private:
  std::optional<std::string> old_;
};

class RunGitTest : public base::testing::HomeTest {};

TEST_F(RunGitTest, CollectsBothOutputsAndTheExitStatus) {
  fs::path repo = base::testing::make_git_repo(home() / "repo");
  GitOutput ok = run_git(repo, {"rev-parse", "--abbrev-ref", "HEAD"});
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.out, "main\n");
  EXPECT_EQ(ok.err, "");

  GitOutput bad = run_git(repo, {"rev-parse", "--verify", "no-such-branch"});
  EXPECT_FALSE(bad.success);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "fatal: Needed a single revision\n");
}

TEST_F(RunGitTest, InvalidUtf8IsReplaced) {
  fs::path repo = base::testing::make_git_repo(home() / "repo");
  // The byte e9 opens a three-byte UTF-8 sequence that the line break cuts short, so it becomes
  // U+FFFD, written ef bf bd below.
  base::testing::write_file(repo / "latin1.txt", "caf\xe9\n");
  base::testing::git(repo, {"add", "latin1.txt"});
  GitOutput out = run_git(repo, {"show", ":latin1.txt"});
  EXPECT_EQ(out.out, "caf\xef\xbf\xbd\n");
}

TEST_F(RunGitTest, InputIsClosed) {
  // `git hash-object --stdin` reads until the end of its input; with none it hashes nothing.
  fs::path repo = base::testing::make_git_repo(home() / "repo");
  // The expected value is the SHA-1 id of git's empty blob.
  GitOutput out = run_git(repo, {"hash-object", "--stdin"});
  EXPECT_EQ(out.out, "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\n");
}

TEST_F(RunGitTest, MissingGitIsAnErrorShowingTheArguments) {
  fs::create_directories(home() / "empty-bin");
  // PATH holds only an empty folder, so the lookup of git fails with error 2.
  ScopedPath path((home() / "empty-bin").string());
  try {
    run_git(home(), {"worktree", "list", "--porcelain"});
    FAIL() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.outermost(), R"(Failed to run git ["worktree", "list", "--porcelain"])");
    EXPECT_EQ(std::string(e.what()), R"(Failed to run git ["worktree", "list", "--porcelain"]: )"
                                     "No such file or directory (os error 2)");
  }
}

TEST_F(RunGitTest, MissingFolderIsAnError) {
  try {
    // git is on PATH here; the run fails because its working folder does not exist, and that must
    // throw rather than return an unsuccessful GitOutput.
    run_git(home() / "nowhere", {"status"});
    FAIL() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.outermost(), R"(Failed to run git ["status"])");
  }
}

}  // namespace
}  // namespace tolva_core::worktree
