/*
 * Turns a reviewer's finding into its stored form, with a fingerprint built from its place and
 * severity.
 */
#include "tolva-desktop/src/commands/support/review_records.hpp"

#include <fmt/format.h>

namespace tolva_desktop::commands {

tolva_core::session::ReviewFinding review_finding(const tolva_core::converge::Finding& finding) {
  // Without a line, "HIGH" in a.cpp gives "review:a.cpp:0:HIGH", while the stored line stays
  // empty.
  return tolva_core::session::ReviewFinding{
      .fingerprint =
          fmt::format("review:{}:{}:{}", finding.file, finding.line.value_or(0), finding.severity),
      .question = finding.message,
      .severity = finding.severity,
      .file = finding.file,
      .line = finding.line,
      .symbol = std::nullopt,
      .reason = "",
      .round = 0,
  };
}

}  // namespace tolva_desktop::commands
