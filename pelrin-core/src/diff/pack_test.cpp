/*
 * Checks how a diff is packed under a character budget, with sections built to an exact size so
 * that each budget can be worked out by hand. file_priority and bundle_key are tested through
 * tables of paths, and pack_impl through the kept text and the dropped paths together. The budgets
 * sit on or between sums of section sizes, so each expected result follows from the packing order.
 */
#include "pelrin-core/src/diff/pack.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace pelrin_core::diff {
namespace {

// A git diff section of exactly `chars` characters for `path`.
std::string section(const std::string& path, size_t chars) {
  // For "a.rs" and 100 characters the header takes 47, the "+" and the final newline 2, which
  // leaves 51 for the filler. The check guards the unsigned subtraction, which would wrap if the
  // header were longer than `chars`.
  std::string head = fmt::format("diff --git a/{0} b/{0}\n--- a/{0}\n+++ b/{0}\n", path);
  EXPECT_GT(chars, head.size() + 2);
  return head + "+" + std::string(chars - head.size() - 2, 'x') + "\n";
}

TEST(PackTest, FilePriority) {
  struct Case {
    const char* path;
    uint8_t priority;
  };
  const Case cases[] = {
      {"src/app.rs", 2},
      {"tests/app_test.rs", 1},
      {"src/Widget.SPEC.ts", 1},
      {"inspector.rs", 1},
      {"attestation.go", 1},
      {"ui/__snapshots__/a", 2},
      {"ui/a.snap", 1},
      {"src/__tests__/a.js", 1},
      {"fixtures/a.json", 1},
      {"README.md", 0},
      {"notes.TXT", 0},
      {"docs/guide.html", 0},
      {"web/docs/x.rs", 0},
      {"Cargo.lock", 0},
      {"package.json", 0},
      {"web/package.json", 2},
      {"", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(file_priority(c.path), c.priority) << c.path;
}

TEST(PackTest, WithinBudgetUnchanged) {
  std::string diff = section("a.rs", 100) + "\r\n";  // not re-joined when it fits
  PackedDiff exact = pack_impl(diff, 102, true);
  EXPECT_EQ(exact.diff, diff);
  EXPECT_TRUE(exact.dropped.empty());
  // Characters, not bytes: 150 two-byte characters fit a budget of 150.
  std::string wide;
  for (int i = 0; i < 150; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(pack_impl(wide, 150, true).diff, wide);
  // One character over: packing happens, and the single section stays anyway, as git wrote it.
  PackedDiff over = pack_impl(diff, 101, true);
  EXPECT_EQ(over.diff, diff);
  EXPECT_TRUE(over.dropped.empty());
}

TEST(PackTest, PriorityDecidesWhatStays) {
  // The two app files lie in different folders and so are not bundled. Code (2000) and test (1500)
  // use 3500 of 3600, leaving no room for the 500 of the README.
  std::string diff =
      section("src/app.rs", 2000) + section("README.md", 500) + section("tests/app_test.rs", 1500);
  PackedDiff p = pack_impl(diff, 3600, true);
  EXPECT_EQ(p.diff, section("src/app.rs", 2000) + section("tests/app_test.rs", 1500));
  EXPECT_EQ(p.dropped, std::vector<std::string>{"README.md"});
}

TEST(PackTest, OversizedBundleKeepsItsMostUsefulMember) {
  // The pair needs 6000 and fails as a whole. Tried singly, the code file goes first by priority
  // and leaves 1000, too little for the test.
  std::string diff = section("src/widget.rs", 3000) + section("src/widget_test.rs", 3000);
  PackedDiff p = pack_impl(diff, 4000, true);
  EXPECT_EQ(p.diff, section("src/widget.rs", 3000));
  EXPECT_EQ(p.dropped, std::vector<std::string>{"src/widget_test.rs"});
}

TEST(PackTest, BundlesGroupTheirMembersInTheOutput) {
  std::string widget = section("src/widget.rs", 1000), other = section("src/other.rs", 1000),
              test = section("src/widget_test.rs", 1000), big = section("src/big.rs", 5000);
  // other.rs (1000) goes in before the widget bundle (2000) because it is smaller, yet the widget
  // files come first in the output, where their bundle began.
  PackedDiff on = pack_impl(widget + other + test + big, 3500, true);
  EXPECT_EQ(on.diff, widget + test + other);
  EXPECT_EQ(on.dropped, std::vector<std::string>{"src/big.rs"});
  // Without bundling the diff keeps its own order.
  PackedDiff off = pack_impl(widget + other + test + big, 3500, false);
  EXPECT_EQ(off.diff, widget + other + test);
  EXPECT_EQ(off.dropped, std::vector<std::string>{"src/big.rs"});
}

TEST(PackTest, BundleKeys) {
  struct Case {
    const char* path;
    const char* key;
  };
  // "xx" is not a known language code, so it stays. In "foo_test_en" the test suffix is looked for
  // before the code is removed, so "_test" stays as well.
  const Case cases[] = {
      {"src/widget.rs", "src/widget"},
      {"src/widget_test.rs", "src/widget"},
      {"src/Widget.spec.ts", "src/widget"},
      {"src/Foo.Test.TS", "src/foo"},
      {"Src/test_widget.py", "Src/widget"},
      {"messages.fr.json", "/messages"},
      {"locale/messages_de.json", "locale/messages"},
      {"locale/messages.xx.json", "locale/messages.xx"},
      {"a/foo_test_en.rs", "a/foo_test"},
      {".eslintrc", "/.eslintrc"},
      {"Makefile", "/makefile"},
      {"x.", "/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(bundle_key(c.path, 0), c.key) << c.path;
  // The literal is split because "\03" would be read as one octal escape, and the length is given
  // because the constructor would otherwise stop at the NUL.
  EXPECT_EQ(bundle_key("", 3), std::string("\0"
                                           "3",
                                           2));
  EXPECT_NE(bundle_key("", 3), bundle_key("", 4));
}

TEST(PackTest, AlwaysKeepsOneSection) {
  // Nothing fits a budget of 0, so the first section in packing order stays: the code file,
  // although it is larger and comes later.
  std::string diff = section("docs/a.md", 500) + section("src/b.rs", 700);
  PackedDiff zero = pack_impl(diff, 0, true);
  EXPECT_EQ(zero.diff, section("src/b.rs", 700));
  EXPECT_EQ(zero.dropped, std::vector<std::string>{"docs/a.md"});
}

TEST(PackTest, PathlessSectionsAreNeverNamed) {
  std::string diff = "preamble line\n" + section("src/a.rs", 500) + section("src/b.rs", 500);
  PackedDiff p = pack_impl(diff, 600, false);
  // The preamble (priority 2, smallest) and a.rs fit; b.rs is named, the preamble never is.
  EXPECT_EQ(p.diff, "preamble line\n" + section("src/a.rs", 500));
  EXPECT_EQ(p.dropped, std::vector<std::string>{"src/b.rs"});
  // The preamble takes 14 characters, and the 486 left are too few for either 500-character file.
  PackedDiff tight = pack_impl(diff, 500, false);
  EXPECT_EQ(tight.diff, "preamble line\n");
  EXPECT_EQ(tight.dropped, (std::vector<std::string>{"src/a.rs", "src/b.rs"}));
}

}  // namespace
}  // namespace pelrin_core::diff
