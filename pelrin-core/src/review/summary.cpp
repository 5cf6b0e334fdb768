/*
 * Builds the markdown text of a review by appending to one string in a fixed order, from a heading
 * down to an advisory closing line. One renderer serves a review that has a recommendation, the
 * other a diff with nothing left to review. Both take the marker of a listed finding from
 * severity_emoji, and neither keeps state between calls.
 */
#include "pelrin-core/src/review/summary.hpp"

#include <fmt/format.h>

#include "base/src/unicode.hpp"

namespace pelrin_core::review {
namespace {

constexpr std::string_view kHeading = "🤖 **Automated review**\n\n";
constexpr std::string_view kClosing =
    "\n\n_Automated advisory review — a human still owns the merge decision._";

}  // namespace

std::string_view severity_emoji(std::string_view severity) {
  // The upper-cased copy dies on return, but the result views a string literal, which lives as
  // long as the program.
  std::string s = base::to_upper(severity);
  if (s == "BLOCKING") return "\U0001F6A8";
  if (s == "HIGH") return "\u26A0\uFE0F";
  if (s == "MEDIUM") return "\u2139\uFE0F";
  if (s == "LOW") return "\U0001F4A1";
  return "\u2022";
}

std::string render_summary(const llm::Review& review, std::string_view recommendation,
                           const std::vector<llm::Finding>& unanchored, size_t anchored) {
  std::string out(kHeading);
  out += fmt::format("{}\n\n**Recommendation:** {}", base::trim(review.summary),
                     base::trim(recommendation));
  if (anchored > 0) out += fmt::format("\n\n_{} inline comment(s) below._", anchored);
  if (!unanchored.empty()) {
    out += "\n\n## Findings";
    for (const llm::Finding& f : unanchored) {
      std::string location =
          f.line ? fmt::format("`{}` (~{})", f.file, *f.line) : fmt::format("`{}`", f.file);
      out += fmt::format("\n- {} **{}** — {} — {}", severity_emoji(f.severity),
                         base::to_upper(f.severity), location, base::trim(f.body));
    }
  } else if (anchored == 0) {
    // Reached only when there is no finding of either form; with 2 inline ones and an empty list,
    // the count stands alone.
    out += "\n\nNo blocking issues found.";
  }
  out += kClosing;
  return out;
}

std::string render_no_review_summary(const std::vector<llm::Finding>& findings) {
  std::string out(kHeading);
  out += "No reviewable source changes (all files excluded by filters).";
  if (!findings.empty()) {
    out += "\n\n## Findings";
    for (const llm::Finding& f : findings) {
      out += fmt::format("\n- {} **{}** — `{}` — {}", severity_emoji(f.severity),
                         base::to_upper(f.severity), f.file, base::trim(f.body));
    }
  }
  out += kClosing;
  return out;
}

}  // namespace pelrin_core::review
