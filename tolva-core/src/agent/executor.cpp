/*
 * Hands each request to the owned backend and repackages its result, passing along an event sender
 * that is never set, so emitted events are dropped.
 */
#include "tolva-core/src/agent/executor.hpp"

#include <atomic>
#include <utility>

#include "tolva-core/src/agent/claude_backend.hpp"

namespace tolva_core::agent {

// The flag starts false and is created once per executor, not per run.
AgentExecutor::AgentExecutor(config::AgentConfig config, std::unique_ptr<AgentBackend> backend)
    : config_(std::move(config)),
      backend_(std::move(backend)),
      cancel_(std::make_shared<std::atomic<bool>>(false)) {}

AgentExecutor AgentExecutor::from_config(const config::Config& config, ToolsForRun tools) {
  return AgentExecutor(
      config.agent, std::make_unique<ClaudeCodeBackend>(
                        config.claude_code.value_or(config::ClaudeCodeConfig{}), std::move(tools)));
}

AgentResult AgentExecutor::execute_request(BackendRequest request) const {
  // All runs share this flag, and nothing here clears it, so once set it stays set for later runs
  // too.
  BackendResult result = backend_->execute(std::move(request), events_, cancel_);
  return AgentResult{.cost_usd = result.cost_usd,
                     .text = std::move(result.text),
                     .session_id = std::move(result.session_id),
                     .stop_reason = std::move(result.stop_reason),
                     .turns = result.turns};
}

}  // namespace tolva_core::agent
