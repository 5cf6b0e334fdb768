#pragma once
// tolva_core::review::render: the desktop's markdown report of a review, its counts by severity,
// and the model's own prose cut out of a rendered review summary.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pelrin-core/src/llm/finding.hpp"
#include "pelrin-core/src/review/run.hpp"

namespace tolva_core::review::render {

// Findings by upper-cased severity. Not the converge ledger's record of the same name: this one
// counts the engine's findings for the report and the desktop's review answer.
struct SeverityCounts {
  uint64_t blocking = 0;
  uint64_t high = 0;
  uint64_t medium = 0;
  uint64_t low = 0;  // "LOW" and every other text, the empty one included

  static SeverityCounts tally(const std::vector<pelrin_core::llm::Finding>& findings);
  uint64_t total() const { return blocking + high + medium + low; }
  bool operator==(const SeverityCounts&) const = default;
};

// The report the review panel shows: a section per finding in order, then the summary with the
// counts and the recommendation; "No issues found." when there are no findings.
std::string render_review(const pelrin_core::review::RunReviewOutput& output);

// The model's prose of a summary written by the review summary renderer (the part between its
// header and the first of its own sections), trimmed; any other text comes back trimmed whole.
std::string_view reviewer_prose(std::string_view summary);

}  // namespace tolva_core::review::render
