/*
 * Limits the round and replicate counts to 1..5 when they are asked for, leaving the stored values
 * as they are.
 */
#include <algorithm>

#include "tolva-core/src/converge/records.hpp"

namespace tolva_core::converge {

namespace {
uint64_t clamp_1_to_5(uint64_t value) { return std::clamp<uint64_t>(value, 1, 5); }
}  // namespace

uint64_t ConvergeConfig::effective_max_rounds() const { return clamp_1_to_5(max_rounds); }

uint64_t ConvergeConfig::effective_review_replicates() const {
  return clamp_1_to_5(review_replicates);
}

}  // namespace tolva_core::converge
