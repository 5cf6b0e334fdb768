#pragma once
// AgentEvent: the progress events of one headless agent run, how they are sent, and the short
// texts they carry (cut texts, tool-input summaries, rendered tool output).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/src/channel.hpp"
#include "tembrik/src/types/messages.hpp"

namespace tolva_core::agent {

// `turn` is always the run's count of assistant messages so far.
struct TurnStarted {
  uint32_t turn = 0;
};
struct TextPreview {
  std::optional<std::string> preview;  // always present: the text cut to 100 bytes
  uint32_t turn = 0;
  bool partial = false;  // always false
};
struct TextReceived {
  std::string text;
};
struct ToolStarted {
  std::string label;  // the tool name, then ": " and the input summary when there is one
  std::string tool_use_id;
  uint32_t turn = 0;
};
struct ToolFinished {
  std::string tool_name;  // empty when the tool-use id was never announced
  std::string tool_use_id;
  std::optional<std::string> output;  // always present: the rendered content cut to 200 bytes
  uint32_t turn = 0;
  bool success = true;
};
struct ToolBatch {
  uint32_t turn = 0;
  uint32_t tool_calls = 0;
};
struct Finished {
  std::optional<std::string> text;
  uint32_t turns = 0;
  uint32_t reserved_count = 0;  // always 0
};
struct Interrupted {
  std::string message;
  uint32_t turn = 0;
};
struct Usage {
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
};
struct Cost {
  double usd = 0;
};
struct StreamError {
  std::string message;
  uint32_t turn = 0;
};

using AgentEvent = std::variant<TurnStarted, TextPreview, TextReceived, ToolStarted, ToolFinished,
                                ToolBatch, Finished, Interrupted, Usage, Cost, StreamError>;

// "TurnStarted", "TextPreview", ... as declared.
std::string_view event_kind(const AgentEvent& event);

// Where a run's events go: an unbounded channel the caller reads, or nowhere.
using EventSender = std::shared_ptr<base::Channel<AgentEvent>>;

// Sends without waiting; without a sender, or on a closed channel, the event is dropped.
void emit(const EventSender& sender, AgentEvent event);

// A text longer than `max_bytes` becomes its longest prefix of at most that many bytes that ends
// on a character boundary, followed by "..."; a shorter one is kept whole.
std::string cut_text(std::string_view text, size_t max_bytes);

// A short, human-readable account of a tool call's input for progress labels: the file of a
// Read, Edit or Write, the trimmed command of a Bash (at most 80 bytes), the pattern of a Glob
// or Grep, the description of a Task, the query or URL of a web tool; empty for anything else.
std::string summarize_tool_input(std::string_view tool_name, const nlohmann::json& input);

// The last two components of a path ("/docs/agent/notes.md" gives "agent/notes.md"); a path
// without "/" stays whole.
std::string short_path(std::string_view path);

// The debug form of a tool result's content: Text("…") with the text escaped, or Blocks([…]).
std::string render_tool_content(const tembrik::types::messages::ToolResultContent& content);

}  // namespace tolva_core::agent
