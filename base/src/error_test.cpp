// Error chains, debug quoting and Unicode helpers.
#include "base/src/error.hpp"

#include <gtest/gtest.h>

#include "base/src/ids.hpp"
#include "base/src/unicode.hpp"

namespace {

TEST(Error, ChainReadsOutermostFirst) {
  base::Error e("No such file or directory (os error 2)");
  // Called on an lvalue, context changes e itself, so the returned reference can be ignored.
  e.context("Failed to read session index: \"/h/.tolva/sessions/index.json\"");
  EXPECT_STREQ(e.what(),
               "Failed to read session index: \"/h/.tolva/sessions/index.json\": No such file or "
               "directory (os error 2)");
  EXPECT_EQ(e.outermost(), "Failed to read session index: \"/h/.tolva/sessions/index.json\"");
  try {
    // A std::runtime_error is no base::Error, so with_context first makes one from its what() and
    // then puts "outer" in front.
    base::with_context("outer", []() -> int { throw std::runtime_error("inner"); });
  } catch (const base::Error& caught) {
    EXPECT_STREQ(caught.what(), "outer: inner");
  }
}

TEST(Error, DebugQuote) {
  EXPECT_EQ(base::debug_quote("a \"b\" c\\d\n\t\r\x01 é"), R"("a \"b\" c\\d\n\t\r\u{1} é")");
  EXPECT_EQ(base::debug_quote(std::filesystem::path("/tmp/x y")), R"("/tmp/x y")");
  EXPECT_EQ(base::debug_option(std::optional<std::string>("x")), R"(Some("x"))");
  EXPECT_EQ(base::debug_option(std::nullopt), "None");
}

TEST(Unicode, CutsNeverSplitACharacter) {
  std::string text = "aé✓😀";
  EXPECT_EQ(base::char_count(text), 4u);
  EXPECT_EQ(base::take_chars(text, 2), "aé");
  // A cut after byte 2 would fall inside é (bytes 2 and 3), so only "a" is kept. With 6 bytes, a,
  // é and ✓ fit exactly: 1 + 2 + 3.
  EXPECT_EQ(base::take_bytes(text, 2), "a");  // é is two bytes
  EXPECT_EQ(base::take_bytes(text, 6), "aé✓");
  // 0xFF never occurs in UTF-8 and is replaced by U+FFFD (EF BF BD). The literals are split so
  // that the b is not read as another hex digit of the escape.
  EXPECT_EQ(base::lossy_utf8("a\xff"
                             "b"),
            "a\xEF\xBF\xBD"
            "b");
  // C0 80 is an overlong form of NUL, which UTF-8 forbids.
  EXPECT_FALSE(base::is_valid_utf8("\xC0\x80"));
  // Lowercasing can lengthen text: İ becomes i plus a combining dot.
  EXPECT_EQ(base::to_lower("ÀB İ"), "àb i̇");
  EXPECT_EQ(base::trim("\u00a0 x y\u2003\n"), "x y");
  EXPECT_TRUE(base::is_alphanumeric(U'٣'));
  EXPECT_FALSE(base::is_alphanumeric(U'-'));
}

TEST(Ids, UuidAndDigests) {
  std::string id = base::uuid_v4();
  ASSERT_EQ(id.size(), 36u);
  // The version digit follows 8 digits, a dash, 4 digits and a dash.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(id, base::uuid_v4());
  EXPECT_EQ(base::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(base::sha256_hex24("abc"), "ba7816bf8f01cfea414140de");
}

}  // namespace
