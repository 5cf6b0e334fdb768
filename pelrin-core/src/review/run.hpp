#pragma once
// The review pipeline: a diff in, final findings, a markdown summary and a recommendation out,
// with one review call and the optional self-critique call.

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "pelrin-core/src/backend/backend.hpp"
#include "pelrin-core/src/config/config.hpp"
#include "pelrin-core/src/llm/finding.hpp"
#include "pelrin-core/src/prompt/prompt.hpp"

namespace pelrin_core::review {

// What one review is about.
struct LocalReviewInput {
  std::string diff;                 // the unified diff as collected
  std::string title;                // "base → head", "staged changes"...
  std::filesystem::path repo_root;  // the diff's paths are relative to it (structural context)
};

// The result of a review.
struct RunReviewOutput {
  std::vector<llm::Finding> findings;
  std::string summary;
  std::string recommendation;
  std::vector<std::string> over_budget;  // files packing left out: the reviewer never saw them
};

// The model's review, with what finish_review needs besides it.
struct ModelReview {
  backend::ReviewResult result;
  prompt::PrMeta meta;
  std::string diff;  // the prepared diff the model saw
  std::vector<llm::Finding> hygiene;
  std::vector<std::string> over_budget;
};

// The meta of a local review: the title as repository, as title only when not blank, number 0.
prompt::PrMeta local_pr_meta(const std::string& title);

// Prepares the diff and, when anything is left to review, asks the model once. Returns a finished
// output without a model call when only hygiene findings remain; throws base::Error when nothing
// at all remains, or with the backend's error unchanged.
std::variant<RunReviewOutput, ModelReview> run_review_local(const config::Config& settings,
                                                            const LocalReviewInput& input,
                                                            backend::ReviewBackend& backend);

// Self-critique (when enabled and there are findings; a failed critique keeps the findings and
// logs a warning), post-processing and the summary. Never fails.
RunReviewOutput finish_review(const config::Config& settings, const prompt::PrMeta& meta,
                              const std::string& diff, const std::vector<llm::Finding>& hygiene,
                              const backend::ReviewResult& result, backend::ReviewBackend& backend);

// The whole pipeline: run_review_local, then finish_review when the model reviewed.
RunReviewOutput review_diff(const config::Config& settings, const LocalReviewInput& input,
                            backend::ReviewBackend& backend);

}  // namespace pelrin_core::review
