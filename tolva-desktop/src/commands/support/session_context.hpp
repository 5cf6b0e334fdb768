#pragma once
// session_context: one session (or the current project) at a glance for an agent's prompt: the
// repository, the kinds of checks it offers, and facts worth knowing before changing it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/src/record.hpp"
#include "base/src/time.hpp"

namespace tolva_desktop::commands {

// One fact. Every key is written; an absent value as null.
struct ContextFact {
  std::string kind;  // "recurrent", "verify-pass", "verify-fail", "verify-no-checks", "uncommitted"
  uint64_t count = 0;
  std::optional<uint64_t> from_round;
  std::optional<uint64_t> to_round;
  std::optional<uint64_t> age_secs;
  std::optional<std::string> detail;

  bool operator==(const ContextFact&) const = default;
};

struct SessionContext {
  std::optional<std::string> repo;
  std::optional<std::string> branch;  // set only when the worktree has uncommitted changes
  std::vector<std::string> checks;    // "lint", "test", "build", adjacent repeats dropped
  std::vector<ContextFact> facts;     // recurrent, verify, uncommitted; each when it applies
};

// The context of `session_id` (an unambiguous prefix will do for the record) or, without one, of
// the current project. `now` is the instant file ages are measured from. Never throws: what
// cannot be read leaves its facts out.
SessionContext session_context(const std::optional<std::string>& session_id, base::Time now);

}  // namespace tolva_desktop::commands

template <>
struct base::json::Record<tolva_desktop::commands::ContextFact> {
  using F = tolva_desktop::commands::ContextFact;
  static constexpr std::string_view name = "ContextFact";
  static inline const auto fields = std::tuple{
      required("kind", &F::kind),
      required("count", &F::count),
      nullable("from_round", &F::from_round),
      nullable("to_round", &F::to_round),
      nullable("age_secs", &F::age_secs),
      nullable("detail", &F::detail),
  };
};

template <>
struct base::json::Record<tolva_desktop::commands::SessionContext> {
  using C = tolva_desktop::commands::SessionContext;
  static constexpr std::string_view name = "SessionContext";
  static inline const auto fields = std::tuple{
      nullable("repo", &C::repo),
      nullable("branch", &C::branch),
      required("checks", &C::checks),
      required("facts", &C::facts),
  };
};
