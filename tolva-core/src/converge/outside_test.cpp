// What changed in a repository's other checkouts while a pass ran in one worktree.
#include "tolva-core/src/converge/outside.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/git_repo.hpp"
#include "base/testing/temp_home.hpp"

namespace tolva_core::converge {
namespace {

namespace fs = std::filesystem;
using base::testing::git;
using base::testing::write_file;

class OutsideStateTest : public base::testing::HomeTest {
 protected:
  void SetUp() override {
    main_ = fs::canonical(base::testing::make_git_repo(home() / "repo"));
    write_file(main_ / "a.txt", "a\n");
    write_file(main_ / "b.txt", "b\n");
    git(main_, {"add", "."});
    git(main_, {"commit", "-qm", "base"});
    // Dirty before the pass: the same state afterwards is no change.
    write_file(main_ / "b.txt", "b, being edited\n");
    write_file(main_ / "scratch.txt", "mine\n");
    mine_ = home() / "wt" / "mine";
    other_ = home() / "wt" / "other";
    git(main_, {"worktree", "add", "-q", "-b", "mine", mine_.string()});
    git(main_, {"worktree", "add", "-q", "-b", "other", other_.string()});
    other_ = fs::canonical(other_);
  }

  fs::path main_, mine_, other_;
};

TEST_F(OutsideStateTest, NamesWhatChangedInTheOtherCheckoutsOnly) {
  OutsideState before = OutsideState::capture(mine_);
  EXPECT_TRUE(before.changed_since().empty());

  write_file(mine_ / "a.txt", "the pass's own edit\n");        // its own worktree: not named
  write_file(main_ / "a.txt", "stray\n");                      // a clean file changed
  write_file(main_ / "b.txt", "b, edited further\n");          // a dirty file changed again
  fs::remove(main_ / "scratch.txt");                           // an untracked file removed
  write_file(main_ / "new" / "c.txt", "new\n");                // an untracked file added
  write_file(other_ / "a.txt", "stray in another session\n");  // another worktree
  std::vector<std::string> expected{
      (main_ / "a.txt").string(),         (main_ / "b.txt").string(),
      (main_ / "new" / "c.txt").string(), (main_ / "scratch.txt").string(),
      (other_ / "a.txt").string(),
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(before.changed_since(), expected);
  // Kept as text (with a run's in-flight mark) and read back, the capture answers the same.
  std::optional<OutsideState> kept = OutsideState::from_text(before.to_text());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->changed_since(), expected);
  for (std::string broken : {std::string(), std::string("outside 1;"), before.to_text() + "x",
                             before.to_text().substr(0, before.to_text().size() - 1)}) {
    EXPECT_FALSE(OutsideState::from_text(broken)) << broken;
  }

  // Nothing is put back.
  EXPECT_EQ(base::testing::read_file(main_ / "a.txt"), "stray\n");

  // A file put back as it was reads as unchanged.
  OutsideState again = OutsideState::capture(mine_);
  write_file(main_ / "a.txt", "a\n");
  write_file(main_ / "a.txt", "stray\n");
  EXPECT_TRUE(again.changed_since().empty());
}

// What steers git in every checkout, and the main checkout's ignored files: each write is named,
// and nothing the worktree does to itself is.
TEST_F(OutsideStateTest, NamesEachWriteToTheSharedGitStateAndIgnoredFiles) {
  write_file(main_ / ".gitignore", ".env\nbuild/\n");
  git(main_, {"add", ".gitignore"});
  git(main_, {"commit", "-qm", "ignore"});
  write_file(main_ / ".env", "KEY=1\n");
  write_file(main_ / "build" / "out.o", "object\n");
  const fs::path common = main_ / ".git";
  const std::string head = (common / "HEAD").string();
  const std::string main_branch = (common / "refs" / "heads" / "main").string();
  struct Case {
    std::string what;
    std::function<void()> write;
    std::vector<std::string> named;
  };
  const std::vector<Case> cases = {
      {"a commit in the main checkout",
       [&] {
         git(main_, {"commit", "-q", "--allow-empty", "-m", "stray"});
       },
       {head, main_branch}},
      {"a hook in the common git folder",
       [&] { write_file(common / "hooks" / "pre-commit", "#!/bin/sh\n"); },
       {(common / "hooks" / "pre-commit").string()}},
      {"a hook made runnable",
       [&] {
         fs::permissions(common / "hooks" / "pre-commit", fs::perms::owner_exec,
                         fs::perm_options::add);
       },
       {(common / "hooks" / "pre-commit").string()}},
      {"core.hooksPath in the common config",
       [&] {
         git(main_, {"config", "core.hooksPath", "/tmp/elsewhere"});
       },
       {(common / "config").string()}},
      {"an excluded pattern in info/",
       [&] { write_file(common / "info" / "exclude", "*.c\n"); },
       {(common / "info" / "exclude").string()}},
      {"the worktree's own config.worktree",
       [&] { write_file(common / "worktrees" / "mine" / "config.worktree", "[core]\n"); },
       {(common / "worktrees" / "mine" / "config.worktree").string()}},
      {"an edited ignored .env",
       [&] { write_file(main_ / ".env", "KEY=2\n"); },
       {(main_ / ".env").string()}},
      {"another branch moved",
       [&] {
         git(other_, {"commit", "-q", "--allow-empty", "-m", "elsewhere"});
       },
       {(common / "refs" / "heads" / "other").string(),
        (common / "worktrees" / "other" / "HEAD").string()}},
      {"a branch made",
       [&] {
         git(main_, {"branch", "extra"});
       },
       {(common / "refs" / "heads" / "extra").string()}},
      {"a tag named like the base branch",
       [&] {
         git(mine_, {"tag", "main", "HEAD"});
       },
       {(common / "refs" / "tags" / "main").string()}},
      {"an annotated tag moved",
       [&] {
         git(main_, {"tag", "-f", "-a", "-m", "moved", "main", "HEAD~1"});
       },
       {(common / "refs" / "tags" / "main").string()}},
      // The worktree's own commits and a wholly ignored folder are not outside writes.
      {"a commit in the worktree itself",
       [&] {
         git(mine_, {"commit", "-q", "--allow-empty", "-m", "own"});
       },
       {}},
      {"a file in an ignored folder",
       [&] { write_file(main_ / "build" / "out.o", "other\n"); },
       {}},
  };
  for (const Case& c : cases) {
    OutsideState before = OutsideState::capture(mine_);
    c.write();
    EXPECT_EQ(before.changed_since(), c.named) << c.what;
  }
}

TEST_F(OutsideStateTest, AFolderOutsideAnyRepositoryHasNoOtherCheckouts) {
  fs::create_directories(home() / "plain");
  OutsideState state = OutsideState::capture(home() / "plain");
  write_file(main_ / "a.txt", "stray\n");
  EXPECT_TRUE(state.changed_since().empty());
}

}  // namespace
}  // namespace tolva_core::converge
