/*
 * Pins how a diff is cut into sections of path and text, and how glob filtering then drops whole
 * sections while leaving the rest as they were. Splitting is checked on git diffs, on plain
 * unified diffs and on text that is no diff. The filter tests build on the same split: a section
 * with a path is matched against the include and exclude patterns, and one without a path stays.
 */
#include "pelrin-core/src/diff/sections.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/git_repo.hpp"
#include "base/testing/temp_home.hpp"

namespace pelrin_core::diff {
namespace {

// Holds a changed, a deleted and a lock file in this order. The tests index the sections by it and
// cut their expected texts at the "diff --git" lines.
constexpr std::string_view kGitDiff =
    "diff --git a/src/a.rs b/src/a.rs\n"
    "index 1..2 100644\n"
    "--- a/src/a.rs\n"
    "+++ b/src/a.rs\n"
    "@@ -1 +1 @@\n"
    "-old\n"
    "+new\n"
    "diff --git a/gone.txt b/gone.txt\n"
    "deleted file mode 100644\n"
    "--- a/gone.txt\n"
    "+++ /dev/null\n"
    "@@ -1 +0,0 @@\n"
    "-bye\n"
    "diff --git a/Cargo.lock b/Cargo.lock\n"
    "--- a/Cargo.lock\n"
    "+++ b/Cargo.lock\n"
    "@@ -1 +1 @@\n"
    "-1\n"
    "+2\n";

TEST(SectionsTest, GitDiffWithPreamble) {
  std::string diff = "From: someone\nSubject: x\n" + std::string(kGitDiff);
  std::vector<DiffSection> sections = split_diff_sections(diff);
  ASSERT_EQ(sections.size(), 4u);
  // Text before the first header becomes a section of its own with an empty path, so the files
  // start at index 1.
  EXPECT_EQ(sections[0], (DiffSection{"", "From: someone\nSubject: x\n"}));
  EXPECT_EQ(sections[1].path, "src/a.rs");
  EXPECT_EQ(sections[1].text, std::string(kGitDiff.substr(0, kGitDiff.find("diff --git a/gone"))));
  EXPECT_EQ(sections[2].path, "gone.txt");  // a deleted file keeps its name from the header
  EXPECT_EQ(sections[3].path, "Cargo.lock");
  // The section texts joined in order give back the input, so no byte of a git diff is lost or
  // moved.
  std::string joined;
  for (const auto& s : sections) joined += s.text;
  EXPECT_EQ(joined, diff);
}

TEST(SectionsTest, PlainUnifiedDiff) {
  std::string diff =
      "--- a/one.rs\n"
      "+++ b/one.rs\n"
      "@@ -1 +1 @@\n"
      "-a\n"
      "+b\n"
      "--- a/x\n"
      "+++ b/x\n"
      "@@ -1 +1 @@\n"
      "-c\n"
      "+d\n"
      "--- a/deleted\n"
      "+++ /dev/null\n"
      "@@ -1 +0,0 @@\n"
      "-e";
  std::vector<DiffSection> sections = split_diff_sections(diff);
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[0].path, "one.rs");
  EXPECT_EQ(sections[1], (DiffSection{"x", "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-c\n+d\n"}));
  EXPECT_EQ(sections[2].path, "");  // the deleted file names only /dev/null
  // The input stops at "-e" without a newline, yet the expected text ends with one.
  EXPECT_EQ(sections[2].text, "--- a/deleted\n+++ /dev/null\n@@ -1 +0,0 @@\n-e\n");

