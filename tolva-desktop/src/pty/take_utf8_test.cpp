// Decoding terminal output across reads.
#include "tolva-desktop/src/pty/take_utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolva_desktop::pty {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(TakeUtf8, DecodesWhatItCanAndKeepsAnUnfinishedCharacter) {
  struct Case {
    std::string input;
    std::string text;
    std::string left;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"plain \x1b[1mbold\x1b[0m\r\n", "plain \x1b[1mbold\x1b[0m\r\n", ""},
      {"\xE2\x82\xAC", "\xE2\x82\xAC", ""},
      {"a\xE2\x82", "a", "\xE2\x82"},
      {"\xF0\x9F\x98", "", "\xF0\x9F\x98"},
      {"\xFF", kReplacement, ""},
      {"a\xFF"
       "b\xFE",
       "a" + kReplacement + "b" + kReplacement, ""},
      // A start that goes wrong is one bad sequence; what follows decodes on its own.
      {"\xE2\x82"
       "A",
       kReplacement + "A", ""},
      {"\xF0\x9F\x98"
       "x",
       kReplacement + "x", ""},
      // Overlong forms and surrogates are invalid from their second byte.
      {"\xC0\xAF", kReplacement + kReplacement, ""},
      {"\xE0\x80\x80", kReplacement + kReplacement + kReplacement, ""},
      {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement, ""},
      {"\xF4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement, ""},
      // A lone continuation byte, then a character cut at the end.
      {"\x80"
       "ok\xE2",
       kReplacement + "ok", "\xE2"},
  };
  for (const auto& c : cases) {
    std::string pending = c.input;
    EXPECT_EQ(take_utf8(pending), c.text) << ::testing::PrintToString(c.input);
    EXPECT_EQ(pending, c.left) << ::testing::PrintToString(c.input);
    // The appending form gives the same after what `out` already holds.
    pending = c.input;
    std::string out = "before";
    take_utf8(pending, out);
    EXPECT_EQ(out, "before" + c.text) << ::testing::PrintToString(c.input);
    EXPECT_EQ(pending, c.left) << ::testing::PrintToString(c.input);
  }
}

TEST(TakeUtf8, EuroSignSplitAcrossTwoReads) {
  std::string pending = "\xE2\x82";
  EXPECT_EQ(take_utf8(pending), "");
  pending += "\xAC";
  EXPECT_EQ(take_utf8(pending), "\xE2\x82\xAC");
  EXPECT_EQ(pending, "");
}

}  // namespace
}  // namespace tolva_desktop::pty
