/*
 * Turns a diff into findings, a summary and a recommendation in two stages. The first prepares the
 * diff and either finishes at once from the hygiene findings or returns the model's review with
 * the data the second stage needs; a variant carries whichever it was. The second may have the
 * findings critiqued, then processes them together with the hygiene findings. No state is kept
 * between calls: the prepared diff and the hygiene findings travel from stage to stage in the
 * returned struct.
 */
#include "pelrin-core/src/review/run.hpp"

#include <algorithm>
#include <utility>

#include "base/src/error.hpp"
#include "base/src/log.hpp"
#include "base/src/unicode.hpp"
#include "pelrin-core/src/review/critique.hpp"
#include "pelrin-core/src/review/findings.hpp"
#include "pelrin-core/src/review/prepare.hpp"
#include "pelrin-core/src/review/summary.hpp"
#include "pelrin-core/src/structure/context.hpp"

namespace pelrin_core::review {
namespace {

using base::is_blank;

// Counts a last line that has no newline too: "a\nb" and "a\nb\n" both give 2. Empty text returns
// early because back() on an empty view is undefined.
size_t line_count(std::string_view text) {
  if (text.empty()) return 0;
  size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  return text.back() == '\n' ? lines : lines + 1;
}

}  // namespace

prompt::PrMeta local_pr_meta(const std::string& title) {
  prompt::PrMeta meta{.repo = title, .number = 0};
  if (!is_blank(title)) meta.title = title;
  return meta;
}

std::variant<RunReviewOutput, ModelReview> run_review_local(const config::Config& settings,
                                                            const LocalReviewInput& input,
                                                            backend::ReviewBackend& backend) {
  prompt::PrMeta meta = local_pr_meta(input.title);
  PreparedDiff prepared = prepare_diff(settings, input.diff);

  if (is_blank(prepared.diff)) {
    if (prepared.hygiene.empty()) {
      throw base::Error(
          "Diff is empty (all files excluded by globs, or no changes) \u2014 nothing to review.");
    }
    RunReviewOutput out;
    // Summary and recommendation both read the hygiene findings, so these are moved out last.
    // "APPROVE" is only the starting value: a MEDIUM finding turns it into "APPROVE WITH CHANGES",
    // a LOW one leaves it.
    out.summary = render_no_review_summary(prepared.hygiene);
    out.recommendation = effective_recommendation("APPROVE", prepared.hygiene);
    out.findings = std::move(prepared.hygiene);
    return out;
  }

  std::string structural;
  if (settings.structural_context) {
    structural = structure::structural_context_local(settings, input.repo_root, prepared.diff);
  }
  if (!structural.empty()) {
    base::logger().info("structural context for {}: {} line(s)", input.title,
                        line_count(structural));
  }

  prompt::ReviewContext context{
      .meta = meta,
      .diff = prepared.diff,
      .rules = prompt::injected_rules(settings),
      .note = prepared.note,
      .structural_text = structural.empty() ? std::nullopt : std::optional(structural),
  };
  backend::ReviewResult result = backend.review(context);
  // The moves wait until the review call has returned, since the context is built from meta and
  // prepared.
  return ModelReview{.result = std::move(result),
                     .meta = std::move(meta),
                     .diff = std::move(prepared.diff),
                     .hygiene = std::move(prepared.hygiene),
                     .over_budget = std::move(prepared.dropped)};
}

RunReviewOutput finish_review(const config::Config& settings, const prompt::PrMeta& meta,
                              const std::string& diff, const std::vector<llm::Finding>& hygiene,
                              const backend::ReviewResult& result,
                              backend::ReviewBackend& backend) {
  const llm::Review& review = result.review;
  // A copy, since the result is const and render_summary still reads the review below.
  std::vector<llm::Finding> findings = review.findings;
  if (settings.self_critique && !findings.empty()) {
    try {
      // The assignment happens only when the call returns, so a throw leaves the review's findings
      // in place.
      findings = critique_findings(backend, meta, diff, settings, findings);
    } catch (const std::exception& e) {
      base::logger().warn("self-critique failed ({}); keeping original findings", e.what());
    }
  }

  ProcessedFindings processed =
      process_findings(settings, review.recommendation, std::move(findings), hygiene, diff);
  RunReviewOutput out;
  // Runs before the moves below, because it reads the processed recommendation.
  out.summary =
      render_summary(review, processed.recommendation, processed.unanchored, processed.anchored);
  out.findings = std::move(processed.findings);
  out.recommendation = std::move(processed.recommendation);
  return out;
}

RunReviewOutput review_diff(const config::Config& settings, const LocalReviewInput& input,
                            backend::ReviewBackend& backend) {
  std::variant<RunReviewOutput, ModelReview> local = run_review_local(settings, input, backend);
  if (auto* done = std::get_if<RunReviewOutput>(&local)) return std::move(*done);
  ModelReview& model = std::get<ModelReview>(local);
  RunReviewOutput out =
      finish_review(settings, model.meta, model.diff, model.hygiene, model.result, backend);
  // finish_review is not given the dropped files, so they are added to its output here.
  out.over_budget = std::move(model.over_budget);
  return out;
}

}  // namespace pelrin_core::review
