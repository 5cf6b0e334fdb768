#include "tolva-core/src/converge/writeset.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/src/error.hpp"
#include "base/src/ids.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/scoped_cwd.hpp"
#include "base/testing/temp_home.hpp"

namespace tolva_core::converge {
namespace {

namespace fs = std::filesystem;
using base::testing::git;
using base::testing::make_git_repo;
using base::testing::read_file;
using base::testing::ScopedCwd;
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
      {"sp ace\t.txt", {1, 0}},
  };
  EXPECT_EQ(WriteSet::parse_per_file(diff), expected);
  EXPECT_EQ(WriteSet::from_per_file(expected),
            (WriteSet{{"b/inner.txt", "gone.txt", "sp ace\t.txt", "src/a.rs"}, 4, 3}));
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
  // The worktree's real index file, byte for byte.
  std::string index_bytes() { return read_file(repo_ / ".git/worktrees/wt/index"); }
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

// Ignored files git lists one by one are followed apart from the diff: each one the pass writes,
// makes or removes is named, while a folder git ignores whole (an install) is not looked into.
TEST_F(WriteSetTest, IgnoredFilesThePassTouchedAreNamedApart) {
  write_file(wt_ / ".gitignore", ".env\n*.log\nnode_modules/\n");
  git(wt_, {"add", ".gitignore"});
  git(wt_, {"commit", "-qm", "ignore"});
  write_file(wt_ / ".env", "KEY=1\n");
  write_file(wt_ / "old.log", "old\n");
  write_file(wt_ / "kept.log", "kept\n");
  write_file(wt_ / "node_modules/x/index.js", "x\n");
  Snapshot before = WriteSet::snapshot(wt_);
  EXPECT_EQ(before.ignored,
            (std::map<std::string, std::string>{{".env", base::sha256_hex24("KEY=1\n")},
                                                {"kept.log", base::sha256_hex24("kept\n")},
                                                {"old.log", base::sha256_hex24("old\n")}}));
  std::string index = index_bytes();

  write_file(wt_ / ".env", "KEY=2\n");
  fs::remove(wt_ / "old.log");
  write_file(wt_ / "src/new.log", "new\n");
  write_file(wt_ / "node_modules/x/index.js", "y\n");
  write_file(wt_ / "node_modules/y/index.js", "y\n");
  WriteSet written = WriteSet::since(wt_, before);
  EXPECT_EQ(written.ignored, (Paths{".env", "old.log", "src/new.log"}));
  EXPECT_TRUE(written.paths.empty());
  EXPECT_EQ(written.added + written.removed, 0u);
  EXPECT_EQ(index_bytes(), index);
}

// Changes staged before the fix pass, alone or with more on top, and a staged new file, are part
// of the state the pass started from: only what the pass changed after them counts.
TEST_F(WriteSetTest, StagedChangesBelongToTheSnapshot) {
  write_file(wt_ / "src/lib.rs", lines(5) + "staged\n");
  git(wt_, {"add", "src/lib.rs"});
  write_file(wt_ / "doomed.txt", lines(3) + "staged\n");
  git(wt_, {"add", "doomed.txt"});
  write_file(wt_ / "doomed.txt", lines(3) + "staged\nunstaged\n");
  write_file(wt_ / "added.txt", lines(2));
  git(wt_, {"add", "added.txt"});
  std::string index = index_state();
  Snapshot before = WriteSet::snapshot(wt_);
  ASSERT_TRUE(before.stash);
  EXPECT_TRUE(before.untracked.empty());
  EXPECT_EQ(WriteSet::since(wt_, before), WriteSet{});

  write_file(wt_ / "src/lib.rs", lines(5) + "staged\nfixed\n");
  write_file(wt_ / "added.txt", lines(1));
  EXPECT_EQ(WriteSet::since(wt_, before), (WriteSet{{"added.txt", "src/lib.rs"}, 1, 1}));
  EXPECT_EQ(index_state(), index);
}

// A state is the same exactly while every file not ignored is: tracked or not, staged or not.
TEST_F(WriteSetTest, StateFollowsEveryFileThatIsNotIgnored) {
  std::string index = index_state();
  const WorktreeState clean = WriteSet::state(wt_);
  EXPECT_TRUE(clean.exact());
  EXPECT_EQ(WriteSet::state(wt_), clean);

  write_file(wt_ / ".gitignore", "out/\n");
  const WorktreeState ignoring = WriteSet::state(wt_);
  EXPECT_NE(ignoring, clean);
  write_file(wt_ / "out/build.log", "ignored\n");
  EXPECT_EQ(WriteSet::state(wt_), ignoring);

  write_file(wt_ / "notes.txt", "a\n");
  const WorktreeState noted = WriteSet::state(wt_);
  EXPECT_NE(noted, ignoring);
  write_file(wt_ / "notes.txt", "b\n");
  EXPECT_NE(WriteSet::state(wt_), noted);
  write_file(wt_ / "notes.txt", "a\n");
  EXPECT_EQ(WriteSet::state(wt_), noted);

  write_file(wt_ / "src/lib.rs", lines(5) + "more\n");
  EXPECT_NE(WriteSet::state(wt_), noted);
  git(wt_, {"add", "src/lib.rs"});
  const WorktreeState staged = WriteSet::state(wt_);
  EXPECT_NE(staged, noted);
  write_file(wt_ / "src/lib.rs", lines(5));
  EXPECT_EQ(WriteSet::state(wt_), noted);
  EXPECT_TRUE(WriteSet::state(wt_).exact());
  git(wt_, {"reset", "-q"});
  EXPECT_EQ(index_state(), index);
}

// git pairs a new file with a deleted one as a rename, and with a changed one as a copy when the
// user's git looks for copies: the new file then counts only what differs from its source.
TEST_F(WriteSetTest, NewFilesCountAsGitPairsThemWithTrackedOnes) {
  Snapshot before = WriteSet::snapshot(wt_);
  fs::remove(wt_ / "doomed.txt");
  write_file(wt_ / "moved.txt", lines(3) + "moved\n");
  write_file(wt_ / "fresh.txt", "fresh\n");
  EXPECT_EQ(WriteSet::since(wt_, before), (WriteSet{{"fresh.txt", "moved.txt"}, 2, 0}));
  fs::remove(wt_ / "moved.txt");
  git(wt_, {"checkout", "--", "doomed.txt"});

  git(repo_, {"config", "diff.renames", "Copies"});
  write_file(wt_ / "src/lib.rs", lines(5) + "changed\n");
  write_file(wt_ / "src/copy.rs", lines(5) + "copied\n");
  EXPECT_EQ(WriteSet::since(wt_, before),
            (WriteSet{{"fresh.txt", "src/copy.rs", "src/lib.rs"}, 3, 0}));
  // Without copies the copy is a new file like any other.
  git(repo_, {"config", "diff.renames", "true"});
  EXPECT_EQ(WriteSet::since(wt_, before),
            (WriteSet{{"fresh.txt", "src/copy.rs", "src/lib.rs"}, 8, 0}));

  // A rename the pass staged loses its source to the new file that matches it exactly.
  git(wt_, {"mv", "doomed.txt", "staged.txt"});
  write_file(wt_ / "staged.txt", lines(3) + "s1\ns2\n");
  git(wt_, {"add", "staged.txt"});
  write_file(wt_ / "copy.txt", lines(3));
  EXPECT_EQ(WriteSet::since(wt_, before),
            (WriteSet{{"fresh.txt", "src/copy.rs", "src/lib.rs", "staged.txt"}, 13, 0}));
}

// New files outside a sparse checkout's cone are written as much as those inside it, with a
// sparse index too.
TEST_F(WriteSetTest, NewFilesOutsideASparseConeCount) {
  write_file(wt_ / "inside/a.rs", lines(1));
  git(wt_, {"add", "."});
  git(wt_, {"commit", "-qm", "inside"});
  git(wt_, {"sparse-checkout", "set", "--cone", "--sparse-index", "inside"});
  Snapshot before = WriteSet::snapshot(wt_);
  write_file(wt_ / "inside/new.rs", lines(2));
  write_file(wt_ / "outside/new.rs", lines(3));
  std::string index = index_state();
  WriteSet written = WriteSet::since(wt_, before);
  EXPECT_EQ(written, (WriteSet{{"inside/new.rs", "outside/new.rs"}, 5, 0}));
  EXPECT_EQ(index_state(), index);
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

  // Enough files to be hashed on several threads, each under its own name.
  std::string listing;
  std::map<std::string, std::string> expected;
  for (int i = 0; i < 500; ++i) {
    std::string name = fmt::format("many/f{}.txt", i);
    write_file(wt_ / name, lines(i % 7, name));
    listing += name + "\n";
    expected[name] = base::sha256_hex24(lines(i % 7, name));
  }
  EXPECT_EQ(WriteSet::untracked_with_hashes(wt_, listing), expected);
}

TEST_F(WriteSetTest, MeasuringNeverWritesOrLocksTheRealIndex) {
  // A tracked file rewritten with its own content: its cached stat data is stale, which any
  // refresh of the index would write back.
  write_file(wt_ / "src/lib.rs", lines(5));
  fs::last_write_time(wt_ / "src/lib.rs", fs::file_time_type::clock::now() + std::chrono::hours(1));
  write_file(wt_ / "doomed.txt", lines(3) + "pre\n");
  std::string before_bytes = index_bytes();

  Snapshot before = WriteSet::snapshot(wt_);
  ASSERT_TRUE(before.stash);
  EXPECT_EQ(index_bytes(), before_bytes);
  write_file(wt_ / "new.rs", lines(2));
  EXPECT_EQ(WriteSet::since(wt_, before), (WriteSet{{"new.rs"}, 2, 0}));
  EXPECT_EQ(index_bytes(), before_bytes);
  EXPECT_FALSE(fs::exists(repo_ / ".git/worktrees/wt/index.lock"));
}

// git trusts a file whose times and size match its index entry, unless the entry is as new as the
// index itself: a rewrite in the tick the index was written must still be read, through the
// worktree's `.git` and through the registered git folder alike, so no copy may restamp the index.
TEST_F(WriteSetTest, ARewriteInTheIndexsOwnTickIsCounted) {
  git(repo_, {"config", "core.checkStat", "minimal"});
  git(repo_, {"config", "core.trustctime", "false"});
  const fs::path file = wt_ / "src/lib.rs";
  const fs::path index = repo_ / ".git/worktrees/wt/index";
  const auto tick = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const std::optional<fs::path>& git_dir :
       {std::optional<fs::path>(), std::optional(repo_ / ".git/worktrees/wt")}) {
    write_file(file, lines(5));
    fs::last_write_time(file, tick);
    git(wt_, {"update-index", "--refresh"});
    fs::last_write_time(index, tick);
    Snapshot before = WriteSet::snapshot(wt_);
    write_file(file, lines(5, "LINE"));  // the same size
    fs::last_write_time(file, tick);
    EXPECT_EQ(WriteSet::since(wt_, before, git_dir), (WriteSet{{"src/lib.rs"}, 5, 5}))
        << (git_dir ? "through the registered git folder" : "through .git");
  }
}

