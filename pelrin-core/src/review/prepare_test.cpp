/*
 * Checks prepare_diff from end to end on synthetic diffs whose sections have exact sizes, so that
 * each budget decides which files stay. The cases cover filtering with packing, diffs that lose
 * nothing, and hygiene on excluded files.
 */
#include "pelrin-core/src/review/prepare.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/src/log.hpp"

namespace pelrin_core::review {
namespace {

// Exactly `chars` characters long: for "src/app.rs" the header takes 71, so 2000 leaves 1927 x's
// beside the "+" and the newline. `chars` must be at least the header's size plus 2, or the
// unsigned subtraction wraps.
std::string section(const std::string& path, size_t chars) {
  std::string head = fmt::format("diff --git a/{0} b/{0}\n--- a/{0}\n+++ b/{0}\n", path);
  return head + "+" + std::string(chars - head.size() - 2, 'x') + "\n";
}

std::string new_binary(const std::string& path) {
  return fmt::format(
      "diff --git a/{0} b/{0}\nnew file mode 100644\nindex 0..1\n"
      "Binary files /dev/null and b/{0} differ\n",
      path);
}

config::Config settings_with(uint64_t budget) {
  config::Config settings;
  settings.exclude_globs = config::default_exclude_globs();
  settings.max_diff_chars = budget;
  return settings;
}

TEST(PrepareDiffTest, FiltersPacksAndNamesWhatWasLeftOut) {
  base::LogCapture log;
  // 4300 characters in all. The globs remove Cargo.lock, leaving 4000, still over 3600; without
  // README.md's 500 the rest is 3500 and fits.
  std::string diff = section("src/app.rs", 2000) + section("README.md", 500) +
                     section("Cargo.lock", 300) + section("tests/app_test.rs", 1500);
  PreparedDiff p = prepare_diff(settings_with(3600), diff);
  EXPECT_EQ(p.diff, section("src/app.rs", 2000) + section("tests/app_test.rs", 1500));
  EXPECT_EQ(p.note,
            "1 file(s) were omitted to fit the size limit and were NOT reviewed: README.md");
  EXPECT_TRUE(p.hygiene.empty());
  EXPECT_TRUE(log.contains(spdlog::level::info, "skipped 1 file(s) by glob: [\"Cargo.lock\"]"));
  EXPECT_TRUE(log.contains(spdlog::level::info,
                           "packed diff: omitted 1 lower-priority file(s) to fit budget: "
                           "[\"README.md\"]"));
}

TEST(PrepareDiffTest, NoNoteWhenEverythingFitsOrOneFileIsTooBig) {
  std::string small = section("src/a.rs", 100) + section("src/b.rs", 100);
  PreparedDiff fits = prepare_diff(settings_with(200000), small);
  EXPECT_EQ(fits.diff, small);
  EXPECT_EQ(fits.note, std::nullopt);
  // A lone file of 5000 characters against a budget of 100 is kept whole, and as nothing was
  // dropped there is no note.
  PreparedDiff big = prepare_diff(settings_with(100), section("src/huge.rs", 5000));
  EXPECT_EQ(big.diff, section("src/huge.rs", 5000));
  EXPECT_EQ(big.note, std::nullopt);
}

TEST(PrepareDiffTest, HygieneLooksAtExcludedFilesToo) {
  // The default globs exclude both files, so the finding expected below can come from the
  // unfiltered sections alone.
  std::string diff = new_binary("dist/app.bin") + section("Cargo.lock", 200);
  PreparedDiff p = prepare_diff(settings_with(200000), diff);
  EXPECT_EQ(p.diff, "");  // everything excluded; nothing packed
  EXPECT_EQ(p.note, std::nullopt);
  ASSERT_EQ(p.hygiene.size(), 1u);
  EXPECT_EQ(p.hygiene[0].severity, "MEDIUM");
  EXPECT_EQ(p.hygiene[0].file, "dist/app.bin");
  EXPECT_EQ(p.hygiene[0].line, std::nullopt);
  EXPECT_EQ(p.hygiene[0].confidence, 100);
}

}  // namespace
}  // namespace pelrin_core::review
