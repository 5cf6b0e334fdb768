// The desktop review report: counts by severity, the markdown per finding, and the prose of a
// rendered summary.
#include "tolva-core/src/review/render.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using pelrin_core::llm::Finding;
using pelrin_core::review::RunReviewOutput;
using tolva_core::review::render::render_review;
using tolva_core::review::render::reviewer_prose;
using tolva_core::review::render::SeverityCounts;

// Without a confidence argument the finding has none, and its report then has no confidence line.
Finding finding(std::string severity, std::string file, std::optional<uint64_t> line,
                std::string body, std::optional<uint8_t> confidence = std::nullopt) {
  return Finding{std::move(severity), std::move(file), line, std::move(body), confidence};
}

// The first section of a one-finding report, up to the empty line that ends it.
std::string section_of(const Finding& f) {
  std::string report = render_review(RunReviewOutput{{f}, "", "APPROVE"});
  // The + 2 keeps the two line feeds that close the section. A body with an empty line of its own
  // would be cut there, so the cases below have none.
  return report.substr(0, report.find("\n\n") + 2);
}

TEST(Tally, CountsUpperCasedSeveritiesWithEverythingElseLow) {
  std::vector<Finding> findings = {
      finding("BLOCKING", "a", 1, "x"), finding("blocking", "a", 1, "x"),
      finding("High", "a", 1, "x"),     finding("medium", "a", 1, "x"),
      finding("LOW", "a", 1, "x"),      finding("", "a", 1, "x"),
      finding("critical", "a", 1, "x"), finding("MEDIUM ", "a", 1, "x"),
  };
  // Blocking, high, medium, low. The four low ones are "LOW", the empty text, "critical", and
  // "MEDIUM " with its trailing blank, which upper-casing does not remove.
  EXPECT_EQ(SeverityCounts::tally(findings), (SeverityCounts{2, 1, 1, 4}));
  EXPECT_EQ(SeverityCounts::tally({}), (SeverityCounts{0, 0, 0, 0}));
}

TEST(RenderReview, NoFindingsIsTheShortReport) {
  // The summary text "ignored" does not appear: the report is made from the findings and the
  // recommendation alone.
  EXPECT_EQ(render_review(RunReviewOutput{{}, "ignored", "APPROVE"}),
            "No issues found.\n\n## Summary\n- Total issues: 0\n- **Recommendation**: APPROVE\n");
}

TEST(RenderReview, WholeReportOfTwoFindings) {
  // The first finding has every optional part. The second has no line, confidence or fix, so its
  // location is the bare file name and the other two lines are left out instead of printed empty.
  // The title drops the closing dot, while the problem keeps it.
  RunReviewOutput output{{finding("BLOCKING", "src/db.rs", 42,
                                  "SQL is built from user input. Fix: Use a bound parameter.", 90),
                          finding("low", "README.md", std::nullopt, "Typo in heading.")},
                         "summary",
                         "BLOCK"};
  EXPECT_EQ(render_review(output),
            "### 🚨 [BLOCKING] SQL is built from user input\n"
            "- **File**: `src/db.rs:42`\n"
            "- **Confidence**: 90\n"
            "- **Problem**: SQL is built from user input.\n"
            "- **Fix**: Use a bound parameter.\n"
            "\n"
            "### 💡 [LOW] Typo in heading\n"
            "- **File**: `README.md`\n"
            "- **Problem**: Typo in heading.\n"
            "\n"
            "## Summary\n"
            "- Total issues: 2 (1 blocking, 0 high, 0 medium, 1 low)\n"
            "- **Recommendation**: BLOCK\n");
}

