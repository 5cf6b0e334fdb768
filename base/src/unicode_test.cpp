#include "base/src/unicode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

TEST(Unicode, TrimAndBlank) {
  struct Case {
    std::string_view text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b  ", "a b"},
      {"\xE2\x80\x83x\xE2\x80\x83", "x"},  // em spaces
      {"x\xC2\xA0", "x"},                  // no-break space at the end
      {"\xC3\xA9 ", "\xC3\xA9"},
      {"a\xE2", "a\xE2"},  // an invalid last byte is kept
      {"\x1f", "\x1f"},    // not White_Space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::trim(c.text), c.trimmed) << c.text;
    EXPECT_EQ(base::is_blank(c.text), c.trimmed.empty()) << c.text;
  }
}

// Counts and cuts agree with decoding one character at a time, wherever the long ASCII runs they
// skip end: inside a word of eight bytes, at its edge, before a multibyte or an invalid byte.
TEST(Unicode, CountsAndCutsOverAsciiRuns) {
  const std::string pieces[] = {"",     "\xC3\xA9", "\xE2\x9C\x93", "\xF0\x9F\x98\x80",
                                "\xFF", "\xE2\x9C", "\xC0\x80"};
  for (size_t run = 0; run <= 17; ++run) {
    for (const std::string& piece : pieces) {
      std::string text = std::string(run, 'a') + piece + std::string(run % 9, 'b') + piece;
      size_t chars = 0;
      std::vector<size_t> ends = {0};  // byte offset after each character
      for (size_t i = 0; i < text.size(); ++chars) {
        base::next_code_point(text, i);
        ends.push_back(i);
      }
      EXPECT_EQ(base::char_count(text), chars) << text;
      for (size_t max = 0; max <= chars + 1; ++max) {
        EXPECT_EQ(base::take_chars(text, max), text.substr(0, ends[std::min(max, chars)]))
            << text << " " << max;
      }
      bool valid = piece.empty() || piece == "\xC3\xA9" || piece == "\xE2\x9C\x93" ||
                   piece == "\xF0\x9F\x98\x80";
      EXPECT_EQ(base::is_valid_utf8(text), valid) << text;
    }
  }
}

}  // namespace
