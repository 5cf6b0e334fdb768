/*
 * Names a run's stop reason and words the error of a run without a result.
 */
#include "tolva-core/src/agent/backend.hpp"

#include <array>

namespace tolva_core::agent {

std::string_view StopReason::kind() const {
  // Follows the order of StopReason's alternatives: index 3, NoResult, reads "Error" too.
  static constexpr std::array<std::string_view, 4> kNames = {"Completed", "Cancelled", "Error",
                                                             "Error"};
  return kNames[index()];
}

std::string NoResult::text() const {
  std::string text = "the agent CLI ended without a result";
  if (last_error) text += ": " + *last_error;
  return text;
}

}  // namespace tolva_core::agent