TEST(RenderReview, SectionsOfSingleFindings) {
  // 120 characters, over the title's limit of 90, so the title is cut and gets an ellipsis while
  // the problem line stays whole.
  const std::string long_sentence(120, 'a');
  // Exactly at the limit: the title is kept in full, without an ellipsis.
  const std::string exact_sentence(90, 'b');
  struct Case {
    Finding finding;
    std::string section;
  };
  const std::vector<Case> cases = {
      // A fix after " Fix: " followed only by blanks is no fix.
      {finding("MEDIUM", "a.py", 3, "Leaks a handle.  Fix:    "),
       "### ℹ️ [MEDIUM] Leaks a handle\n- **File**: `a.py:3`\n"
       "- **Problem**: Leaks a handle.  Fix:\n\n"},
      // The fix on a line of its own.
      {finding("high", "a.py", 3, "Off by one in the loop.\nFix: Stop at len - 1."),
       "### ⚠️ [HIGH] Off by one in the loop\n- **File**: `a.py:3`\n"
       "- **Problem**: Off by one in the loop.\n- **Fix**: Stop at len - 1.\n\n"},
      // The marker without a blank after it.
      {finding("HIGH", "a.py", 3, "Races on close. Fix:lock first"),
       "### ⚠️ [HIGH] Races on close\n- **File**: `a.py:3`\n"
       "- **Problem**: Races on close.\n- **Fix**: lock first\n\n"},
      {finding("critical", "", 7, "No line of its own"),
       "### 💡 [CRITICAL] No line of its own\n- **File**: _(not line-specific)_\n"
       "- **Problem**: No line of its own\n\n"},
      {finding("LOW", "x", 1, long_sentence + ". Second."),
       "### 💡 [LOW] " + std::string(90, 'a') +
           "…\n- **File**: `x:1`\n- **Problem**: " + long_sentence + ". Second.\n\n"},
      {finding("LOW", "x", 1, exact_sentence + ". Second."),
       "### 💡 [LOW] " + exact_sentence + "\n- **File**: `x:1`\n- **Problem**: " + exact_sentence +
           ". Second.\n\n"},
      {finding("LOW", "x", 1, "Wait for it..."),
       "### 💡 [LOW] Wait for it\n- **File**: `x:1`\n- **Problem**: Wait for it...\n\n"},
      // Characters, not bytes, are counted for the title.
      {finding("LOW", "x", 1, std::string(30, 'a') + "é" + std::string(59, 'b') + "cd"),
       "### 💡 [LOW] " + std::string(30, 'a') + "é" + std::string(59, 'b') +
           "…\n- **File**: `x:1`\n"
           "- **Problem**: " +
           std::string(30, 'a') + "é" + std::string(59, 'b') + "cd\n\n"},
  };
  for (const auto& c : cases) {
    // The body is printed on failure because the cases have no names.
    EXPECT_EQ(section_of(c.finding), c.section) << c.finding.body;
  }
}

TEST(ReviewerProse, CutsTheModelsProseOutOfARenderedSummary) {
  struct Case {
    std::string summary;
    std::string prose;
  };
  // The header is matched only up to its closing asterisks, so "— 3 files" on the same line counts
  // as prose. With the inline comment line and the recommendation both there, the earlier one
  // cuts. A section right after the header leaves empty prose, and text without the header is only
  // trimmed.
  const std::vector<Case> cases = {
      {"🤖 **Automated review**\n\nThe change is small. It looks right.\n\n**Recommendation:** "
       "APPROVE\n",
       "The change is small. It looks right."},
      {"  \n🤖 **Automated review** — 3 files\n\nProse here.\n\n## Findings\n\n- one\n",
       "— 3 files\n\nProse here."},
      {"🤖 **Automated review**\n\nFirst.\n\nSecond.\n\n_2 inline comment(s) below._\n\n"
       "**Recommendation:** BLOCK",
       "First.\n\nSecond."},
      {"🤖 **Automated review**\n\nAll good.\n\nNo blocking issues found.", "All good."},
      {"🤖 **Automated review**\n\nDone.\n\n_Automated advisory review by a bot._", "Done."},
      {"🤖 **Automated review**\n\nOnly prose, to the end.  ", "Only prose, to the end."},
      {"🤖 **Automated review**\n\n**Recommendation:** APPROVE", ""},
      {"  Plain text without the header.\n", "Plain text without the header."},
  };
  for (const auto& c : cases) {
    // The result is a view into c.summary, which lives in cases for the whole loop, so it is still
    // valid when compared.
    EXPECT_EQ(reviewer_prose(c.summary), c.prose) << c.summary;
  }
}

}  // namespace
