/*
 * Writes a review as markdown and, the other way round, cuts the model's prose out of a rendered
 * summary. render_review splits each finding's body into problem and fix, takes the title from the
 * problem, and ends with the counts of SeverityCounts::tally. Severities are upper-cased before
 * they are compared, and an unknown one is treated as low in both the icon and the counts. The
 * helpers pass around views into the caller's text, so that text has to outlive them.
 */
#include "tolva-core/src/review/render.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "base/src/unicode.hpp"

namespace tolva_core::review::render {
namespace {

constexpr size_t kTitleChars = 90;

// Trims by code points, so a blank of several bytes goes as a whole. For text of blanks only the
// first loop moves start to the end, the second does not run, and the result is empty.
std::string_view trim_view(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t i = start;
    if (!base::is_white_space(base::next_code_point(text, i))) break;
    start = i;
  }
  size_t end = text.size();
  // For a last character of bytes E2 80 83, begin steps back over 83 and 80 to E2 before the
  // character is decoded. It stops at start, so it cannot leave the text.
  while (end > start) {
    // Step back to the first byte of the last code point.
    size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    size_t i = begin;
    if (!base::is_white_space(base::next_code_point(text, i))) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

// Both views point into the body given to split_body.
struct Split {
  std::string_view problem;
  std::optional<std::string_view> fix;
};

// The first marker that occurs with something after it decides; a marker followed only by
// blanks is no fix, so a later marker may still give one.
Split split_body(std::string_view body) {
  static constexpr std::array<std::string_view, 4> kMarkers = {
      " Fix: ", "\nFix: ", " Fix:", "Fix: "};
  // The order of the list decides, not the place in the body: in "A\nFix: b Fix: c" the marker "
  // Fix: " is tried first, so the problem is "A\nFix: b" and the fix is "c".
  for (std::string_view marker : kMarkers) {
    size_t at = body.find(marker);
    if (at == std::string_view::npos) continue;
    std::string_view fix = trim_view(body.substr(at + marker.size()));
    if (fix.empty()) continue;
    return {trim_view(body.substr(0, at)), fix};
  }
  return {trim_view(body), std::nullopt};
}

std::string title_of(std::string_view problem) {
  // A dot ends the sentence only with a space after it, so the one in "db.rs" does not cut the
  // title.
  size_t stop = problem.find(". ");
  std::string_view title =
      trim_view(stop == std::string_view::npos ? problem : problem.substr(0, stop));
  while (!title.empty() && title.back() == '.') title.remove_suffix(1);
  // Counts characters, not bytes: 90 are kept as they are, while 91 become the first 90 and an
  // ellipsis.
  if (base::char_count(title) <= kTitleChars) return std::string(title);
  return std::string(base::take_chars(title, kTitleChars)) + "…";
}

// Expects an upper-cased label; "high" would get the icon of the last line.
std::string_view icon_for(std::string_view label) {
  if (label == "BLOCKING") return "🚨";
  if (label == "HIGH") return "⚠️";
  if (label == "MEDIUM") return "ℹ️";
  return "💡";
}

std::string location_of(const pelrin_core::llm::Finding& finding) {
  // Checked first, so a line number without a file is not shown.
  if (finding.file.empty()) return "_(not line-specific)_";
  if (finding.line) return fmt::format("`{}:{}`", finding.file, *finding.line);
  return fmt::format("`{}`", finding.file);
}

}  // namespace

SeverityCounts SeverityCounts::tally(const std::vector<pelrin_core::llm::Finding>& findings) {
  SeverityCounts counts;
  for (const auto& finding : findings) {
    // Only the case is folded; blanks stay, so "MEDIUM " counts as low.
    std::string upper = base::to_upper(finding.severity);
    if (upper == "BLOCKING")
      ++counts.blocking;
    else if (upper == "HIGH")
      ++counts.high;
    else if (upper == "MEDIUM")
      ++counts.medium;
    else
      ++counts.low;
  }
  return counts;
}

std::string render_review(const pelrin_core::review::RunReviewOutput& output) {
  if (output.findings.empty()) {
    return fmt::format(
        "No issues found.\n\n## Summary\n- Total issues: 0\n- **Recommendation**: {}\n",
        output.recommendation);
  }
  std::string out;
  for (const auto& finding : output.findings) {
    Split split = split_body(finding.body);
    std::string label = base::to_upper(finding.severity);
    out += fmt::format("### {} [{}] {}\n", icon_for(label), label, title_of(split.problem));
    out += fmt::format("- **File**: {}\n", location_of(finding));
    if (finding.confidence) out += fmt::format("- **Confidence**: {}\n", *finding.confidence);
    out += fmt::format("- **Problem**: {}\n", split.problem);
    if (split.fix) out += fmt::format("- **Fix**: {}\n", *split.fix);
    out += "\n";
  }
  SeverityCounts counts = SeverityCounts::tally(output.findings);
  out += "## Summary\n";
  out += fmt::format("- Total issues: {} ({} blocking, {} high, {} medium, {} low)\n",
                     counts.total(), counts.blocking, counts.high, counts.medium, counts.low);
  out += fmt::format("- **Recommendation**: {}\n", output.recommendation);
  return out;
}

std::string_view reviewer_prose(std::string_view summary) {
  static constexpr std::string_view kHeader = "🤖 **Automated review**";
  std::string_view text = summary;
  while (!text.empty()) {
    size_t i = 0;
    if (!base::is_white_space(base::next_code_point(text, i))) break;
    text.remove_prefix(i);
  }
  // Without the header the text was not written by the renderer, so nothing is cut from it.
  if (!text.starts_with(kHeader)) return trim_view(summary);
  std::string_view rest = text.substr(kHeader.size());

  size_t end = rest.size();
  size_t comments = rest.find(" inline comment(s) below._");
  if (comments != std::string_view::npos) {
    // The number before the words varies, so the line is found by its tail and the cut goes back
    // to the blank line before it. In "First.\n\n_2 inline comment(s) below._" the cut falls right
    // after "First.".
    size_t par = rest.substr(0, comments).rfind("\n\n");
    if (par != std::string_view::npos) end = std::min(end, par);
  }
  for (std::string_view stop :
       {std::string_view("\n\n**Recommendation:**"), std::string_view("\n\n## Findings"),
        std::string_view("\n\nNo blocking issues found."),
        std::string_view("\n\n_Automated advisory review")}) {
    // The smallest position wins whatever the order of the list. Each stop begins with a blank
    // line, so the same words inside a paragraph do not cut the prose.
    size_t at = rest.find(stop);
    if (at != std::string_view::npos) end = std::min(end, at);
  }
  return trim_view(rest.substr(0, end));
}

}  // namespace tolva_core::review::render
