#include "tolva-core/src/agent/backend.hpp"

#include <array>

namespace tolva_core::agent {
namespace {

constexpr std::string_view kNoResult = "the agent CLI ended without a result";

}  // namespace

std::string_view StopReason::kind() const {
  static constexpr std::array<std::string_view, 3> kNames = {"Completed", "Cancelled", "Error"};
  return kNames[index()];
}

Error no_result_error(const std::optional<std::string>& last_error) {
  std::string text(kNoResult);
  if (last_error) text += ": " + *last_error;
  return Error{std::move(text)};
}

bool ended_without_result(const StopReason& stop) {
  const auto* error = std::get_if<Error>(&stop);
  return error && error->text.starts_with(kNoResult);
}

}  // namespace tolva_core::agent
