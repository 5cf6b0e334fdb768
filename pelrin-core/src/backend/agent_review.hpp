#pragma once
// AgentReviewBackend: review and completion calls as headless agent tasks, with one repair pass
// for an answer whose JSON is broken; and json_error_context for quoting where JSON broke.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pelrin-core/src/backend/backend.hpp"

namespace pelrin_core::backend {

// The turn limit of every agent task of a review.
inline constexpr uint32_t kReviewMaxTurns = 12;

// Each call is one agent task (two for a review whose answer needs repair) in `working_dir`,
// counted in the effort counters once it completed. The runner decides which agent runs and
// with which tools; this class only builds tasks and reads answers. Its calls may run on several
// threads at once; only the counters are shared.
class AgentReviewBackend : public ReviewBackend {
 public:
  // `model` is the configured model name, none for the agent's own default ("claude-code").
  AgentReviewBackend(std::shared_ptr<const AgentRunner> runner, std::filesystem::path working_dir,
                     std::optional<std::string> model);

  ReviewResult review(const prompt::ReviewContext& context) override;
  std::string complete(std::string_view system, std::string_view user) override;
  Completion complete_detailed(std::string_view system, std::string_view user) override;

  // One agent task. Throws "Claude Code review failed" over the runner's error, or "Claude Code
  // returned an empty review" for a blank answer (counted first). The text is returned untrimmed.
  std::string complete_text(std::string_view system, std::string_view user);

  const std::filesystem::path& working_dir() const { return working_dir_; }
  const std::string& model_name() const { return model_name_; }
  const SharedEffort& effort() const { return effort_; }
  // Shares another set of counters, for example with the other backends of a converge run.
  void set_effort(SharedEffort effort) { effort_ = std::move(effort); }

 private:
  std::shared_ptr<const AgentRunner> runner_;
  std::filesystem::path working_dir_;
  std::string model_name_;
  SharedEffort effort_;
};

// Where in `text` a JSON error at 1-based `line` and byte `column` is: "at line L column C: "
// and up to 90 characters on either side, or "near: " and the text's first 200 characters when
// the line does not exist.
std::string json_error_context(std::string_view text, size_t line, size_t column);

}  // namespace pelrin_core::backend
