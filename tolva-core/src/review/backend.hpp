#pragma once
// TolvaReviewBackend: the review engine's model calls as read-only headless runs of the agent
// CLI, through the agent backend.

#include <filesystem>
#include <memory>

#include "pelrin-core/src/backend/agent_review.hpp"
#include "tolva-core/src/agent/backend.hpp"
#include "tolva-core/src/agent/sdk_tools.hpp"
#include "tolva-core/src/config/config.hpp"

namespace tolva_core::review {

// Runs each task as one run of ClaudeCodeBackend built from a copy of the settings, serving the
// tools it was given, with no event receiver, stopped by the cancel flag when it has one. A run
// that could not start, was cancelled, or whose stream ended without a result message, is an
// error; any other ending (the turn limit, an error result of the CLI) hands over whatever text
// the run returned.
class ClaudeCodeRunner : public pelrin_core::backend::AgentRunner {
 public:
  ClaudeCodeRunner(config::ClaudeCodeConfig claude_code, agent::ToolsForRun tools,
                   base::CancelFlag cancel = {});
  pelrin_core::backend::AgentRun run(pelrin_core::backend::AgentTask task) const override;

  const config::ClaudeCodeConfig& claude_code() const { return claude_code_; }

 private:
  config::ClaudeCodeConfig claude_code_;
  agent::ToolsForRun tools_;
  base::CancelFlag cancel_;
};

// The agent CLI settings forced into review mode: only Read, Grep and Glob allowed, every tool
// that writes, runs commands, spawns agents or reaches the network disallowed, permission mode
// "default". Model, CLI path, profile and thinking budget stay as given.
config::ClaudeCodeConfig read_only_review_settings(config::ClaudeCodeConfig claude_code);

// The review backend of the desktop review command and the converge reviewer: every call runs in
// `working_dir` (the repository root or the session worktree) with the read-only settings, and
// adds to the effort counters, which may be shared with other backends (set_effort).
class TolvaReviewBackend : public pelrin_core::backend::AgentReviewBackend {
 public:
  // Copies the configuration's claude_code section (the defaults when it has none); its runs
  // serve `tools` and end when `cancel` is set.
  static TolvaReviewBackend from_config(const config::Config& config,
                                        std::filesystem::path working_dir, agent::ToolsForRun tools,
                                        base::CancelFlag cancel = {});

  const config::ClaudeCodeConfig& claude_code() const { return runner_->claude_code(); }

 private:
  TolvaReviewBackend(std::shared_ptr<const ClaudeCodeRunner> runner,
                     std::filesystem::path working_dir);
  std::shared_ptr<const ClaudeCodeRunner> runner_;
};

}  // namespace tolva_core::review