TEST_F(WriteSetTest, FilesGitQuotesAreMeasuredUnderTheirOwnNames) {
  write_file(wt_ / "src/\xC3\xB1.rs", lines(2));
  git(wt_, {"add", "."});
  git(wt_, {"commit", "-qm", "tracked"});
  // Untracked before the fix pass: one left alone, one the pass edits.
  write_file(wt_ / "q\"uote.txt", lines(2));
  write_file(wt_ / "back\\slash.txt", lines(2));
  Snapshot before = WriteSet::snapshot(wt_);
  EXPECT_EQ(before.untracked,
            (std::map<std::string, std::string>{{"back\\slash.txt", base::sha256_hex24(lines(2))},
                                                {"q\"uote.txt", base::sha256_hex24(lines(2))}}));

  write_file(wt_ / "back\\slash.txt", lines(3));
  write_file(wt_ / "caf\xC3\xA9.txt", lines(1));
  write_file(wt_ / "tab\tname.txt", lines(1));
  write_file(wt_ / "src/\xC3\xB1.rs", lines(2) + "more\n");
  WriteSet written = WriteSet::since(wt_, before);
  EXPECT_EQ(written.paths,
            (Paths{"back\\slash.txt", "caf\xC3\xA9.txt", "src/\xC3\xB1.rs", "tab\tname.txt"}));
  EXPECT_EQ(written.added, 3u + 1u + 1u + 1u);
}

