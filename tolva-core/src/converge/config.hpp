#pragma once
// tolva_core::converge::ConvergeConfig: a session's converge settings and their stored form.

#include <cstdint>
#include <string_view>
#include <tuple>

#include "base/src/record.hpp"

namespace tolva_core::converge {

// The per-session loop settings, stored under "config" of the session's converge state. Every
// key is always written; an absent key reads as the default below.
struct ConvergeConfig {
  uint64_t max_rounds = 1;
  uint64_t review_replicates = 1;
  bool auto_apply_mechanical = true;
  bool headless_fixer = false;
  uint64_t verify_timeout_secs = 600;
  bool verify_enabled = true;

  // The round limit a run obeys: 0 still runs one round and more than 5 runs five, so a stored
  // value from an older, looser build cannot let a run go on for ever.
  uint64_t effective_max_rounds() const;
  // Reviews per round, clamped the same way to 1..5.
  uint64_t effective_review_replicates() const;

  bool operator==(const ConvergeConfig&) const = default;
};

}  // namespace tolva_core::converge

template <>
struct base::json::Record<tolva_core::converge::ConvergeConfig> {
  using C = tolva_core::converge::ConvergeConfig;
  static constexpr std::string_view name = "ConvergeConfig";
  static constexpr bool positional = true;
  static inline const auto fields = std::tuple{
      defaulted("max_rounds", &C::max_rounds),
      defaulted("review_replicates", &C::review_replicates),
      defaulted("auto_apply_mechanical", &C::auto_apply_mechanical),
      defaulted("headless_fixer", &C::headless_fixer),
      defaulted("verify_timeout_secs", &C::verify_timeout_secs),
      defaulted("verify_enabled", &C::verify_enabled),
  };
};
