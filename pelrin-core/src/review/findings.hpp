#pragma once
// Post-processing of a review's findings: confidence floor, burst collapse, ordering, the
// effective recommendation, the cap and anchoring on the diff's new-side lines.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pelrin-core/src/config/config.hpp"
#include "pelrin-core/src/llm/finding.hpp"

namespace pelrin_core::review {

// BLOCKING 3, HIGH 2, MEDIUM 1, anything else 0 (compared upper-cased).
int severity_rank(std::string_view severity);
// 2 when the upper-cased text contains "BLOCK", else 1 when it contains "CHANGES", else 0.
int recommendation_rank(std::string_view recommendation);

// The model's text, trimmed, unless the worst finding calls for a stronger one ("APPROVE WITH
// CHANGES" for MEDIUM or HIGH, "BLOCK" for BLOCKING).
std::string effective_recommendation(std::string_view model_recommendation,
                                     const std::vector<llm::Finding>& findings);

// Folds three or more findings below HIGH that make the same claim (same upper-cased severity,
// same first 12 words of the body once code spans and digits are dropped) into one finding that
// names the other files. Findings of one claim end up together, claims in first-seen order.
std::vector<llm::Finding> collapse_bursts(std::vector<llm::Finding> findings);

// The identifier-like words of a text (letters, digits, "_") of 3 bytes or more that are not
// keywords, in order, duplicates kept.
std::vector<std::string> line_symbols(std::string_view text);

// A valid line within 3 of `line` (nearest first, smaller first on a tie) whose text shares a
// symbol of 4 bytes or more with the body; none when there is no such line.
std::optional<uint64_t> reanchor(uint64_t line, const std::set<uint64_t>& valid_lines,
                                 const std::map<uint64_t, std::string>& line_texts,
                                 std::string_view body);

// The outcome of post-processing: the final list, the recommendation, and the split of that
// list into findings anchored on a shown line (only counted) and the others (listed).
struct ProcessedFindings {
  std::vector<llm::Finding> findings;
  std::string recommendation;
  std::vector<llm::Finding> unanchored;
  size_t anchored = 0;
};

// Runs the steps in order: confidence floor (an absent confidence counts as 100), hygiene
// findings appended, collapse, stable sort (severity, then confidence with absent as 0), the
// effective recommendation over the whole sorted list, the cap, anchoring against `diff`.
// Never fails.
ProcessedFindings process_findings(const config::Config& settings,
                                   std::string_view model_recommendation,
                                   std::vector<llm::Finding> findings,
                                   const std::vector<llm::Finding>& hygiene, std::string_view diff);

}  // namespace pelrin_core::review
