/*
 * Tests the post-processing of findings from the small helpers up to the whole pipeline. Ranks,
 * recommendation, burst folding, symbol extraction and re-anchoring are each checked alone first,
 * with inputs chosen at their limits. The last test then runs everything against one small diff
 * and changes a setting at a time on the same Config, so its later blocks depend on the values set
 * before them.
 */
#include "pelrin-core/src/review/findings.hpp"

#include <gtest/gtest.h>

#include "base/src/log.hpp"

namespace pelrin_core::review {
namespace {

using llm::Finding;

// Confidence comes before line, so a call with a single trailing number sets the confidence and
// leaves the line absent.
Finding make(std::string severity, std::string file, std::string body,
             std::optional<uint8_t> confidence = std::nullopt,
             std::optional<uint64_t> line = std::nullopt) {
  return Finding{.severity = std::move(severity),
                 .file = std::move(file),
                 .line = line,
                 .body = std::move(body),
                 .confidence = confidence};
}

std::vector<std::string> bodies(const std::vector<Finding>& findings) {
  std::vector<std::string> out;
  for (const Finding& f : findings) out.push_back(f.body);
  return out;
}

// Covers mixed case and the fallback to 0 for empty or unknown words. "BLOCKED" shows that
// recommendations are matched by a part of the text.
TEST(FindingsTest, Ranks) {
  EXPECT_EQ(severity_rank("blocking"), 3);
  EXPECT_EQ(severity_rank("High"), 2);
  EXPECT_EQ(severity_rank("MEDIUM"), 1);
  EXPECT_EQ(severity_rank("LOW"), 0);
  EXPECT_EQ(severity_rank(""), 0);
  EXPECT_EQ(severity_rank("NOTE"), 0);
  EXPECT_EQ(recommendation_rank("BLOCKED"), 2);
  EXPECT_EQ(recommendation_rank("request changes"), 1);
  EXPECT_EQ(recommendation_rank("APPROVE WITH CHANGES"), 1);
  EXPECT_EQ(recommendation_rank("LGTM"), 0);
  EXPECT_EQ(recommendation_rank(""), 0);
}

TEST(FindingsTest, EffectiveRecommendation) {
  std::vector<Finding> high = {make("LOW", "a", "x"), make("high", "b", "y")};
  EXPECT_EQ(effective_recommendation("APPROVE", high), "APPROVE WITH CHANGES");
  // The only finding is LOW, so the floor is "APPROVE" and the model's stronger wording is kept,
  // with only its outer blanks removed.
  EXPECT_EQ(effective_recommendation(" REQUEST CHANGES \n", {make("LOW", "a", "x")}),
            "REQUEST CHANGES");
  EXPECT_EQ(effective_recommendation("APPROVE", {make("BLOCKING", "a", "x")}), "BLOCK");
  // Blank model text ranks 0, the same as the floor without findings, so it wins the tie and is
  // trimmed to nothing.
  EXPECT_EQ(effective_recommendation("  ", {}), "");
  EXPECT_EQ(effective_recommendation("BLOCK", {make("MEDIUM", "a", "x")}), "BLOCK");
}

TEST(FindingsTest, CollapsesBurstsOfOneClaim) {
  base::LogCapture logs;
  std::vector<Finding> in;
  for (int i = 0; i < 4; ++i) {
    // The four bodies differ only in the number (0, 7, 14, 21) and the code span, both of which
    // the claim ignores. The trailing blanks check that the body is trimmed before the note is
    // added.
    in.push_back(make("MEDIUM", "src/f" + std::to_string(i) + ".rs",
                      "Unwrap on line " + std::to_string(i * 7) + " of `parse_" +
                          std::to_string(i) + "` can panic.  ",
                      80, 10 + i));
  }
  in.push_back(make("LOW", "other.rs", "Something else."));
  std::vector<Finding> out = collapse_bursts(in);
  ASSERT_EQ(out.size(), 2u);
  // The first finding is the one kept, along with its own line and confidence.
  EXPECT_EQ(out[0].file, "src/f0.rs");
  EXPECT_EQ(out[0].line, 10u);
  EXPECT_EQ(out[0].confidence, 80);
  EXPECT_EQ(out[0].body,
            "Unwrap on line 0 of `parse_0` can panic. \n\nThe same applies to 3 other file(s) in "
            "this change (`src/f1.rs`, `src/f2.rs`, `src/f3.rs`) — reported once rather than 4 "
            "times. If that pattern is expected here (vendored or generated code, a mechanical "
            "refactor), treat this as one decision, not 4.");
  EXPECT_EQ(out[1].body, "Something else.");
  // The logged key shows the claim as it is compared: lower case, without the number and the code
  // span.
  EXPECT_TRUE(logs.contains(spdlog::level::warn,
                            "collapsed 4 findings that make the same claim: \"MEDIUM|unwrap on "
                            "line of can panic.\""));
}

// The LOW claim and the X claim are interleaved in the input, so the expected order also shows
// that groups follow their first appearance.
TEST(FindingsTest, CollapseKeepsTheFirstOfHighestRankAndGroupsInOrder) {
  // Severities differ only in case, bodies in case and after word 12: one key.
  std::vector<Finding> in = {
      make("low", "a", "one two three four five six seven eight nine ten eleven twelve A"),
      make("X", "x", "unrelated"),
      make("LOW", "b", "One Two three four five six seven eight nine ten eleven twelve B"),
      make("LOW", "c", "one two three four five six seven eight nine ten eleven twelve C"),
      make("X", "y", "unrelated"),
  };
  std::vector<Finding> out = collapse_bursts(in);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].file, "a");
  EXPECT_TRUE(out[0].body.find("(`b`, `c`) — reported once rather than 3 times") !=
              std::string::npos);
  // Two of a claim stay apart but together, after the first group.
  EXPECT_EQ(out[1].file, "x");
  EXPECT_EQ(out[2].file, "y");