  // A "+++ " on the first line starts there; one without a "--- " before it starts at itself.
  std::vector<DiffSection> bare = split_diff_sections("+++ b/first\n+x\nnoise\n+++ second\n+y\n");
  ASSERT_EQ(bare.size(), 2u);
  EXPECT_EQ(bare[0], (DiffSection{"first", "+++ b/first\n+x\nnoise\n"}));
  EXPECT_EQ(bare[1], (DiffSection{"second", "+++ second\n+y\n"}));
}

TEST(SectionsTest, TextWithoutHeaders) {
  // Without a header the whole text is one pathless section, and even empty input gives one
  // section, not none.
  EXPECT_EQ(split_diff_sections("just\r\ntext"),
            std::vector<DiffSection>{(DiffSection{"", "just\r\ntext"})});
  EXPECT_EQ(split_diff_sections(""), std::vector<DiffSection>{(DiffSection{"", ""})});
}

TEST(SectionsTest, RealGitDiffOfARenameAndABinary) {
  base::testing::TempHome home;
  auto repo = base::testing::make_git_repo(home.path() / "repo");
  std::filesystem::create_directories(repo / "docs");
  base::testing::git(repo, {"mv", "README.md", "docs/README.md"});
  // The length of 7 keeps the two NUL bytes, which make git treat the file as binary. The literal
  // is split because "E" would otherwise be read as part of the hex escape.
  base::testing::write_file(repo / "tool.exe", std::string("\x7f"
                                                           "ELF\0\0\x01",
                                                           7));
  base::testing::git(repo, {"add", "-A"});
  // An unedited rename and a binary file have no "+++ " line in git's output, so their paths must
  // come from other header lines.
  std::string diff = base::testing::git(repo, {"diff", "--cached", "-M"});
  std::vector<DiffSection> sections = split_diff_sections(diff);
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].path, "docs/README.md");
  EXPECT_EQ(sections[1].path, "tool.exe");
}

TEST(FilterTest, DropsExcludedSections) {
  FilteredDiff f = filter_diff_by_globs(kGitDiff, {}, {"**/*.lock"});
  EXPECT_EQ(f.skipped, std::vector<std::string>{"Cargo.lock"});
  EXPECT_EQ(f.diff, std::string(kGitDiff.substr(0, kGitDiff.find("diff --git a/Cargo.lock"))));

  FilteredDiff included = filter_diff_by_globs(kGitDiff, {"src/**"}, {});
  EXPECT_EQ(included.skipped, (std::vector<std::string>{"gone.txt", "Cargo.lock"}));

  // Cargo.lock matches both lists and is skipped, so an exclude wins over an include.
  FilteredDiff both = filter_diff_by_globs(kGitDiff, {"**/*.rs", "**/*.lock"}, {"**/*.lock"});
  EXPECT_EQ(both.skipped, (std::vector<std::string>{"gone.txt", "Cargo.lock"}));
}

TEST(FilterTest, PathlessSectionsStay) {
  // The old name would match the exclude pattern, but the new side is /dev/null, so the section
  // has no path to match.
  std::string plain = "--- a/gone.lock\n+++ /dev/null\n-x\n";
  FilteredDiff f = filter_diff_by_globs(plain, {"src/**"}, {"**/*.lock"});
  EXPECT_TRUE(f.skipped.empty());
  EXPECT_EQ(f.diff, plain);
  FilteredDiff preamble = filter_diff_by_globs("note\n" + std::string(kGitDiff), {"nothing"}, {});
  EXPECT_EQ(preamble.diff, "note\n");
  EXPECT_EQ(preamble.skipped.size(), 3u);
}

TEST(FilterTest, UnchangedWhenNothingIsSkippedOrAPatternIsInvalid) {
  std::string crlf =
      "diff --git a/a.rs b/a.rs\r\n--- a/a.rs\r\n+++ b/a.rs\r\n+x\r\n"
      "diff --git a/b.lock b/b.lock\r\n--- a/b.lock\r\n+++ b/b.lock\r\n+y\r\n";
  FilteredDiff none = filter_diff_by_globs(crlf, {}, {"**/*.md"});
  EXPECT_EQ(none.diff, crlf);
  EXPECT_TRUE(none.skipped.empty());
  FilteredDiff one = filter_diff_by_globs(crlf, {}, {"**/*.lock"});
  EXPECT_EQ(one.diff, "diff --git a/a.rs b/a.rs\r\n--- a/a.rs\r\n+++ b/a.rs\r\n+x\r\n");
  // One invalid pattern turns the filter off altogether: b.lock stays although its own exclude
  // pattern is valid.
  FilteredDiff invalid = filter_diff_by_globs(crlf, {"[bad"}, {"**/*.lock"});
  EXPECT_EQ(invalid.diff, crlf);
  EXPECT_TRUE(invalid.skipped.empty());
}

}  // namespace
}  // namespace pelrin_core::diff
