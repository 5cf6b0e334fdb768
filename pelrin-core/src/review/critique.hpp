#pragma once
// critique_findings: a second model pass that drops weak findings and rates the ones it keeps.

#include <string_view>
#include <vector>

#include "pelrin-core/src/backend/backend.hpp"
#include "pelrin-core/src/config/config.hpp"
#include "pelrin-core/src/llm/finding.hpp"
#include "pelrin-core/src/prompt/prompt.hpp"

namespace pelrin_core::review {

// Shows the critic the first max_diff_chars characters of `diff` and the findings as JSON, and
// returns the findings it kept, as it wrote them (its answer is trusted). Throws base::Error when
// the call fails, the answer holds no JSON array, the array does not parse, or every element of
// a non-empty array is malformed.
std::vector<llm::Finding> critique_findings(backend::ReviewBackend& backend,
                                            const prompt::PrMeta& meta, std::string_view diff,
                                            const config::Config& settings,
                                            const std::vector<llm::Finding>& findings);

}  // namespace pelrin_core::review
