#include "tolva-core/src/agent/backend.hpp"

#include <array>

namespace tolva_core::agent {

std::string_view StopReason::kind() const {
  static constexpr std::array<std::string_view, 3> kNames = {"Completed", "Cancelled", "Error"};
  return kNames[index()];
}

}  // namespace tolva_core::agent
