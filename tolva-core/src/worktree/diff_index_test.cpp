/*
 * Pins the key, index and text slicing of a split diff against values written out by hand. Four
 * sample file diffs are joined into one text for SplitDiff, and the same samples then give the
 * expected per-file keys and run texts. A file boundary in the wrong place therefore changes both
 * a key and a slice.
 */
#include "tolva-core/src/worktree/diff_index.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/src/record.hpp"

namespace tolva_core::worktree {
namespace {

// The page's own keys of these texts (its length and FNV-1a hash of UTF-16 code units).
TEST(DiffKeyTest, IsThePagesKeyOfTheSameText) {
  // The part before the dot is the length: the third text has 23 code units, n in base 36, though
  // more bytes in UTF-8. The empty text keeps FNV-1a's starting value 2166136261, which is ztntfp.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "0.ztntfp"},
      {"a", "1.1r9wi7g"},
      {"diff --git a/\u00e9 b/\u00e9\n+\u65e5\u672c\n", "n.17vcyi7"},
      {"smile \U0001F600 end\n", "d.1orypp9"},  // two code units
  };
  for (const auto& [text, key] : cases) EXPECT_EQ(diff_key(text), key) << text;
}

const std::string kApp =
    "diff --git a/src/app.js b/src/app.js\n"
    "--- a/src/app.js\n"
    "+++ b/src/app.js\n"
    "@@ -7,4 +7,4 @@\n"
    " a\n"
    "-b\n"
    "+B\n"
    " c\n"
    " d\n"
    "@@ -15,2 +15,3 @@ function g() {\n"
    " e\n"
    "+f\n"
    " g\n";
// A hunk header without counts means one line on each side. The backslash line is not counted as a
// row.
const std::string kReadme =
    "diff --git a/README.md b/README.md\n"
    "--- a/README.md\n"
    "+++ b/README.md\n"
    "@@ -1 +1 @@\n"
    "-old\n"
    "+new\n"
    "\\ No newline at end of file\n";
const std::string kGone =
    "diff --git a/gone.txt b/gone.txt\n"
    "deleted file mode 100644\n"
    "--- a/gone.txt\n"
    "+++ /dev/null\n"
    "@@ -1,2 +0,0 @@\n"
    "-x\n"
    "-diff --git a/not b/a file\n";
// git writes the tab as backslash and t inside quotes; the indexed path must hold a real tab.
const std::string kQuoted =
    "diff --git \"a/tab\\there\" \"b/tab\\there\"\n"
    "new file mode 100644\n"
    "--- /dev/null\n"
    "+++ \"b/tab\\there\"\n"
    "@@ -0,0 +1 @@\n"
    "+t";  // no final line break

TEST(SplitDiffTest, IndexesEachFileAsThePanelParsesIt) {
  SplitDiff split("preamble git never writes\n" + kApp + kReadme + kGone + kQuoted);
  EXPECT_EQ(split.key(),
            diff_key("preamble git never writes\n" + kApp + kReadme + kGone + kQuoted));
  EXPECT_EQ(base::json::to_compact(split.index().files),
            "["
            // 6 rows for the first hunk, a gap of 4 lines, 4 for the second.
            R"({"path":"src/app.js","added":2,"removed":1,"rows":11,)"
            R"("shown":[{"start":7,"count":4},{"start":15,"count":3}],"key":")" +
                diff_key(kApp) + R"("},)" +
                R"({"path":"README.md","added":1,"removed":1,"rows":3,)"
                R"("shown":[{"start":1,"count":1}],"key":")" +
                diff_key(kReadme) + R"("},)" +
                // A hunk's own lines never start a file; a deleted file shows no new line.
                R"({"path":"gone.txt","added":0,"removed":2,"rows":3,"shown":[],"key":")" +
                diff_key(kGone) + R"("},)" +
                R"({"path":"tab\there","added":1,"removed":0,"rows":2,)"
                R"("shown":[{"start":1,"count":1}],"key":")" +
                diff_key(kQuoted) + R"("}])");
}

TEST(SplitDiffTest, GivesTheTextOfARunOfFiles) {
  SplitDiff split(kApp + kReadme + kGone + kQuoted);
  const std::vector<std::tuple<uint64_t, uint64_t, std::string>> cases = {
      {0, 1, kApp},
      {1, 3, kReadme + kGone},
      {3, 4, kQuoted},
      {2, 99, kGone + kQuoted},
      {0, 4, kApp + kReadme + kGone + kQuoted},
      {2, 2, ""},
      {3, 1, ""},
      {5, 9, ""},
  };
  for (const auto& [from, to, text] : cases) {
    EXPECT_EQ(split.files_text(from, to), text) << from << ".." << to;
  }
}

TEST(SplitDiffTest, AnEmptyDiffHasNoFiles) {
  SplitDiff split("");
  EXPECT_EQ(base::json::to_compact(split.index()), R"({"diff_key":"0.ztntfp","files":[]})");
  EXPECT_EQ(split.files_text(0, 1), "");
}

}  // namespace
}  // namespace tolva_core::worktree
