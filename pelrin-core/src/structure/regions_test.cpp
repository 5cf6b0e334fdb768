/*
 * Checks label extraction on single lines, then grouping and formatting on one diff of several
 * files. The diff test feeds the result of hunk_regions to format_regions, so a grouping failure
 * can also show up as a text mismatch.
 */
#include "pelrin-core/src/structure/regions.hpp"

#include <gtest/gtest.h>

namespace pelrin_core::structure {
namespace {

TEST(RegionsTest, HunkTrailing) {
  struct Case {
    std::string_view line;
    std::optional<std::string> label;
  };
  // Covers padding, a missing or blank label, an unclosed marker, and an indented "@@", which is
  // diff content and not a header.
  const Case cases[] = {
      {"@@ -10,3 +12,4 @@ fn main() {", "fn main() {"},
      {"@@ -1 +1 @@   impl Server  \t", "impl Server"},
      {"@@ -1 +1 @@", std::nullopt},
      {"@@ -1 +1 @@   ", std::nullopt},
      {"@@ no closing marker", std::nullopt},
      {" @@ -1 +1 @@ context line", std::nullopt},
      {"+++ b/a.rs", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(hunk_trailing(c.line), c.label) << c.line;
}

TEST(RegionsTest, LabelsPerFileWithoutRepeatsAndNothingForDeletedFiles) {
  // Two of the server.rs hunks share a label, one of them ending in "\r\n", so they merge only if
  // the carriage return is dropped. The Makefile hunk has no label, and app.ts comes last to show
  // that skipped files leave no gap.
  constexpr std::string_view kDiff =
      "diff --git a/src/server.rs b/src/server.rs\n"
      "--- a/src/server.rs\n"
      "+++ b/src/server.rs\n"
      "@@ -10,3 +10,4 @@ impl Server {\n"
      " fn a() {}\n"
      "+fn b() {}\n"
      "@@ -40,2 +41,3 @@ impl Server {\r\n"
      "+    let x = 1;\n"
      "@@ -80,2 +82,3 @@ fn shutdown(&mut self) {\n"
      "+    drop(self);\n"
      "diff --git a/old.py b/old.py\n"
      "--- a/old.py\n"
      "+++ /dev/null\n"
      "@@ -1,2 +0,0 @@ class Old:\n"
      "-class Old:\n"
      "-    pass\n"
      "diff --git a/Makefile b/Makefile\n"
      "--- a/Makefile\n"
      "+++ b/Makefile\n"
      "@@ -3 +3 @@\n"
      "-all: build\n"
      "+all: build test\n"
      "diff --git a/web/app.ts b/web/app.ts\n"
      "--- a/web/app.ts\n"
      "+++ b/web/app.ts\n"
      "@@ -5 +5 @@ export default () => {\n"
      "+  return 1;\n";
  std::vector<Region> regions = hunk_regions(kDiff);
  EXPECT_EQ(regions, (std::vector<Region>{
                         {"src/server.rs", {"impl Server {", "fn shutdown(&mut self) {"}},
                         {"web/app.ts", {"export default () => {"}},
                     }));
  EXPECT_EQ(format_regions(regions),
            "Changed regions:\n"
            "- src/server.rs: impl Server {; fn shutdown(&mut self) {\n"
            "- web/app.ts: export default () => {");
  // With no "+++ " line yet there is no path to file the label under, so it is dropped.
  EXPECT_TRUE(hunk_regions("@@ -1 +1 @@ before any file\n").empty());
}

}  // namespace
}  // namespace pelrin_core::structure
