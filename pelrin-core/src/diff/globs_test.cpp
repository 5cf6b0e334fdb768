/*
 * Pins down the glob dialect and the include and exclude rule built on it, using tables of
 * patterns and paths. Patterns go through build_globset, so its store of recently compiled lists
 * is exercised along with the translation to RE2. A bad pattern gives no set at all, which
 * path_matches_globs then treats as letting the path through.
 */
#include "pelrin-core/src/diff/globs.hpp"

#include <gtest/gtest.h>

#include "pelrin-core/src/config/config.hpp"

namespace pelrin_core::diff {
namespace {

bool glob_matches(const std::string& pattern, std::string_view path) {
  // A pattern that fails to compile is reported here, so a row that expects false cannot pass
  // merely because there was no set.
  std::optional<GlobSet> set = build_globset({pattern});
  EXPECT_TRUE(set.has_value()) << pattern;
  return set && set->matches(path);
}

TEST(GlobTest, Dialect) {
  struct Case {
    const char* pattern;
    const char* path;
    bool expected;
  };
  const Case cases[] = {
      {"**/*.lock", "Cargo.lock", true},
      {"**/*.lock", "web/yarn.lock", true},
      {"**/*.lock", "Cargo.LOCK", false},
      {"**/dist/**", "dist/app.js", true},
      {"**/dist/**", "web/dist/app.js", true},
      {"**/dist/**", "dist", false},
      {"**/dist/**", "distant/app.js", false},
      {"*.min.js", "a/b/c.min.js", true},
      {"src/*", "src/a/b.rs", true},
      {"src/**", "src/a/b.rs", true},
      {"src/**", "src", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "ab", false},
      {"**", "", true},
      {"**", "any/path", true},
      {"**/**", "a", true},
      {"x**y", "x/z/y", true},
      {"?.rs", "a.rs", true},
      {"?.rs", "ab.rs", false},
      {"?", "/", true},
      {"[ab].rs", "b.rs", true},
      {"[!ab].rs", "b.rs", false},
      {"[!ab].rs", "c.rs", true},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[]]", "]", true},
      {"[-a]", "-", true},
      {"[a-]", "-", true},
      {"*.{rs,go}", "main.go", true},
      {"*.{rs,go}", "main.py", false},
      {"{**/a,b}", "x/a", true},
      {"{a,{b,c}}", "c", true},
      {"\\*.rs", "*.rs", true},
      {"\\*.rs", "a.rs", false},
      {"a.b", "axb", false},
      {"(x)+", "(x)+", true},
      {"d\xc3\xa9j\xc3\xa0/*", "d\xc3\xa9j\xc3\xa0/f", true},
      {"?", "\xc3\xa9", true},
      {"", "", true},
      {"", "a", false},
      {"a,b", "a,b", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(glob_matches(c.pattern, c.path), c.expected) << c.pattern << " vs " << c.path;
  }
}

TEST(GlobTest, InvalidPatternsGiveNoSet) {
  // Each bad pattern follows a valid one, to show that a single failure rejects the whole list.
  for (const char* bad : {"[abc", "{a,b", "a}", "abc\\", "[z-a]", "[!"}) {
    EXPECT_FALSE(build_globset({"*.rs", bad}).has_value()) << bad;
  }
}

// An empty list is valid and so gives a set, but one that does not match even the empty path,
// unlike the list holding the pattern "".
TEST(GlobTest, EmptySetMatchesNothing) {
  std::optional<GlobSet> set = build_globset({});
  ASSERT_TRUE(set.has_value());
  EXPECT_FALSE(set->matches(""));
  EXPECT_FALSE(set->matches("a"));
}

TEST(GlobTest, DefaultExcludes) {
  std::optional<GlobSet> set = build_globset(config::default_exclude_globs());
  ASSERT_TRUE(set.has_value());
  for (const char* path :
       {"Cargo.lock", "web/yarn.lock", "go.sum", "a/node_modules/x/y.js", "build/out.o",
        "api/x.pb.go", "src/schema_generated.ts", "ui/__snapshots__/a.snap", "x.min.css"}) {
    EXPECT_TRUE(set->matches(path)) << path;
  }
  // Near misses: "dist" has nothing below it, and "builder.rs" and "vendor.go" merely begin with
  // an excluded folder's name.
  for (const char* path : {"src/main.rs", "Cargo.toml", "builder.rs", "dist", "vendor.go"}) {
    EXPECT_FALSE(set->matches(path)) << path;
  }
}

TEST(GlobTest, PathMatchesGlobs) {
  const std::vector<std::string> none;
  // No include patterns means no restriction, although the set built from that list matches
  // nothing.
  EXPECT_TRUE(path_matches_globs("", none, none));
  EXPECT_TRUE(path_matches_globs("src/a.rs", none, none));
  EXPECT_TRUE(path_matches_globs("src/a.rs", {"**/*.rs"}, none));
  EXPECT_FALSE(path_matches_globs("src/a.go", {"**/*.rs"}, none));
  EXPECT_FALSE(path_matches_globs("src/a.rs", {"**/*.rs"}, {"src/**"}));
  EXPECT_FALSE(path_matches_globs("Cargo.lock", none, {"**/*.lock"}));
  // One bad pattern lets everything through, whatever the other list says.
  EXPECT_TRUE(path_matches_globs("Cargo.lock", {"[oops"}, {"**/*.lock"}));
  // With a valid exclude list the include pattern would turn Cargo.lock away; the broken one
  // bypasses both tests.
  EXPECT_TRUE(path_matches_globs("Cargo.lock", {"**/*.rs"}, {"{oops"}));
}

}  // namespace
}  // namespace pelrin_core::diff
