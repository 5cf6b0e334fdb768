/*
 * Checks split_lines on a table of texts, each split with both settings for a final "\r", and
 * checks that the returned views alias the text.
 */
#include "base/src/lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

using Lines = std::vector<std::string>;

Lines split(std::string_view text, FinalCarriageReturn final_cr) {
  Lines out;
  for (std::string_view line : split_lines(text, final_cr)) out.emplace_back(line);
  return out;
}

TEST(SplitLinesTest, SplitsAtLineFeeds) {
  struct Case {
    std::string_view text;
    Lines kept;     // a final "\r" kept
    Lines dropped;  // a final "\r" dropped
  };
  // The columns differ only in the last two rows, where no "\n" follows the "\r"; dropping a lone
  // "\r" still leaves one empty line, not none.
  const Case cases[] = {
      {"", {}, {}},
      {"\n", {""}, {""}},
      {"a", {"a"}, {"a"}},
      {"a\n", {"a"}, {"a"}},
      {"a\n\nb", {"a", "", "b"}, {"a", "", "b"}},
      {"a\r\nb\r\n", {"a", "b"}, {"a", "b"}},
      {"a\r\r\nb", {"a\r", "b"}, {"a\r", "b"}},
      {"a\rb\n", {"a\rb"}, {"a\rb"}},
      {"a\nb\r", {"a", "b\r"}, {"a", "b"}},
      {"\r", {"\r"}, {""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split(c.text, FinalCarriageReturn::Kept), c.kept) << ::testing::PrintToString(c.text);
    EXPECT_EQ(split(c.text, FinalCarriageReturn::Dropped), c.dropped)
        << ::testing::PrintToString(c.text);
  }
}

TEST(SplitLinesTest, LinesPointIntoTheText) {
  std::string text = "one\r\ntwo";
  auto lines = split_lines(text);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].data(), text.data());
  // "one\r\n" takes five bytes, so the second line starts at offset 5.
  EXPECT_EQ(lines[1].data(), text.data() + 5);
}

}  // namespace
}  // namespace base
