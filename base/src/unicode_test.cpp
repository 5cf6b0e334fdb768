#include "base/src/unicode.hpp"

#include <gtest/gtest.h>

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

}  // namespace
