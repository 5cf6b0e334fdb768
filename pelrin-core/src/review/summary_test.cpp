/*
 * Compares whole rendered strings, so that blank lines, dashes and backticks count as much as the
 * words. The cases pair an empty and a filled list of findings with different inline counts, which
 * decide the middle part of the text. Severities come in mixed case to show that both the marker
 * and the printed word ignore it.
 */
#include "pelrin-core/src/review/summary.hpp"

#include <gtest/gtest.h>

namespace pelrin_core::review {
namespace {

using llm::Finding;

// A separate copy of the closing text, since the renderer's own sits in an unnamed namespace;
// rewording one without the other fails these tests.
constexpr std::string_view kClosing =
    "\n\n_Automated advisory review — a human still owns the merge decision._";

TEST(SummaryTest, Markers) {
  EXPECT_EQ(severity_emoji("blocking"), "🚨");
  EXPECT_EQ(severity_emoji("High"), "⚠️");
  EXPECT_EQ(severity_emoji("MEDIUM"), "ℹ️");
  EXPECT_EQ(severity_emoji("low"), "💡");
  EXPECT_EQ(severity_emoji("NOTE"), "•");
}

TEST(SummaryTest, RenderSummary) {
  llm::Review review{.summary = "  Looks fine.\n", .recommendation = "APPROVE"};
  // The printed recommendation is the trimmed argument, not the field of the review.
  EXPECT_EQ(render_summary(review, " APPROVE ", {}, 0),
            "🤖 **Automated review**\n\nLooks fine.\n\n**Recommendation:** APPROVE\n\n"
            "No blocking issues found." +
                std::string(kClosing));
  EXPECT_EQ(render_summary(review, "APPROVE", {}, 2),
            "🤖 **Automated review**\n\nLooks fine.\n\n**Recommendation:** APPROVE\n\n"
            "_2 inline comment(s) below._" +
                std::string(kClosing));
  std::vector<Finding> unanchored = {
      Finding{.severity = "high", .file = "src/a.rs", .line = 7, .body = "  Check this.  "},
      Finding{.severity = "NOTE", .file = "", .body = "No line."},
  };
  // An empty summary leaves four newlines in a row: two from the heading and two before the
  // recommendation. The second finding has neither file nor line, so it keeps empty backticks and
  // no "(~".
  EXPECT_EQ(render_summary(llm::Review{}, "APPROVE WITH CHANGES", unanchored, 1),
            "🤖 **Automated review**\n\n\n\n**Recommendation:** APPROVE WITH CHANGES\n\n"
            "_1 inline comment(s) below._\n\n## Findings\n"
            "- ⚠️ **HIGH** — `src/a.rs` (~7) — Check this.\n"
            "- • **NOTE** — `` — No line." +
                std::string(kClosing));
}

TEST(SummaryTest, RenderNoReviewSummary) {
  EXPECT_EQ(render_no_review_summary({}),
            "🤖 **Automated review**\n\nNo reviewable source changes (all files excluded by "
            "filters)." +
                std::string(kClosing));
  std::vector<Finding> hygiene = {
      Finding{.severity = "MEDIUM", .file = "bin/tool", .line = 3, .body = "A binary. "}};
  EXPECT_EQ(render_no_review_summary(hygiene),
            "🤖 **Automated review**\n\nNo reviewable source changes (all files excluded by "
            "filters).\n\n## Findings\n- ℹ️ **MEDIUM** — `bin/tool` — A binary." +
                std::string(kClosing));
}

}  // namespace
}  // namespace pelrin_core::review
