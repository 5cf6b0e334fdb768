#include "pelrin-core/src/diff/new_side.hpp"

#include <gtest/gtest.h>

namespace pelrin_core::diff {
namespace {

constexpr std::string_view kDiff =
    "diff --git a/src/main.rs b/src/main.rs\n"
    "--- a/src/main.rs\n"
    "+++ b/src/main.rs\n"
    "@@ -10,3 +12,4 @@ fn main()\n"
    " context\n"
    "-removed\n"
    "+added one\n"
    "\\ No newline at end of file\n"
    "+added two\n"
    " tail\r\n"
    "diff --git a/logo.png b/logo.png\n"
    "Binary files /dev/null and b/logo.png differ\n"
    "diff --git a/old.rs b/old.rs\n"
    "--- a/old.rs\n"
    "+++ /dev/null\n"
    "@@ -1,2 +0,0 @@\n"
    "-a\n"
    "-b\n"
    "--- a/plain.txt\n"
    "+++ plain.txt\n"
    "@@ -0,0 +1 @@\n"
    "+x\n"
    "@@ no plus here @@\n"
    "+y\n";

TEST(NewSideTest, ValidLines) {
  auto lines = parse_valid_lines(kDiff);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines["src/main.rs"], (std::set<uint64_t>{12, 13, 14, 15}));
  EXPECT_EQ(lines["plain.txt"], (std::set<uint64_t>{1, 2}));
}

TEST(NewSideTest, LineTexts) {
  auto texts = diff_line_texts(kDiff);
  EXPECT_EQ(texts["src/main.rs"][12], "context");
  EXPECT_EQ(texts["src/main.rs"][13], "added one");
  EXPECT_EQ(texts["src/main.rs"][15], "tail");
  EXPECT_EQ(texts["plain.txt"][2], "y");
  // Two hunks naming the same line: the later text wins.
  auto twice = diff_line_texts("+++ b/a\n@@ -1 +5 @@\n+first\n@@ -1 +5 @@\n+second\n");
  EXPECT_EQ(twice["a"][5], "second");
}

TEST(NewSideTest, HunkHeaders) {
  struct Case {
    const char* header;
    uint64_t first;
  };
  const Case cases[] = {{"@@ -1 +7 @@", 7},
                        {"@@ -1 +x @@", 0},
                        {"@@ -1 +99999999999999999999 @@", 0},
                        {"@@ -3,1 +40,2 @@ x+y", 40}};
  for (const Case& c : cases) {
    std::vector<uint64_t> seen;
    for_each_new_side_line(std::string("+++ b/f\n") + c.header + "\n+line\n",
                           [&](std::string_view path, uint64_t line, std::string_view text) {
                             EXPECT_EQ(path, "f");
                             EXPECT_EQ(text, "line");
                             seen.push_back(line);
                           });
    EXPECT_EQ(seen, std::vector<uint64_t>{c.first}) << c.header;
  }
}

TEST(NewSideTest, NothingBeforeAFileHeader) {
  EXPECT_TRUE(parse_valid_lines("@@ -1 +1 @@\n+orphan\n context\n").empty());
  EXPECT_TRUE(parse_valid_lines("not a diff").empty());
}

}  // namespace
}  // namespace pelrin_core::diff
