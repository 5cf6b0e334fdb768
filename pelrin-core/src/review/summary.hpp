#pragma once
// The markdown summary that ends every review, and the marker shown before each listed finding.

#include <string>
#include <string_view>
#include <vector>

#include "pelrin-core/src/llm/finding.hpp"

namespace pelrin_core::review {

// 🚨 BLOCKING, ⚠️ HIGH, ℹ️ MEDIUM, 💡 LOW, • anything else (compared upper-cased).
std::string_view severity_emoji(std::string_view severity);

// The summary of a review the model performed: heading, the model's summary, the effective
// recommendation, the count of inline (anchored) findings, the list of the others, the closing
// line.
std::string render_summary(const llm::Review& review, std::string_view recommendation,
                           const std::vector<llm::Finding>& unanchored, size_t anchored);

// The summary when the filters left nothing to review: heading, the hygiene findings (without
// line numbers) and the closing line; no recommendation.
std::string render_no_review_summary(const std::vector<llm::Finding>& findings);

}  // namespace pelrin_core::review
