#pragma once
// ReviewBackend: how the review engine reaches its model; AgentRunner: one headless agent task,
// the seam below it; and the effort counters of all agent runs of a backend.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pelrin-core/src/llm/finding.hpp"
#include "pelrin-core/src/prompt/prompt.hpp"

namespace pelrin_core::backend {

// Time, cost, runs and turns of the completed agent runs of one or more backends. The counters
// start at 0 and only grow.
struct ReviewEffort {
  uint64_t duration_ms = 0;
  double cost_usd = 0.0;
  uint32_t agent_runs = 0;
  uint32_t agent_turns = 0;

  bool operator==(const ReviewEffort&) const = default;
};

// A ReviewEffort that several backends (and their threads) may add to at once: each update and
// each read is one short lock.
class EffortCounters {
 public:
  void add(uint64_t duration_ms, std::optional<double> cost_usd, uint32_t turns);
  ReviewEffort snapshot() const;

 private:
  mutable std::mutex mutex_;
  ReviewEffort effort_;
};

using SharedEffort = std::shared_ptr<EffortCounters>;

// Tokens a model call used, when the provider reports them.
struct TokenUsage {
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;

  bool operator==(const TokenUsage&) const = default;
};

// The answer of a review call.
struct ReviewResult {
  llm::Review review;
  std::string model;
  std::optional<TokenUsage> usage;
};

// The answer of a plain completion call.
struct Completion {
  std::string text;
  std::optional<std::string> model;
  std::optional<TokenUsage> usage;
};

// The model as the review engine sees it. Calls block until the model answered and throw
// base::Error on failure; one review run awaits its calls one after another.
class ReviewBackend {
 public:
  virtual ~ReviewBackend() = default;
  // Builds the prompts from the context, asks the model and parses its answer as a review.
  virtual ReviewResult review(const prompt::ReviewContext& context) = 0;
  // System and user text in, the answer text out (the critique and the JSON repair use it).
  virtual std::string complete(std::string_view system, std::string_view user) = 0;
  virtual Completion complete_detailed(std::string_view system, std::string_view user) = 0;
};

// One headless agent task: no session resumed, the agent's own turn limit when none is given.
struct AgentTask {
  std::string system_prompt;
  std::string prompt;
  std::optional<std::filesystem::path> working_dir;
  std::optional<uint32_t> max_turns;
};

// What the review reads of a finished agent task.
struct AgentRun {
  std::optional<std::string> text;  // the agent's last text, else the result message's
  std::optional<double> cost_usd;
  uint64_t duration_ms = 0;
  uint32_t turns = 0;
};

// Runs one agent task to its end, blocking the caller; throws base::Error when the task could
// not run to an end (the agent could not be started or its stream broke). Safe to call from
// several threads at once.
class AgentRunner {
 public:
  virtual ~AgentRunner() = default;
  virtual AgentRun run(AgentTask task) const = 0;
};

}  // namespace pelrin_core::backend
