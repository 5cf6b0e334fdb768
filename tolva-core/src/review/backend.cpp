/*
 * Turns review tasks into headless runs of the agent CLI that may only read. from_config overrides
 * the tool lists and the permission mode, keeps the result in a shared runner and hands that
 * runner to the base class, through which tasks reach run. run moves a task into a request and the
 * outcome into an AgentRun, and throws base::Error for a cancelled run or one without a result, so
 * partial text is not taken for an answer.
 */
#include "tolva-core/src/review/backend.hpp"

#include <atomic>

#include "base/src/error.hpp"
#include "tolva-core/src/agent/claude_backend.hpp"

namespace tolva_core::review {
namespace {

namespace pb = pelrin_core::backend;

}  // namespace

// An empty flag is replaced by a fresh one set to false, so run has a real flag to pass on and
// needs no null check.
ClaudeCodeRunner::ClaudeCodeRunner(config::ClaudeCodeConfig claude_code, agent::ToolsForRun tools,
                                   base::CancelFlag cancel)
    : claude_code_(std::move(claude_code)),
      tools_(std::move(tools)),
      cancel_(cancel ? std::move(cancel) : std::make_shared<std::atomic<bool>>(false)) {}

pb::AgentRun ClaudeCodeRunner::run(pb::AgentTask task) const {
  agent::ClaudeCodeBackend backend(claude_code_, tools_);
  agent::BackendRequest request{.system_prompt = std::move(task.system_prompt),
                                .prompt = std::move(task.prompt),
                                .resume_session_id = std::nullopt,
                                .working_dir = std::move(task.working_dir),
                                .max_turns = task.max_turns};
  agent::BackendResult result = backend.execute(std::move(request), nullptr, cancel_);
  if (std::holds_alternative<agent::Cancelled>(result.stop_reason)) {
    throw base::Error("the review was cancelled");
  }
  // A run that did not finish has no answer, whatever partial text it left.
  if (const auto* none = std::get_if<agent::NoResult>(&result.stop_reason)) {
    throw base::Error(none->text());
  }
  return pb::AgentRun{.text = std::move(result.text),
                      .cost_usd = result.cost_usd,
                      .duration_ms = result.duration_ms,
                      .turns = result.turns};
}

// The lists are replaced, not merged: a configuration that allows Bash loses it here. The argument
// is a copy, so the caller's settings stay as they were.
config::ClaudeCodeConfig read_only_review_settings(config::ClaudeCodeConfig claude_code) {
  claude_code.allowed_tools = {"Read", "Grep", "Glob"};
  claude_code.disallowed_tools = {"Write",     "Edit",       "MultiEdit", "NotebookEdit",
                                  "Bash",      "BashOutput", "KillShell", "Task",
                                  "TodoWrite", "WebFetch",   "WebSearch"};
  claude_code.permission_mode = "default";
  return claude_code;
}

TolvaReviewBackend TolvaReviewBackend::from_config(const config::Config& config,
                                                   std::filesystem::path working_dir,
                                                   agent::ToolsForRun tools,
                                                   base::CancelFlag cancel) {
  auto runner = std::make_shared<const ClaudeCodeRunner>(
      read_only_review_settings(config.claude_code.value_or(config::ClaudeCodeConfig{})),
      std::move(tools), std::move(cancel));
  return TolvaReviewBackend(std::move(runner), std::move(working_dir));
}

// The base is initialised before runner_ and the runner is read again for its model, so it is
// copied in each place; moving it into the base could leave the later reads with a null pointer.
TolvaReviewBackend::TolvaReviewBackend(std::shared_ptr<const ClaudeCodeRunner> runner,
                                       std::filesystem::path working_dir)
    : AgentReviewBackend(runner, std::move(working_dir), runner->claude_code().model),
      runner_(runner) {}

}  // namespace tolva_core::review
