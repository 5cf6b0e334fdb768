#pragma once
// The states a session shows in every view: what its converge run ended as, that one runs, or
// that none ran. One table, with each state's place in the fleet and the cockpit's sidebar; the
// page keeps a mirror of it (lib/sessionStates.js) that its tests hold to this one.

#include <array>
#include <string_view>

namespace tolva_core::converge {

struct SessionState {
  std::string_view name;
  int rank;                // the fleet's order, lower first
  std::string_view group;  // the cockpit sidebar's group: needs, stopped, running or settled
};

// Every state a row can show, in the fleet's order.
inline constexpr std::array<SessionState, 13> kSessionStates = {{
    {"needs-decision", 0, "needs"},
    {"tripped", 1, "stopped"},
    {"verify-repeat-fail", 1, "stopped"},
    {"stalled", 2, "stopped"},
    {"capped", 2, "stopped"},
    {"not-reviewed", 2, "stopped"},
    {"checks-not-run", 2, "stopped"},
    {"running", 3, "running"},
    {"converged", 4, "settled"},
    {"cancelled", 5, "settled"},
    {"interrupted", 6, "settled"},
    {"failed", 6, "settled"},
    {"idle", 6, "settled"},
}};

// The fleet's rank of a state; one the table does not name (a later version's) sorts last.
constexpr int session_state_rank(std::string_view state) {
  for (const SessionState& s : kSessionStates) {
    if (s.name == state) return s.rank;
  }
  return kSessionStates.back().rank;
}

}  // namespace tolva_core::converge