  // Three HIGH findings of one claim never collapse, and that is logged.
  base::LogCapture logs;
  std::vector<Finding> high = {make("HIGH", "a", "Same claim"), make("HIGH", "b", "same claim"),
                               make("HIGH", "c", "same claim")};
  // The whole list is compared, so neither the order nor a body may change.
  EXPECT_EQ(collapse_bursts(high), high);
  EXPECT_TRUE(logs.contains(spdlog::level::info,
                            "not collapsing 3 findings at HIGH+ despite a shared claim: "
                            "\"HIGH|same claim\""));
  // Two findings are one short of a burst, so they pass through unchanged.
  std::vector<Finding> two = {make("MEDIUM", "a", "same"), make("MEDIUM", "b", "same")};
  EXPECT_EQ(collapse_bursts(two), two);
}

// f0 is kept and 14 others remain. The list stops after f1 to f10, which leaves 4 to be counted in
// words.
TEST(FindingsTest, BurstOfFifteenListsTenFiles) {
  std::vector<Finding> in;
  for (int i = 0; i < 15; ++i) in.push_back(make("LOW", "f" + std::to_string(i), "Same."));
  std::vector<Finding> out = collapse_bursts(in);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].body.find("The same applies to 14 other file(s) in this change (`f1`, `f2`, "
                               "`f3`, `f4`, `f5`, `f6`, `f7`, `f8`, `f9`, `f10`, and 4 more) — "
                               "reported once rather than 15 times.") != std::string::npos)
      << out[0].body;
}

TEST(FindingsTest, LineSymbols) {
  // "const" is a stop word, while "Use" passes because the comparison is case-sensitive.
  EXPECT_EQ(line_symbols("Use const here."), (std::vector<std::string>{"Use", "here"}));
  // "let" is a stop word and "ab" is too short. The repeated "foo_bar" stays twice, and "größe" is
  // not broken at its non-ASCII letters.
  EXPECT_EQ(line_symbols("let x_y = foo_bar(ab, größe) + foo_bar;"),
            (std::vector<std::string>{"x_y", "foo_bar", "größe", "foo_bar"}));
  EXPECT_TRUE(line_symbols("a + b == 42").empty());
}

