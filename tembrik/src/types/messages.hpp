#pragma once
// The agent CLI's stream messages and their content blocks, and the blocks of an outgoing user
// message.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tembrik::types::messages {

// ---- Image sources (read inside image blocks, written inside user blocks) --------------------

struct Base64Source {
  std::string media_type;
  std::string data;
};
struct UrlSource {
  std::string url;
};
using ImageSource = std::variant<Base64Source, UrlSource>;

// ---- Content blocks --------------------------------------------------------------------------

struct TextBlock {
  std::string text;
};
struct ThinkingBlock {
  std::string thinking;
  std::string signature;
};
struct ToolUseBlock {
  std::string id;
  std::string name;
  nlohmann::json input;
};

// The content of a tool result: a text, or a list of blocks held unread.
struct ToolResultText {
  std::string text;
};
struct ToolResultBlocks {
  std::vector<nlohmann::json> blocks;
};
using ToolResultContent = std::variant<ToolResultText, ToolResultBlocks>;

struct ToolResultBlock {
  std::string tool_use_id;
  std::optional<ToolResultContent> content;
  std::optional<bool> is_error;
};
struct ImageBlock {
  ImageSource source;
};
using ContentBlock =
    std::variant<TextBlock, ThinkingBlock, ToolUseBlock, ToolResultBlock, ImageBlock>;

// "text", "thinking", "tool_use", "tool_result", "image".
std::string_view block_type(const ContentBlock& block);

// ---- Messages --------------------------------------------------------------------------------

enum class AssistantMessageError {
  AuthenticationFailed,
  BillingError,
  RateLimit,
  InvalidRequest,
  ServerError,
  Unknown,
};
std::string_view to_string(AssistantMessageError error);

struct AssistantMessageInner {
  std::vector<ContentBlock> content;
  std::optional<std::string> model;
  std::optional<std::string> id;
  std::optional<std::string> stop_reason;
  std::optional<nlohmann::json> usage;  // held unread
  std::optional<AssistantMessageError> error;
};

// `message.error` is read inside "message" or, as the CLI writes it, beside it at the top level.
struct AssistantMessage {
  AssistantMessageInner message;
  std::optional<std::string> parent_tool_use_id;
  std::optional<std::string> session_id;
  std::optional<std::string> uuid;
};

struct SystemMessage {
  std::string subtype;
  std::optional<std::string> cwd;
  std::optional<std::string> session_id;
  std::optional<std::vector<std::string>> tools;
  std::optional<std::vector<nlohmann::json>> mcp_servers;
  std::optional<std::string> model;
  std::optional<std::string> permission_mode;  // "permissionMode" on the wire
  std::optional<std::string> uuid;
  nlohmann::json extra = nlohmann::json::object();  // every key not named above
};

struct ResultMessage {
  std::string subtype;
  uint64_t duration_ms = 0;
  uint64_t duration_api_ms = 0;
  bool is_error = false;
  uint32_t num_turns = 0;
  std::string session_id;
  std::optional<double> total_cost_usd;
  std::optional<nlohmann::json> usage;
  std::optional<std::string> result;
  std::optional<nlohmann::json> structured_output;
};

struct StreamEvent {
  std::string uuid;
  std::string session_id;
  nlohmann::json event;  // may be the JSON null
  std::optional<std::string> parent_tool_use_id;
};

// A user message as the CLI echoes it. "text" and "content" are read from the top level only; a
// nested "message" object lands in `extra` whole.
struct UserMessage {
  std::optional<std::string> text;
  std::optional<std::vector<ContentBlock>> content;
  std::optional<std::string> uuid;
  std::optional<std::string> parent_tool_use_id;
  nlohmann::json extra = nlohmann::json::object();
};

// A "control_cancel_request" line without its "type" key.
struct ControlCancelRequest {
  nlohmann::json data = nlohmann::json::object();
};

using Message = std::variant<AssistantMessage, SystemMessage, ResultMessage, StreamEvent,
                             UserMessage, ControlCancelRequest>;

// The wire "type" of a message: "assistant", "system", "result", "stream_event", "user",
// "control_cancel_request".
std::string_view message_type(const Message& message);

// Reads one message out of a parsed value (which it may move from). The error is the reader's
// text: "missing field `x`", "unknown variant `x`, expected one of ...", "invalid type: ...".
// No partial message is ever produced.
std::expected<Message, std::string> read_message(nlohmann::json value);

// ---- Outgoing user content -------------------------------------------------------------------

struct UserTextBlock {
  std::string text;
};
struct UserImageBlock {
  ImageSource source;
};
using UserContentBlock = std::variant<UserTextBlock, UserImageBlock>;

nlohmann::json write_image_source(const ImageSource& source);
// The blocks as a JSON array, in order; objects keep their keys sorted.
nlohmann::json write_user_content(const std::vector<UserContentBlock>& blocks);

}  // namespace tembrik::types::messages
