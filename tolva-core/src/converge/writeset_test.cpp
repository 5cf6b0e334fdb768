#include "tolva-core/src/converge/writeset.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/src/error.hpp"
#include "base/src/ids.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/temp_home.hpp"

namespace tolva_core::converge {
namespace {

namespace fs = std::filesystem;
using base::testing::git;
using base::testing::make_git_repo;
using base::testing::write_file;
using Paths = std::vector<std::string>;

std::string lines(int n, std::string_view word = "line") {
  std::string text;
  for (int i = 0; i < n; ++i) text += fmt::format("{} {}\n", word, i);
  return text;
}

TEST(WriteSetParseTest, CountsLinesUnderTheirFile) {
  std::string diff =
      "diff --git a/src/a.rs b/src/a.rs\n"
      "index 1..2 100644\n"
      "--- a/src/a.rs\n"
      "+++ b/src/a.rs\n"
      "@@ -1,2 +1,3 @@\n"
      "-old\n"
      "+new\r\n"
      "+more\n"
      "+++not a header\n"
      "--- also not counted\n"
      "\\ No newline at end of file\n"
      "diff --git a/gone.txt b/gone.txt\n"
      "deleted file mode 100644\n"
      "--- a/gone.txt\n"
      "+++ /dev/null\n"
      "@@ -1,2 +0,0 @@\n"
      "-x\n"
      "-y\n"
      "diff --git a/b/inner.txt b/b/inner.txt\n"
      "--- a/b/inner.txt\n"
      "+++ b/b/inner.txt\n"
      "+z\n"
      "diff --git \"a/sp ace\\t.txt\" \"b/sp ace\\t.txt\"\n"
      "--- \"a/sp ace\\t.txt\"\n"
      "+++ \"b/sp ace\\t.txt\"\n"
      "+q\n"
      "diff --git a/img.png b/img.png\n"
      "Binary files a/img.png and b/img.png differ\n"
      "diff --git a/old.txt b/new.txt\n"
      "similarity index 100%\n"
      "rename from old.txt\n"
      "rename to new.txt\n";
  PerFileCounts expected = {
      {"src/a.rs", {2, 1}},
      {"gone.txt", {0, 2}},
      {"b/inner.txt", {1, 0}},
      {"\"b/sp ace\\t.txt\"", {1, 0}},
  };
  EXPECT_EQ(WriteSet::parse_per_file(diff), expected);
  EXPECT_EQ(WriteSet::from_per_file(expected),
            (WriteSet{{"\"b/sp ace\\t.txt\"", "b/inner.txt", "gone.txt", "src/a.rs"}, 4, 3}));
}

TEST(WriteSetParseTest, AddedLineStartingWithPlusesAndABlankMovesThePath) {
  std::string diff =
      "diff --git a/a.txt b/a.txt\n"
      "+++ b/a.txt\n"
      "+one\n"
      "+++ weird\n"
      "+two\n"
      "-\n"
      "diff --git nothing here\n"
      "+orphan\n";
  EXPECT_EQ(WriteSet::parse_per_file(diff), (PerFileCounts{{"a.txt", {1, 0}}, {"weird", {1, 1}}}));
  EXPECT_TRUE(WriteSet::parse_per_file("+before any header\n").empty());
}

class WriteSetTest : public base::testing::HomeTest {
 protected:
  void SetUp() override {
    repo_ = make_git_repo(home() / "repo");
    write_file(repo_ / "src/lib.rs", lines(5));
    write_file(repo_ / "doomed.txt", lines(3));
    write_file(repo_ / "logo.bin", std::string("\0\1\2\3", 4));
    git(repo_, {"add", "."});
    git(repo_, {"commit", "-qm", "files"});
    git(repo_, {"worktree", "add", "-q", "-b", "session", (home() / "wt").string()});
    wt_ = home() / "wt";
  }
  // What the index holds, so a test can see that measuring never changed it.
  std::string index_state() { return git(wt_, {"ls-files", "--stage"}); }
  fs::path repo_;
  fs::path wt_;
};

TEST_F(WriteSetTest, CleanWorktreeHasNoStashAndDiffsAgainstHead) {
  Snapshot before = WriteSet::snapshot(wt_);
  EXPECT_EQ(before, Snapshot{});
  write_file(wt_ / "new.rs", lines(10));
  std::string index = index_state();
  WriteSet written = WriteSet::since(wt_, before);
  EXPECT_EQ(written, (WriteSet{{"new.rs"}, 10, 0}));
  EXPECT_EQ(index_state(), index);
  EXPECT_EQ(git(wt_, {"status", "--porcelain"}), "?? new.rs\n");
}

TEST_F(WriteSetTest, OnlyWhatTheFixPassWroteCounts) {
  // Changes that were there before the fix pass: a tracked edit and an untracked file.
  write_file(wt_ / "src/lib.rs", lines(5) + "pre\n");
  write_file(wt_ / "notes.txt", lines(4, "note"));
  write_file(wt_ / "scratch.txt", lines(2, "s"));
  Snapshot before = WriteSet::snapshot(wt_);
  ASSERT_TRUE(before.stash);
  EXPECT_EQ(before.stash->size(), 40u);
  EXPECT_EQ(before.untracked, (std::map<std::string, std::string>{
                                  {"notes.txt", base::sha256_hex24(lines(4, "note"))},
                                  {"scratch.txt", base::sha256_hex24(lines(2, "s"))}}));
  std::string index = index_state();

  // The fix pass.
  write_file(wt_ / "src/lib.rs", "line 0\nchanged\nline 2\nline 3\nline 4\npre\n");
  write_file(wt_ / "scratch.txt", lines(2, "s") + "s 2\n");
  fs::remove(wt_ / "doomed.txt");
  write_file(wt_ / "logo.bin", std::string("\0"
                                           "999",
                                           4));
  write_file(wt_ / "tests/new_test.rs", lines(3, "fn"));

  WriteSet written = WriteSet::since(wt_, before);
  EXPECT_EQ(written.paths, (Paths{"doomed.txt", "scratch.txt", "src/lib.rs", "tests/new_test.rs"}));
  EXPECT_EQ(written.added, 1u + 3u + 3u);  // src/lib.rs, scratch.txt in full, the new test
  EXPECT_EQ(written.removed, 3u + 1u);     // doomed.txt, src/lib.rs
  EXPECT_EQ(index_state(), index);
  for (const auto& entry : fs::directory_iterator(repo_ / ".git/worktrees/wt")) {
    EXPECT_EQ(entry.path().filename().string().find("tolva"), std::string::npos) << entry.path();
  }
}

TEST_F(WriteSetTest, StaleStashMakesTheDiffFail) {
  Snapshot gone{std::string(40, 'f'), {}};
  try {
    WriteSet::since(wt_, gone);
    FAIL() << "a missing stash commit was diffed";
  } catch (const base::Error& e) {
    std::string text = e.what();
    EXPECT_TRUE(text.starts_with("git diff failed: fatal: ")) << text;
  }
}

TEST_F(WriteSetTest, OutsideARepositorySnapshotFails) {
  fs::create_directories(home() / "plain");
  try {
    WriteSet::snapshot(home() / "plain");
    FAIL() << "a folder outside git was snapshotted";
  } catch (const base::Error& e) {
    std::string text = e.what();
    EXPECT_TRUE(text.starts_with("git stash create failed: fatal: not a git repository")) << text;
  }
  try {
    WriteSet::snapshot(home() / "missing");
    FAIL() << "a missing folder was snapshotted";
  } catch (const base::Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("could not run git stash create: ")) << e.what();
  }
}

TEST_F(WriteSetTest, UntrackedListingSkipsBlankLinesAndKeepsUnreadableFiles) {
  write_file(wt_ / "a.txt", "a");
  write_file(wt_ / " b.txt", "b");
  fs::create_directories(wt_ / "dir");
  auto map =
      WriteSet::untracked_with_hashes(wt_, "a.txt\r\n\n   \n b.txt\nmissing.txt\ndir\na.txt");
  EXPECT_EQ(map, (std::map<std::string, std::string>{{" b.txt", base::sha256_hex24("b")},
                                                     {"a.txt", base::sha256_hex24("a")},
                                                     {"dir", ""},
                                                     {"missing.txt", ""}}));
  EXPECT_EQ(WriteSet::hash_file(wt_, "missing.txt"), std::nullopt);
}

}  // namespace
}  // namespace tolva_core::converge
