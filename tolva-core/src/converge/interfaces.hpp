#pragma once
// tolva_core::converge reviewer and fixer interfaces, and the finding and review records they pass.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/src/cancel.hpp"
#include "base/src/error.hpp"
#include "base/src/record.hpp"
#include "pelrin-core/src/backend/backend.hpp"
#include "pelrin-core/src/review/left_out.hpp"

namespace tolva_core::converge {

using base::CancelFlag;

// One finding as the converge loop carries it. Severity and file are kept exactly as the reviewer
// gave them; severities are compared upper-cased where it matters, never rewritten.
struct Finding {
  std::optional<uint64_t> line;
  std::string severity;
  std::string file;  // relative to the worktree
  std::string message;
  bool operator==(const Finding&) const = default;
};

// The result of one review: findings in the reviewer's order, its summary and recommendation.
struct ReviewOutcome {
  std::vector<Finding> findings;
  std::string summary;
  std::string recommendation;
  pelrin_core::review::LeftOut left_out;  // the changed files the reviewer was not given
  bool operator==(const ReviewOutcome&) const = default;
};

// How the loop reviews a worktree. `review` blocks its calling thread until the review is done and
// throws base::Error on failure. The loop runs the replicate reviews of a round on several threads
// at once against the same object, so implementations must allow concurrent reviews and keep the
// cumulative figures below consistent under them.
class Reviewer {
 public:
  virtual ~Reviewer() = default;
  virtual ReviewOutcome review(const std::filesystem::path& worktree) = 0;
  // Money spent so far in US dollars, over the reviewer's whole life; none when it does not know.
  virtual std::optional<double> spent_usd() const = 0;
  // A copy of the cumulative effort counters; none when the reviewer does not count them.
  virtual std::optional<pelrin_core::backend::ReviewEffort> effort() const = 0;
  // The run's cancel flag, given once before the first review: a review under way when it is set
  // ends its agent and fails. A reviewer that ignores it finishes its review first.
  virtual void stop_on(CancelFlag cancel) { (void)cancel; }
};

// A fix pass stopped before its end, by the run's cancel or by its time-out. What the agent wrote
// until then stays in the worktree, so the loop still records the round before it ends the run.
class FixPassStopped : public base::Error {
 public:
  enum class Why { Cancelled, TimedOut };
  FixPassStopped(Why why, base::Error error) : base::Error(std::move(error)), why_(why) {}
  Why why() const { return why_; }

 private:
  Why why_;
};

// How the loop changes a worktree. `apply` blocks until the fixer has changed the worktree to
// address the findings, or throws base::Error. It is never called while another call to the same
// fixer runs.
class Fixer {
 public:
  virtual ~Fixer() = default;
  virtual void apply(const std::filesystem::path& worktree,
                     const std::vector<Finding>& findings) = 0;
  // As Reviewer::spent_usd.
  virtual std::optional<double> spent_usd() const = 0;
  // A pass under way stops soon after `cancel` is set (FixPassStopped), so a hung agent cannot
  // hold a cancelled run. The loop hands its flag over before the first round; a fixer that has
  // nothing to stop ignores it.
  virtual void stop_on(CancelFlag cancel) { (void)cancel; }
};

}  // namespace tolva_core::converge

template <>
struct base::json::Record<tolva_core::converge::Finding> {
  using F = tolva_core::converge::Finding;
  static constexpr std::string_view name = "Finding";
  static constexpr bool positional = true;
  static inline const auto fields = std::tuple{
      optional("line", &F::line),
      required("severity", &F::severity),
      required("file", &F::file),
      required("message", &F::message),
  };
};

template <>
struct base::json::Record<tolva_core::converge::ReviewOutcome> {
  using R = tolva_core::converge::ReviewOutcome;
  static constexpr std::string_view name = "ReviewOutcome";
  static constexpr bool positional = true;
  static inline const auto fields = std::tuple{
      required("findings", &R::findings),
      required("summary", &R::summary),
      required("recommendation", &R::recommendation),
  };
};
