/*
 * Checks which files added by a diff are reported as stray binaries or oversized text, and in what
 * form. The helpers build git sections as strings, the tests hand one or several of them joined to
 * diff_hygiene_with, and the issues that come back are checked for path, severity, message or
 * order. The vendor rule is tried through is_vendored and through its effect on a whole diff.
 */
#include "pelrin-core/src/diff/hygiene.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace pelrin_core::diff {
namespace {

std::string new_text_file(const std::string& path, size_t added) {
  std::string s = fmt::format(
      "diff --git a/{0} b/{0}\nnew file mode 100644\nindex 0..1\n--- /dev/null\n+++ b/{0}\n"
      "@@ -0,0 +1,{1} @@\n",
      path, added);
  for (size_t i = 0; i < added; ++i) s += "+line\n";
  return s;
}

// A binary section has no "+++ " line and no hunk, so its path has to come from the other lines.
std::string new_binary(const std::string& path) {
  return fmt::format(
      "diff --git a/{0} b/{0}\nnew file mode 100644\nindex 0..1\n"
      "Binary files /dev/null and b/{0} differ\n",
      path);
}

TEST(HygieneTest, LargeNewFiles) {
  std::vector<HygieneIssue> issues = diff_hygiene_with(new_text_file("gen/big.rs", 1000), {});
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].path, "gen/big.rs");
  EXPECT_EQ(issues[0].severity, "LOW");
  EXPECT_EQ(issues[0].message,
            "`gen/big.rs` adds 1000 lines in a single new file. If this is generated or vendored "
            "output it shouldn't be committed. Fix: confirm it's hand-written; otherwise "
            "`.gitignore` or exclude it.");
  // 999 added lines and the "+++ " header would make 1000 together, so this also shows that the
  // header is not counted.
  EXPECT_TRUE(diff_hygiene_with(new_text_file("a.rs", 999), {}).empty());
  // A line that begins "+++" inside the file is not counted.
  std::string with_plus = new_text_file("a.rs", 999) + "++++ not counted\n";
  EXPECT_TRUE(diff_hygiene_with(with_plus, {}).empty());
  // Not a new file: no check.
  std::string modified = new_text_file("m.rs", 1200);
  // Cuts out just that 21-character line. The 1200 added lines would be over the limit in a new
  // file, so the missing mode line alone explains the empty result.
  modified.replace(modified.find("new file mode 100644\n"), 21, "");
  EXPECT_TRUE(diff_hygiene_with(modified, {}).empty());
}

TEST(HygieneTest, Binaries) {
  std::vector<HygieneIssue> issues = diff_hygiene_with(new_binary("tool.exe"), {});
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].severity, "MEDIUM");
  EXPECT_EQ(issues[0].message,
            "A binary file `tool.exe` was added in this change \u2014 binaries bloat the repo "
            "permanently and are invisible in a normal diff view. Fix: drop it from the commit "
            "(`.gitignore`, Git LFS, or a release asset) unless it is intentional.");
  // The extension is compared without regard to case, and a folder before the name changes
  // nothing.
  for (const char* media : {"logo.PNG", "a/b.woff2", "x.Jpeg", "f.eot"}) {
    EXPECT_TRUE(diff_hygiene_with(new_binary(media), {}).empty()) << media;
  }
  for (const char* odd : {"scan.tif", "icon.svg"}) {
    EXPECT_EQ(diff_hygiene_with(new_binary(odd), {}).size(), 1u) << odd;
  }
  EXPECT_TRUE(diff_hygiene_with(new_binary("vendor/lib.so"), {}).empty());
}

// A built-in folder name counts only as a whole path component in its exact case; the last
// component counts too.
TEST(HygieneTest, Vendored) {
  EXPECT_TRUE(is_vendored("vendor/x.c", {}));
  EXPECT_TRUE(is_vendored("a/third_party/b/c.c", {}));
  EXPECT_TRUE(is_vendored("lib/node_modules", {}));
  EXPECT_FALSE(is_vendored("Vendor/x.c", {}));
  EXPECT_FALSE(is_vendored("vendors/x.c", {}));
  // With patterns the built-in names are not consulted.
  EXPECT_FALSE(is_vendored("node_modules/x.js", {"deps/**"}));
  EXPECT_TRUE(is_vendored("deps/x.js", {"deps/**"}));
  EXPECT_FALSE(is_vendored("deps/x.js", {"[bad"}));
  std::string diff = new_binary("node_modules/x.bin") + new_binary("deps/y.bin");
  std::vector<HygieneIssue> issues = diff_hygiene_with(diff, {"deps/**"});
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].path, "node_modules/x.bin");
}

TEST(HygieneTest, InDiffOrderAsFindings) {
  // A text file between two binaries shows that issues are not regrouped by severity: they come
  // out MEDIUM, LOW, MEDIUM.
  std::string diff = new_binary("b.bin") + new_text_file("big.txt", 1500) + new_binary("c.dat");
  std::vector<HygieneIssue> issues = diff_hygiene_with(diff, {});
  ASSERT_EQ(issues.size(), 3u);
  EXPECT_EQ(issues[0].path, "b.bin");
  EXPECT_EQ(issues[1].path, "big.txt");
  EXPECT_EQ(issues[2].path, "c.dat");
  llm::Finding f = hygiene_finding(issues[1]);
  EXPECT_EQ(f, (llm::Finding{"LOW", "big.txt", std::nullopt, issues[1].message, 100}));
}

}  // namespace
}  // namespace pelrin_core::diff
