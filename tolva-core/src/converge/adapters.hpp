#pragma once
// tolva_core::converge adapters: the engine reviewer over the review pipeline, and the fixers
// (the agent CLI as a headless child, one agent task through the agent runtime, or nothing).

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelrin-core/src/backend/backend.hpp"
#include "pelrin-core/src/review/request.hpp"
#include "tolva-core/src/agent/sdk_tools.hpp"
#include "tolva-core/src/config/config.hpp"
#include "tolva-core/src/converge/interfaces.hpp"

namespace tolva_core::converge {

// Reviews a worktree as it stands with the review engine, on the agent CLI in read-only mode.
// Every review adds to one set of effort counters shared by all reviews of this reviewer (and
// its copies), so the loop can take per-round differences. Reviews may run at once.
class EngineReviewer : public Reviewer {
 public:
  // Default review options, no profile, fresh counters; its reviews serve `tools`.
  EngineReviewer(config::Config config, agent::ToolsForRun tools);

  // The same reviewer running its reviews under `profile`.
  EngineReviewer reviewing_as(std::optional<std::string> profile) &&;
  // The same reviewer refusing, before any git runs, a worktree whose `.git` no longer points at
  // the git folder the repository with this common git folder registered for it
  // (worktree::registered_git_dir): a fix pass may have rewritten it since the last round.
  EngineReviewer checking_against(std::filesystem::path common_git_dir) &&;

  // An empty worktree change (nothing changed, or everything excluded by the globs) is an empty
  // outcome without a model run. Throws "converge could not collect the diff to review" or
  // "converge review failed" over the cause.
  ReviewOutcome review(const std::filesystem::path& worktree) override;
  std::optional<double> spent_usd() const override;
  std::optional<pelrin_core::backend::ReviewEffort> effort() const override;
  void stop_on(CancelFlag cancel) override { cancel_ = std::move(cancel); }

  const config::Config& config() const { return config_; }
  const std::optional<std::string>& profile() const { return profile_; }

 private:
  config::Config config_;
  agent::ToolsForRun tools_;
  pelrin_core::review::ReviewOptions options_;
  std::optional<std::string> profile_;
  std::optional<std::filesystem::path> common_git_dir_;
  pelrin_core::backend::SharedEffort effort_;
  CancelFlag cancel_;
};

// The agent settings a review or fix pass runs with: a copy of the configuration whose
// claude_code section (the defaults when it has none) carries `profile`, when there is one.
config::Config with_profile(config::Config config, const std::optional<std::string>& profile);

// A fixer's running total of money spent, safe to read while a pass adds to it.
class SpentTotal {
 public:
  SpentTotal() = default;
  SpentTotal(const SpentTotal& other) : usd_(other.read()) {}
  SpentTotal& operator=(const SpentTotal& other);

  void add(double usd);
  // The total when it is greater than 0, else none.
  std::optional<double> get() const;

 private:
  double read() const;
  mutable std::mutex mutex_;
  double usd_ = 0.0;
};

// The instruction text of a fix pass: fixed rules, then one numbered line per finding.
std::string fix_prompt(const std::vector<Finding>& findings);

// What the headless agent CLI reports on its standard output.
struct CliReport {
  std::optional<double> cost;
  bool is_error = false;
  std::optional<std::string> result;
  bool operator==(const CliReport&) const = default;
};

// Reads the CLI's JSON report leniently: anything that is not one JSON object has no members.
CliReport parse_cli_report(std::string_view text);

// Runs the agent CLI headless as a child in the worktree: the prompt on its standard input, a
// JSON report back on its standard output. A pass that outlives its time-out, or whose run is
// cancelled, is killed with every process it started, and fails.
class CliFixer : public Fixer {
 public:
  CliFixer(std::string program, std::vector<std::string> arguments);

  // "claude -p --output-format json --permission-mode acceptEdits --setting-sources user", 600 s.
  // The agent CLI is found as every headless run finds it (agent::agent_cli_path of the agent
  // settings given with `finding_cli_by`, the defaults until then); the bare name on the PATH is
  // the last resort.
  static CliFixer claude_code();
  CliFixer finding_cli_by(config::ClaudeCodeConfig settings) &&;
  CliFixer as_profile(std::optional<std::string> profile) &&;
  CliFixer with_timeout(std::chrono::seconds timeout) &&;

  // Throws "could not start `{program}`", "headless fix pass exceeded {}s", "headless fix pass
  // failed", "`{program}` failed: {detail}" or "converge fix pass cancelled".
  void apply(const std::filesystem::path& worktree, const std::vector<Finding>& findings) override;
  std::optional<double> spent_usd() const override { return spent_.get(); }
  void stop_on(CancelFlag cancel) override { cancel_ = std::move(cancel); }

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return arguments_; }
  const std::optional<std::string>& profile() const { return profile_; }
  std::chrono::seconds timeout() const { return timeout_; }

  // What the child's standard output and standard error are each cut to while they are read.
  static constexpr size_t kMaxCapture = 16 * 1024 * 1024;

 private:
  std::string program_;
  std::vector<std::string> arguments_;
  std::optional<std::string> profile_;
  std::chrono::seconds timeout_{600};
  // Set for the agent CLI: the settings its path is looked up with at each pass.
  std::optional<config::ClaudeCodeConfig> lookup_;
  CancelFlag cancel_;
  SpentTotal spent_;
};

// Runs one headless agent task per pass through the agent runtime, with the session's profile.
// A run that ends with an error stop reason, outlives the time-out or is cancelled fails the
// pass; its agent CLI is stopped.
class AgentFixer : public Fixer {
 public:
  // Its passes serve `tools`.
  AgentFixer(config::Config config, agent::ToolsForRun tools);

  AgentFixer as_profile(std::optional<std::string> profile) &&;
  AgentFixer with_timeout(std::chrono::seconds timeout) &&;

  // Throws "converge fix pass failed" over the backend's error, the run's error stop reason or
  // the time-out, or "converge fix pass cancelled".
  void apply(const std::filesystem::path& worktree, const std::vector<Finding>& findings) override;
  std::optional<double> spent_usd() const override { return spent_.get(); }
  void stop_on(CancelFlag cancel) override { cancel_ = std::move(cancel); }

  const config::Config& config() const { return config_; }
  const std::optional<std::string>& profile() const { return profile_; }
  std::chrono::seconds timeout() const { return timeout_; }

 private:
  config::Config config_;
  agent::ToolsForRun tools_;
  std::optional<std::string> profile_;
  std::chrono::seconds timeout_{600};
  CancelFlag cancel_;
  SpentTotal spent_;
};

// The system prompt of an agent fix pass in `worktree`.
std::string fix_system_prompt(const std::filesystem::path& worktree);

// Changes nothing.
class NoopFixer : public Fixer {
 public:
  void apply(const std::filesystem::path&, const std::vector<Finding>&) override {}
  std::optional<double> spent_usd() const override { return std::nullopt; }
};

}  // namespace tolva_core::converge