TEST(FindingsTest, Reanchor) {
  std::set<uint64_t> valid = {10, 11, 14};
  std::map<uint64_t, std::string> texts = {
      {10, "let total = compute();"}, {11, "  return value;"}, {14, "total += 1;"}};
  // 11 is nearest but shares nothing; 10 comes before 14 at equal distance.
  EXPECT_EQ(reanchor(12, valid, texts, "The total is never checked."), 10u);
  // The nearest line is tried first, and "value" in its text matches the body.
  EXPECT_EQ(reanchor(12, valid, texts, "This value may overflow."), 11u);
  // Symbols of 3 bytes do not anchor, nor stop words, nor lines too far away.
  EXPECT_EQ(reanchor(12, {8, 16}, {{8, "total"}, {16, "total"}}, "total"), std::nullopt);
  EXPECT_EQ(reanchor(12, {9}, {{9, "total"}}, "total"), 9u);
  EXPECT_EQ(reanchor(12, {13}, {{13, "let foo"}}, "foo"), std::nullopt);
  // A body without symbols can match nothing, so the search ends before any line is looked at.
  EXPECT_EQ(reanchor(12, valid, texts, "+ - !"), std::nullopt);
  // The finding's own line is no candidate.
  EXPECT_EQ(reanchor(10, {10}, {{10, "total"}}, "total"), std::nullopt);
  EXPECT_EQ(reanchor(1, {2}, {{2, "here it is"}}, "Use const here."), 2u);
}

constexpr std::string_view kDiff =
    "diff --git a/src/a.rs b/src/a.rs\n--- a/src/a.rs\n+++ b/src/a.rs\n@@ -10,3 +10,3 @@\n"
    " fn start() {\n-    old();\n+    let total = compute();\n     done();\n";

TEST(FindingsTest, ProcessFiltersSortsCapsAndAnchors) {
  config::Config settings;
  settings.min_confidence = 50;
  // The confidence of 40 falls below the floor of 50, while the finding without one counts as 100
  // and stays.
  std::vector<Finding> model = {
      make("LOW", "src/a.rs", "dropped", 40),
      make("MEDIUM", "src/a.rs", "no confidence", std::nullopt, 11),
      make("MEDIUM", "src/a.rs", "The total can overflow", 90, 13),
      make("HIGH", "src/b.rs", "elsewhere", 60, 3),
  };
  std::vector<Finding> hygiene = {make("LOW", "bin/blob", "binary", 100)};
  ProcessedFindings out = process_findings(settings, "APPROVE", model, hygiene, kDiff);
  // HIGH comes first. Of the two MEDIUM findings the one rated 90 precedes the unrated one, which
  // sorts as 0, and the LOW hygiene finding is last.
  EXPECT_EQ(bodies(out.findings), (std::vector<std::string>{"elsewhere", "The total can overflow",
                                                            "no confidence", "binary"}));
  // The HIGH finding raises the model's "APPROVE" to the middle verdict.
  EXPECT_EQ(out.recommendation, "APPROVE WITH CHANGES");
  // Line 11 is shown; line 13 re-anchors onto 11 through "total"; b.rs and the hygiene finding
  // are not in the diff.
  EXPECT_EQ(out.anchored, 2u);
  EXPECT_EQ(bodies(out.unanchored), (std::vector<std::string>{"elsewhere", "binary"}));

  settings.reanchor_findings = false;
  out = process_findings(settings, "APPROVE", model, hygiene, kDiff);
  EXPECT_EQ(out.anchored, 1u);
  EXPECT_EQ(bodies(out.unanchored),
            (std::vector<std::string>{"elsewhere", "The total can overflow", "binary"}));

  // The recommendation reflects the findings before the cap.
  settings.max_findings = 0;
  out = process_findings(settings, "APPROVE", {make("BLOCKING", "x", "bad")}, {}, kDiff);
  // Anchoring sees only the capped list, so a finding that was cut is not reported as unanchored
  // either.
  EXPECT_TRUE(out.findings.empty());
  EXPECT_TRUE(out.unanchored.empty());
  EXPECT_EQ(out.recommendation, "BLOCK");

  // A floor above 100 also removes findings without a confidence; hygiene ones stay.
  settings.max_findings = 20;
  // The hygiene finding has a confidence of 100 and would fail this floor too. It stays because it
  // is added after the filter has run.
  settings.min_confidence = 101;
  out = process_findings(settings, "APPROVE", model, hygiene, kDiff);
  EXPECT_EQ(bodies(out.findings), (std::vector<std::string>{"binary"}));
}

}  // namespace
}  // namespace pelrin_core::review
