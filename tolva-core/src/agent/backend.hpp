#pragma once
// AgentBackend: the interface of an agent that runs one headless task, and the request, result
// and stop reason of a run.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/src/cancel.hpp"
#include "tolva-core/src/agent/events.hpp"

namespace tolva_core::agent {

// The input of one run.
struct BackendRequest {
  std::string system_prompt;  // empty: no system prompt
  std::string prompt;         // sent as the run's one user message
  std::optional<std::string> resume_session_id;
  std::optional<std::filesystem::path> working_dir;
  std::optional<uint32_t> max_turns;  // none: 25
};

inline constexpr uint32_t kDefaultMaxTurns = 25;

// Why a run ended.
struct Completed {
  bool operator==(const Completed&) const = default;
};
struct Cancelled {
  bool operator==(const Cancelled&) const = default;
};
struct Error {
  std::string text;
  bool operator==(const Error&) const = default;
};
// The CLI stream stopped before its result message. Such a run did not finish, so its partial
// text is no answer.
struct NoResult {
  std::optional<std::string> last_error;  // the last stream error, when there was one
  // "the agent CLI ended without a result", then ": " and the last error when there was one.
  std::string text() const;
  bool operator==(const NoResult&) const = default;
};
struct StopReason : std::variant<Completed, Cancelled, Error, NoResult> {
  using variant::variant;
  // "Completed", "Cancelled" or "Error" (a run without a result is an error run too).
  std::string_view kind() const;
};

// The output of one run.
struct BackendResult {
  std::optional<double> cost_usd;
  std::optional<std::string> text;
  std::optional<std::string> session_id;
  StopReason stop_reason;
  uint64_t duration_ms = 0;
  uint32_t turns = 0;
  uint32_t reserved_count = 0;  // always 0 from the agent CLI backend
};

using base::CancelFlag;

// An agent that runs one headless task to its end. execute blocks the calling thread for the
// whole run; several runs may go on at once on one backend. A run that could not start throws
// base::Error; everything after the start ends in a BackendResult.
class AgentBackend {
 public:
  virtual ~AgentBackend() = default;
  virtual BackendResult execute(BackendRequest request, EventSender events,
                                CancelFlag cancel) const = 0;
  virtual std::string name() const = 0;
  virtual bool supports_session_resume() const = 0;
};

}  // namespace tolva_core::agent
