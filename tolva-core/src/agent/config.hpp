#pragma once
// AgentConfig: the limits and switches of the agent executor, as kept in config.toml's [agent].

#include <cstdint>
#include <optional>
#include <string>

namespace tolva_core::agent {

// The executor's limits. A value made in memory (and a config.toml without an [agent] table)
// gets the defaults below; a present [agent] table carries no per-key defaults, so a limit it
// leaves out is no limit at all. The TOML form lives with Config in tolva-core/src/config.
struct AgentConfig {
  std::optional<uint32_t> max_iterations = 25;
  std::optional<uint32_t> max_total_tokens = 100000;
  std::optional<uint64_t> timeout_secs = 300;
  bool continue_on_error = true;
  std::string initial_tool_choice = "auto";
  bool emit_events = true;

  bool operator==(const AgentConfig&) const = default;
};

}  // namespace tolva_core::agent
