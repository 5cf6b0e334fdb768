/*
 * Adds up duration, cost, runs and turns under one mutex, so that a snapshot never shows the
 * totals of a half-applied add.
 */
#include "pelrin-core/src/backend/backend.hpp"

namespace pelrin_core::backend {

void EffortCounters::add(uint64_t duration_ms, std::optional<double> cost_usd, uint32_t turns) {
  std::lock_guard lock(mutex_);
  effort_.duration_ms += duration_ms;
  if (cost_usd) effort_.cost_usd += *cost_usd;
  effort_.agent_runs += 1;
  effort_.agent_turns += turns;
}

ReviewEffort EffortCounters::snapshot() const {
  std::lock_guard lock(mutex_);
  return effort_;
}

}  // namespace pelrin_core::backend
