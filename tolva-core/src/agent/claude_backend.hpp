#pragma once
// ClaudeCodeBackend: headless runs of the agent CLI serving in process the tools its maker hands
// it; the options it builds, the message loop it follows and the source that loop reads from.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tembrik/src/errors.hpp"
#include "tembrik/src/types/config.hpp"
#include "tembrik/src/types/messages.hpp"
#include "tolva-core/src/agent/backend.hpp"
#include "tolva-core/src/agent/events.hpp"
#include "tolva-core/src/agent/sdk_tools.hpp"
#include "tolva-core/src/config/config.hpp"

namespace tolva_core::agent {

// What a run's message source hands over next.
struct EndOfStream {};
struct NothingYet {};
using SourceItem =
    std::variant<tembrik::types::messages::Message, tembrik::ClaudeError, EndOfStream, NothingYet>;

// The agent CLI's side of one run, already started with the prompt sent: its messages and
// client errors in order, then the end. stop() makes the CLI child end (a cancelled run must not
// leave an agent working on its own): the client's input is closed and a CLI still running
// after the client's short disconnect wait is killed; the source then only reports the end.
// Used by one thread at a time.
class MessageSource {
 public:
  virtual ~MessageSource() = default;
  // Waits at most `wait`; NothingYet when no item came in that time.
  virtual SourceItem next(std::chrono::milliseconds wait) = 0;
  virtual void stop() = 0;
};

// Starts the agent CLI with `options` and sends `prompt`; throws base::Error when that fails.
using SessionStarter = std::function<std::unique_ptr<MessageSource>(
    tembrik::types::config::ClaudeAgentOptions options, const std::string& prompt)>;

// Runs headless tasks through the agent CLI, reading its options from one ClaudeCodeConfig and
// serving each run the tools `tools` chooses for it. It keeps nothing between runs: each run
// builds its own options, tool server and CLI session, so one backend serves any number of runs,
// one after another or at once.
class ClaudeCodeBackend : public AgentBackend {
 public:
  ClaudeCodeBackend(config::ClaudeCodeConfig config, ToolsForRun tools);
  // With another way of starting the CLI session (tests).
  ClaudeCodeBackend(config::ClaudeCodeConfig config, ToolsForRun tools, SessionStarter starter);

  // Builds the options, starts the CLI and follows its messages to the result, the end of the
  // stream or the cancel flag. Throws "Failed to start Claude Code SDK query" over the client's
  // error when the CLI cannot be started or given the prompt.
  BackendResult execute(BackendRequest request, EventSender events,
                        CancelFlag cancel) const override;
  std::string name() const override { return "Claude Code"; }
  bool supports_session_resume() const override { return true; }

  const config::ClaudeCodeConfig& config() const { return config_; }

 private:
  config::ClaudeCodeConfig config_;
  ToolsForRun tools_;
  SessionStarter starter_;
};

// "default", "plan", "bypassPermissions" (or "bypass_permissions") as they are; every other text
// is acceptEdits.
tembrik::types::config::PermissionMode permission_mode_for(std::string_view text);

// Where every headless run (reviews and both fixers) finds the agent CLI: the configured
// cli_path, else CLAUDE_CLI_PATH when it names a regular file, else the login shell's lookup of
// "claude"; none leaves it to the caller's own search.
std::optional<std::string> agent_cli_path(const config::ClaudeCodeConfig& config);

// The client options of one run: turn limit, permission mode, system prompt, working folder,
// resumed session, model, CLI path (configured, else found through the login shell), the
// profile's CLAUDE_CONFIG_DIR, the tool lists with the served tools' allowed names added, and the
// in-process server of `served` when it has tools.
tembrik::types::config::ClaudeAgentOptions build_options(const config::ClaudeCodeConfig& config,
                                                         const BackendRequest& request,
                                                         const ServedTools& served);

// Reads `source` until a result message, the end of the stream or the cancel flag, sending
// progress on `events`. The duration counts from `start`. A stream that ends without a result
// message ends the run with Error "the agent CLI ended without a result"; a cancel stops the
// source.
BackendResult follow_messages(MessageSource& source, const EventSender& events,
                              const CancelFlag& cancel,
                              std::chrono::steady_clock::time_point start);

}  // namespace tolva_core::agent