// The user's diff settings (the repository's local configuration) change no measurement.
TEST_F(WriteSetTest, UsersDiffSettingsChangeNothing) {
  fs::path external = home() / "external-diff";
  write_file(external, "#!/bin/sh\necho EXTERNAL\n");
  fs::permissions(external, fs::perms::owner_all);
  write_file(wt_ / "src/lib.rs", lines(5) + "pre\n");
  write_file(wt_ / "sub/old \xC3\xA9.txt", lines(2));
  Snapshot plain_before = WriteSet::snapshot(wt_);
  write_file(wt_ / "src/lib.rs", lines(4));
  write_file(wt_ / "sub/new \xC3\xA9.txt", lines(3));
  WriteSet plain = WriteSet::since(wt_, plain_before);
  EXPECT_EQ(plain, (WriteSet{{"src/lib.rs", "sub/new \xC3\xA9.txt"}, 3, 2}));
  Snapshot plain_after = WriteSet::snapshot(wt_);

  for (auto [key, value] : {std::pair<std::string, std::string>{"color.ui", "always"},
                            {"color.diff", "always"},
                            {"diff.external", external.string()},
                            {"diff.noprefix", "true"},
                            {"diff.mnemonicPrefix", "true"},
                            {"diff.relative", "true"},
                            {"core.quotePath", "true"}}) {
    git(repo_, {"config", key, value});
    Snapshot snapshot = WriteSet::snapshot(wt_);
    EXPECT_EQ(snapshot.untracked, plain_after.untracked) << key;
    EXPECT_EQ(WriteSet::since(wt_, plain_before), plain) << key;
    git(repo_, {"config", "--unset", key});
  }
}

TEST_F(WriteSetTest, RelativePathOfAMainCheckout) {
  // git names a main checkout's index relative to it.
  write_file(repo_ / "README.md", "edited before\n");
  std::string index = read_file(repo_ / ".git/index");
  ScopedCwd cwd(home());
  Snapshot before = WriteSet::snapshot("repo");
  ASSERT_TRUE(before.stash);
  write_file(repo_ / "new.rs", lines(4));
  EXPECT_EQ(WriteSet::since("repo", before), (WriteSet{{"new.rs"}, 4, 0}));
  EXPECT_EQ(read_file(repo_ / ".git/index"), index);
}

}  // namespace
}  // namespace tolva_core::converge
