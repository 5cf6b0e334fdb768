/*
 * Checks the worktree and line-based status readers, the path comparison and the JSON form of two
 * records. The readers are fed literal git output, so no repository is needed. Parsed worktrees
 * are compared either as compact JSON, which covers every field at once, or field by field where
 * only a few matter.
 */
#include "tolva-core/src/worktree/porcelain.hpp"

#include <gtest/gtest.h>

#include "base/src/record.hpp"

namespace tolva_core::worktree {
namespace {

// Writes one JSON object per line, so a single string comparison checks the count, the order and
// the fields of the entries.
std::string compact(const std::vector<ExistingWorktree>& list) {
  std::string text;
  for (const auto& w : list) text += base::json::to_compact(w) + "\n";
  return text;
}

TEST(WorktreeList, ReadsMainLinkedDetachedAndBareEntries) {
  const std::string output =
      "worktree /src/app\n"
      "HEAD 1111111111111111111111111111111111111111\n"
      "branch refs/heads/main\n"
      "\n"
      "worktree /home/u/.tolva/worktrees/app-abcdef/s1\n"
      "HEAD 2222222222222222222222222222222222222222\n"
      "branch refs/heads/tolva/session-s1\n"
      "locked\n"
      "\n"
      "worktree /tmp/detached\n"
      "HEAD 3333333333333333333333333333333333333333\n"
      "detached\n"
      "prunable gitdir file points to non-existent location\n"
      "\n"
      "worktree /srv/bare.git\n"
      "bare\n"
      "\n"
      "worktree /tmp/odd\n"
      "branch other\n"
      "\n";
  // The listed folder has a trailing slash and the entry does not, so is_main holds only if the
  // paths are compared by component. The HEAD, locked, prunable and bare lines leave no trace in
  // the result.
  EXPECT_EQ(compact(parse_worktree_list(output, "/src/app/")),
            R"({"path":"/src/app","branch":"main","is_main":true,"detached":false}
{"path":"/home/u/.tolva/worktrees/app-abcdef/s1","branch":"tolva/session-s1","is_main":false,"detached":false}
{"path":"/tmp/detached","branch":"","is_main":false,"detached":true}
{"path":"/srv/bare.git","branch":"","is_main":false,"detached":false}
{"path":"/tmp/odd","branch":"other","is_main":false,"detached":false}
)");
}

TEST(WorktreeList, KeepsTheLastEntryWithoutAFinalBlankLine) {
  const std::string output =
      "worktree /src/app\r\nbranch refs/heads/main\r\n\r\nworktree /src/wt\nbranch refs/heads/x";
  auto list = parse_worktree_list(output, "/src/app");
  // An ASSERT, since the lines below index both entries and must not run on a shorter list.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].path, "/src/app");
  EXPECT_TRUE(list[0].is_main);
  EXPECT_EQ(list[1].path, "/src/wt");
  EXPECT_EQ(list[1].branch, "x");
}

TEST(WorktreeList, BranchWithoutAPathIsDropped) {
  const std::string output =
      "branch refs/heads/stray\n\n"
      "worktree /a\nworktree /b\n\n"  // a later path replaces an earlier one
      "worktree /c\n";
  auto list = parse_worktree_list(output, "/x");
  // Three groups give two entries: the first has a branch but no path, and the second has two
  // paths but yields one entry.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].path, "/b");
  // Empty because the stray branch was cleared at the blank line before this entry began.
  EXPECT_EQ(list[0].branch, "");
  EXPECT_EQ(list[1].path, "/c");
  EXPECT_TRUE(parse_worktree_list("", "/x").empty());
}

TEST(SameComponents, IgnoresRepeatedAndTrailingSeparators) {
  EXPECT_TRUE(same_components("/a/b", "/a/b/"));
  EXPECT_TRUE(same_components("/a//b", "/a/./b"));
  EXPECT_FALSE(same_components("/a/b", "a/b"));
  EXPECT_FALSE(same_components("/a/b", "/a/b/c"));
  // ".." is not folded away, as what it leads to may depend on symbolic links.
  EXPECT_FALSE(same_components("/a/../b", "/b"));
  EXPECT_FALSE(same_components("./a", "a"));
}

TEST(StatusPorcelain, TakesWhatFollowsTheStatusColumns) {
  const std::string output =
      " M README.md\n"
      "?? \"a b.txt\"\n"
      "R  old.txt -> new.txt\r\n"
      "   \n"
      "\n"
      "A  src/\xc3\xa9t\xc3\xa9.rs\n"
      "?? \n"
      "MM\n"
      "AB\xc3\xa9x\n"  // the fourth byte does not begin a character: the line stays whole
      "?? trailing   ";
  EXPECT_EQ(
      parse_status_porcelain(output),
      (std::vector<std::string>{"README.md", "\"a b.txt\"", "old.txt -> new.txt",
                                "src/\xc3\xa9t\xc3\xa9.rs", "", "MM", "AB\xc3\xa9x", "trailing"}));
  EXPECT_TRUE(parse_status_porcelain("").empty());
}

TEST(Records, WriteTheirKeysInOrder) {
  // The comparison is on text, so reordering or renaming a key in the record's field list fails
  // here even if the values are right.
  EXPECT_EQ(base::json::to_compact(WorktreeStatus{"s1", "tolva/session-s1", "/w/s1", 3}),
            R"({"session_id":"s1","branch":"tolva/session-s1","path":"/w/s1","changed_files":3})");
  EXPECT_EQ(
      base::json::to_compact(
          MergeReport{"tolva/session-s1", "main", "abc", "Merge made", {".githooks/pre-commit"}}),
      R"({"branch":"tolva/session-s1","base_branch":"main","base_before":"abc","summary":"Merge made",)"
      R"("hooks_not_run":[".githooks/pre-commit"]})");
}

}  // namespace
}  // namespace tolva_core::worktree
