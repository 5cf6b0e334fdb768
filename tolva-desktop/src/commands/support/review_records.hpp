#pragma once
// The records of the review and fix commands: the answer of a one-off review, a finding the page
// asks to fix, the route a fix took, and a stored review finding made from a reviewer's finding.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "base/src/record.hpp"
#include "tolva-core/src/converge/interfaces.hpp"
#include "tolva-core/src/session/records.hpp"

namespace tolva_desktop::commands {

// The rendered report of a review with its label and counts by severity.
struct ReviewResponse {
  std::string review;
  std::string summary;
  uint64_t file_count = 0;
  std::string recommendation;
  uint64_t blocking = 0;
  uint64_t high = 0;
  uint64_t medium = 0;
  uint64_t low = 0;
  pelrin_core::review::LeftOut not_reviewed;  // the changed files the reviewer was not given
};

// One finding the page asks to fix: {"question": ..., "file": ...} (other keys ignored) or the
// array [question, file].
// A finding to fix as the page sends it. Its severity and line reach the fix request as the
// finding has them; a page that sends neither gets "MEDIUM" and no line.
struct FindingInput {
  std::string question;
  std::string file;
  std::optional<std::string> severity;
  std::optional<uint64_t> line;
};

enum class FixRoute { Applied, HandedToAgent, AgentBusy };

// A reviewer's finding as the session's stored review keeps it. Findings on the same file, line
// and severity share a fingerprint whatever their message, so one dismissal covers them all.
tolva_core::session::ReviewFinding review_finding(const tolva_core::converge::Finding& finding);

}  // namespace tolva_desktop::commands

template <>
struct base::json::Record<tolva_desktop::commands::ReviewResponse> {
  using R = tolva_desktop::commands::ReviewResponse;
  static constexpr std::string_view name = "ReviewResponse";
  static inline const auto fields = std::tuple{
      required("review", &R::review),
      required("summary", &R::summary),
      required("file_count", &R::file_count),
      required("recommendation", &R::recommendation),
      required("blocking", &R::blocking),
      required("high", &R::high),
      required("medium", &R::medium),
      required("low", &R::low),
      defaulted("not_reviewed", &R::not_reviewed),
  };
};

template <>
struct base::json::Record<tolva_desktop::commands::FindingInput> {
  using F = tolva_desktop::commands::FindingInput;
  static constexpr std::string_view name = "FindingInput";
  // The array form is [question, file] only.
  static constexpr bool positional = true;
  static constexpr size_t positional_fields = 2;
  static inline const auto fields = std::tuple{
      required("question", &F::question),
      required("file", &F::file),
      optional("severity", &F::severity),
      optional("line", &F::line),
  };
};

template <>
struct base::json::EnumNames<tolva_desktop::commands::FixRoute> {
  using R = tolva_desktop::commands::FixRoute;
  static constexpr std::string_view name = "FixRoute";
  static constexpr std::array<std::pair<R, std::string_view>, 3> names{{
      {R::Applied, "applied"},
      {R::HandedToAgent, "handed-to-agent"},
      {R::AgentBusy, "agent-busy"},
  }};
};
