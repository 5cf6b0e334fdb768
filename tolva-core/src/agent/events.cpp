/*
 * Names and sends the progress events of an agent run and builds the short texts that go into
 * them. An event reaches the reader's channel through emit by move, or is dropped when there is no
 * sender. The summaries read JSON tool input through one lenient lookup, so a missing or mistyped
 * field shortens or empties a label instead of throwing. All cuts are measured in bytes but end on
 * a character boundary.
 */
#include "tolva-core/src/agent/events.hpp"

#include <array>
#include <utility>

#include "base/src/error.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/unicode.hpp"

namespace tolva_core::agent {

namespace messages = tembrik::types::messages;

namespace {

constexpr size_t kBashSummaryLimit = 80;
// Leaves room for the three dots, so a cut command takes at most 77 + 3 = 80 bytes.
constexpr size_t kBashSummaryCut = 77;

// Checks the type before get, which would throw on a value that is not a string.
std::optional<std::string> string_field(const nlohmann::json& input, const char* name) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(name);
  if (it == input.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string_view event_kind(const AgentEvent& event) {
  // Indexed by the variant's alternative number, so the names must stay in the order of
  // AgentEvent's type list.
  static constexpr std::array<std::string_view, 11> kNames = {
      "TurnStarted", "TextPreview", "TextReceived", "ToolStarted", "ToolFinished", "ToolBatch",
      "Finished",    "Interrupted", "Usage",        "Cost",        "StreamError"};
  return kNames[event.index()];
}

void emit(const EventSender& sender, AgentEvent event) {
  if (sender) sender->send(std::move(event));
}

std::string cut_text(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // The dots come on top of max_bytes, so the result can be three bytes longer than the limit.
  return std::string(base::take_bytes(text, max_bytes)) + "...";
}

std::string short_path(std::string_view path) {
  size_t last = path.rfind('/');
  if (last == std::string_view::npos) return std::string(path);
  std::string_view before = path.substr(0, last);
  size_t second = before.rfind('/');
  // For "/x.md" the part before the slash is empty, so parent is empty too and the join gives back
  // "/x.md".
  std::string_view parent = second == std::string_view::npos ? before : before.substr(second + 1);
  return std::string(parent) + "/" + std::string(path.substr(last + 1));
}

std::string summarize_tool_input(std::string_view tool, const nlohmann::json& input) {
  if (tool == "Read" || tool == "read" || tool == "Edit" || tool == "edit" || tool == "Write" ||
      tool == "write") {
    auto path = string_field(input, "file_path");
    return path ? short_path(*path) : std::string();
  }
  if (tool == "Bash" || tool == "bash") {
    auto command = string_field(input, "command");
    if (!command) return {};
    // Trimmed before measuring, so surrounding whitespace never causes a cut.
    std::string trimmed = base::trim(*command);
    if (trimmed.size() <= kBashSummaryLimit) return trimmed;
    return std::string(base::take_bytes(trimmed, kBashSummaryCut)) + "...";
  }
  if (tool == "Glob" || tool == "glob") return string_field(input, "pattern").value_or("");
  if (tool == "Grep" || tool == "grep") {
    std::string pattern = string_field(input, "pattern").value_or("");
    auto path = string_field(input, "path");
    if (path && !path->empty()) return "\"" + pattern + "\" in " + short_path(*path);
    return pattern;
  }
  if (tool == "Task") return string_field(input, "description").value_or("");
  if (tool == "WebFetch" || tool == "WebSearch") {
    // A query that is present but not a string falls through to the url.
    if (auto query = string_field(input, "query")) return *query;
    return string_field(input, "url").value_or("");
  }
  return {};
}

std::string render_tool_content(const messages::ToolResultContent& content) {
  if (const auto* text = std::get_if<messages::ToolResultText>(&content)) {
    return "Text(" + base::debug_quote(text->text) + ")";
  }
  const auto& blocks = std::get<messages::ToolResultBlocks>(content).blocks;
  std::string out = "Blocks([";
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out += ", ";
    out += base::to_compact_json(blocks[i]);
  }
  return out + "])";
}

}  // namespace tolva_core::agent
