// EngineReviewer: converge reviews through the review pipeline on the agent CLI.
#include <exception>
#include <string_view>
#include <utility>

#include "base/src/error.hpp"
#include "pelrin-core/src/review/run.hpp"
#include "tolva-core/src/converge/adapters.hpp"
#include "tolva-core/src/review/backend.hpp"
#include "tolva-core/src/review/render.hpp"
#include "tolva-core/src/worktree/manager.hpp"

namespace tolva_core::converge {

namespace {

namespace pr = pelrin_core::review;

// The fields are filled by position, so this order must follow the members of the converge
// Finding.
Finding to_converge(const pelrin_core::llm::Finding& finding) {
  return Finding{finding.line, finding.severity, finding.file, finding.body};
}

}  // namespace

// The settings are taken by value, so the caller's copy stays unchanged. An existing claude_code
// section keeps its other fields, a missing one is created, and without a profile nothing changes.
config::Config with_profile(config::Config config, const std::optional<std::string>& profile) {
  if (profile) {
    config::ClaudeCodeConfig claude_code = config.claude_code.value_or(config::ClaudeCodeConfig{});
    claude_code.profile = profile;
    config.claude_code = std::move(claude_code);
  }
  return config;
}

// The effort counters are made once per reviewer and handed to the backend of each review, so they
// add up over rounds and over reviews running at once.
EngineReviewer::EngineReviewer(config::Config config, agent::ToolsForRun tools)
    : config_(std::move(config)),
      tools_(std::move(tools)),
      effort_(std::make_shared<pelrin_core::backend::EffortCounters>()) {}

// Callable only on an rvalue, to be chained onto a new reviewer. It moves the whole object out, so
// a named reviewer passed through std::move must not be used afterwards.
EngineReviewer EngineReviewer::reviewing_as(std::optional<std::string> profile) && {
  profile_ = std::move(profile);
  return std::move(*this);
}

EngineReviewer EngineReviewer::checking_against(std::filesystem::path common_git_dir) && {
  common_git_dir_ = std::move(common_git_dir);
  return std::move(*this);
}

ReviewOutcome EngineReviewer::review(const std::filesystem::path& worktree) {
  std::optional<std::string> base_branch;
  std::optional<std::string> head_branch;
  if (common_git_dir_) {
    // Called for its check alone: it throws when the worktree's .git does not point at the folder
    // registered for it. It must stay ahead of the branch lookups and the diff, which work in that
    // worktree.
    worktree::registered_git_dir(*common_git_dir_, worktree);
    // A worktree checked against the common git folder shares it: git need not be asked for it
    // again, and one run mostly names both branches.
    if (auto both = worktree::base_and_head_branches(*common_git_dir_, worktree)) {
      base_branch = std::move(both->base);
      head_branch = std::move(both->head);
    } else {
      // Only the base is looked up here; head_branch stays unset and is passed on that way.
      base_branch = worktree::gate_base_branch_of_common(*common_git_dir_);
    }
  } else {
    base_branch = worktree::gate_base_branch(worktree);
  }
  if (base_branch && !pr::is_valid_branch_name(*base_branch)) base_branch.reset();

  pr::ReviewRequest request;
  try {
    request = pr::prepare_worktree_review(worktree, base_branch, options_, head_branch);
  } catch (const pr::NothingToReview&) {
    // Nothing to review is a success with an empty outcome. Returning here, before the backend
    // exists, means no model run is spent.
    return ReviewOutcome{};
  } catch (base::Error& e) {
    // A base::Error keeps its own message beneath the added context. Other exceptions are rebuilt
    // from what() alone, so callers see one error type.
    throw std::move(e).context("converge could not collect the diff to review");
  } catch (const std::exception& e) {
    throw base::Error(e.what()).context("converge could not collect the diff to review");
  }

  // Each review builds its own backend. The profile is merged into a copy of the settings here, so
  // config_ keeps the settings as they were given.
  review::TolvaReviewBackend backend = review::TolvaReviewBackend::from_config(
      with_profile(config_, profile_), worktree, tools_, cancel_);
  backend.set_effort(effort_);
  pelrin_core::config::Config settings = pr::engine_config(options_);

  pr::RunReviewOutput output;
  try {
    output = pr::review_diff(settings, pr::LocalReviewInput{request.diff, request.title, worktree},
                             backend);
  } catch (base::Error& e) {
    throw std::move(e).context("converge review failed");
  } catch (const std::exception& e) {
    throw base::Error(e.what()).context("converge review failed");
  }

  ReviewOutcome outcome;
  outcome.findings.reserve(output.findings.size());
  for (const auto& finding : output.findings) outcome.findings.push_back(to_converge(finding));
  outcome.summary = std::string(review::render::reviewer_prose(output.summary));
  outcome.recommendation = std::move(output.recommendation);
  outcome.left_out = std::move(request.left_out);
  // Must follow the line above, which replaces left_out as a whole and would wipe the over-budget
  // files found during the review.
  outcome.left_out.over_budget = std::move(output.over_budget);
  return outcome;
}

// The total over all reviews by this reviewer so far, not the cost of the last one.
std::optional<double> EngineReviewer::spent_usd() const { return effort_->snapshot().cost_usd; }

std::optional<pelrin_core::backend::ReviewEffort> EngineReviewer::effort() const {
  return effort_->snapshot();
}

}  // namespace tolva_core::converge
