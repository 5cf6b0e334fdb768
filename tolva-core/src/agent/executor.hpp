#pragma once
// AgentExecutor: runs requests through the agent CLI backend with the application's settings.

#include <memory>
#include <optional>
#include <string>

#include "tolva-core/src/agent/backend.hpp"
#include "tolva-core/src/agent/sdk_tools.hpp"
#include "tolva-core/src/config/config.hpp"

namespace tolva_core::agent {

// What execute_request hands back of a run.
struct AgentResult {
  std::optional<double> cost_usd;
  std::optional<std::string> text;
  std::optional<std::string> session_id;
  StopReason stop_reason;
  uint32_t turns = 0;
};

// Runs one request at a time, or several at once, through its backend. Every run gets a share of
// the executor's cancel flag, which only its owner sets; no events are sent.
class AgentExecutor {
 public:
  AgentExecutor(config::AgentConfig config, std::unique_ptr<AgentBackend> backend);

  // A ClaudeCodeBackend over the configuration's [claude_code] section (its defaults when there
  // is none) serving `tools`, and a copy of the [agent] section.
  static AgentExecutor from_config(const config::Config& config, ToolsForRun tools);

  // Blocks until the run ends, without a time limit; the backend's error is thrown unchanged.
  AgentResult execute_request(BackendRequest request) const;

  const config::AgentConfig& config() const { return config_; }
  const AgentBackend& backend() const { return *backend_; }
  const CancelFlag& cancel() const { return cancel_; }

 private:
  config::AgentConfig config_;  // carried along; runs do not consult it
  std::unique_ptr<AgentBackend> backend_;
  CancelFlag cancel_;
  EventSender events_;
};

}  // namespace tolva_core::agent
