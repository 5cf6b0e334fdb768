#include "tembrik/src/types/messages.hpp"

#include "tembrik/src/internal/value_reader.hpp"

namespace tembrik::types::messages {
namespace {

using nlohmann::json;
using namespace tembrik::internal;  // NOLINT: the readers' helpers, in this file only

std::optional<std::string> opt_string(json& v) {
  return read_optional(v, [](json& x) { return read_string(x); });
}
std::optional<json> opt_value(json& v) {
  if (v.is_null()) return std::nullopt;
  return std::move(v);
}

ImageSource read_image_source(json& v) {
  require_object(v, "internally tagged enum ImageSource");
  std::string tag = take_tag(v);
  if (tag == "base64") {
    Base64Source s;
    bool media = false, data = false;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "data")
        s.data = read_string(it.value()), data = true;
      else if (it.key() == "media_type")
        s.media_type = read_string(it.value()), media = true;
    }
    if (!media) fail_missing_field("media_type");
    if (!data) fail_missing_field("data");
    return s;
  }
  if (tag == "url") {
    UrlSource s;
    bool url = false;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "url") s.url = read_string(it.value()), url = true;
    }
    if (!url) fail_missing_field("url");
    return s;
  }
  fail_unknown_variant(tag, "`base64` or `url`");
}

ToolResultContent read_tool_result_content(json& v) {
  if (v.is_string()) return ToolResultText{std::move(v.get_ref<std::string&>())};
  if (v.is_array()) {
    ToolResultBlocks b;
    b.blocks.reserve(v.size());
    for (auto& e : v) b.blocks.push_back(std::move(e));
    return b;
  }
  throw ReadError("data did not match any variant of untagged enum ToolResultContent");
}

ContentBlock read_block(json& v) {
  require_object(v, "internally tagged enum ContentBlock");
  std::string tag = take_tag(v);
  if (tag == "text") {
    TextBlock b;
    bool text = false;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "text") b.text = read_string(it.value()), text = true;
    }
    if (!text) fail_missing_field("text");
    return b;
  }
  if (tag == "thinking") {
    ThinkingBlock b;
    bool thinking = false, signature = false;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "signature")
        b.signature = read_string(it.value()), signature = true;
      else if (it.key() == "thinking")
        b.thinking = read_string(it.value()), thinking = true;
    }
    if (!thinking) fail_missing_field("thinking");
    if (!signature) fail_missing_field("signature");
    return b;
  }
  if (tag == "tool_use") {
    ToolUseBlock b;
    bool id = false, name = false, input = false;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "id")
        b.id = read_string(it.value()), id = true;
      else if (it.key() == "input")
        b.input = std::move(it.value()), input = true;
      else if (it.key() == "name")
        b.name = read_string(it.value()), name = true;
    }
    if (!id) fail_missing_field("id");
    if (!name) fail_missing_field("name");
    if (!input) fail_missing_field("input");
    return b;
  }
  if (tag == "tool_result") {
    ToolResultBlock b;
    bool id = false;
    for (auto it = v.begin(); it != v.end(); ++it) {
      json& x = it.value();
      if (it.key() == "content") {
        b.content = read_optional(x, [](json& y) { return read_tool_result_content(y); });
      } else if (it.key() == "is_error") {
        b.is_error = read_optional(x, [](json& y) { return read_bool(y); });
      } else if (it.key() == "tool_use_id") {
        b.tool_use_id = read_string(x), id = true;
      }
    }
    if (!id) fail_missing_field("tool_use_id");
    return b;
  }
  if (tag == "image") {
    std::optional<ImageSource> source;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "source") source = read_image_source(it.value());
    }
    if (!source) fail_missing_field("source");
    return ImageBlock{std::move(*source)};
  }
  fail_unknown_variant(tag, "one of `text`, `thinking`, `tool_use`, `tool_result`, `image`");
}

std::vector<ContentBlock> read_blocks(json& v) {
  return read_list(v, [](json& x) { return read_block(x); });
}

constexpr std::pair<AssistantMessageError, std::string_view> kErrorNames[] = {
    {AssistantMessageError::AuthenticationFailed, "authentication_failed"},
    {AssistantMessageError::BillingError, "billing_error"},
    {AssistantMessageError::RateLimit, "rate_limit"},
    {AssistantMessageError::InvalidRequest, "invalid_request"},
    {AssistantMessageError::ServerError, "server_error"},
    {AssistantMessageError::Unknown, "unknown"},
};

AssistantMessageError read_error(json& v) {
  if (!v.is_string()) fail_invalid_type(v, "variant identifier");
  const auto& s = v.get_ref<const std::string&>();
  for (const auto& [e, name] : kErrorNames) {
    if (name == s) return e;
  }
  fail_unknown_variant(s,
                       "one of `authentication_failed`, `billing_error`, `rate_limit`, "
                       "`invalid_request`, `server_error`, `unknown`");
}

AssistantMessageInner read_inner(json& v) {
  require_object(v, "struct AssistantMessageInner");
  AssistantMessageInner m;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    json& x = it.value();
    if (k == "content")
      m.content = read_blocks(x);
    else if (k == "error")
      m.error = read_optional(x, [](json& y) { return read_error(y); });
    else if (k == "id")
      m.id = opt_string(x);
    else if (k == "model")
      m.model = opt_string(x);
    else if (k == "stop_reason")
      m.stop_reason = opt_string(x);
    else if (k == "usage")
      m.usage = opt_value(x);
  }
  return m;
}

// The CLI writes a failed turn's error beside "message" rather than inside it. Read there, an
// error name this client does not know yet is Unknown and a value of another kind is ignored,
// as the key was before: the message itself stays readable.
std::optional<AssistantMessageError> read_outer_error(const json& v) {
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  for (const auto& [e, name] : kErrorNames) {
    if (name == s) return e;
  }
  return AssistantMessageError::Unknown;
}

AssistantMessage read_assistant(json& v) {
  AssistantMessage m;
  bool message = false;
  std::optional<AssistantMessageError> outer_error;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    json& x = it.value();
    if (k == "message")
      m.message = read_inner(x), message = true;
    else if (k == "error")
      outer_error = read_outer_error(x);
    else if (k == "parent_tool_use_id")
      m.parent_tool_use_id = opt_string(x);
    else if (k == "session_id")
      m.session_id = opt_string(x);
    else if (k == "uuid")
      m.uuid = opt_string(x);
  }
  if (!message) fail_missing_field("message");
  if (!m.message.error) m.message.error = outer_error;
  return m;
}

SystemMessage read_system(json& v) {
  SystemMessage m;
  bool subtype = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    json& x = it.value();
    if (k == "subtype")
      m.subtype = read_string(x), subtype = true;
    else if (k == "cwd")
      m.cwd = opt_string(x);
    else if (k == "session_id")
      m.session_id = opt_string(x);
    else if (k == "tools")
      m.tools = read_optional(x, [](json& y) { return read_string_list(y); });
    else if (k == "mcp_servers") {
      m.mcp_servers = read_optional(
          x, [](json& y) { return read_list(y, [](json& z) { return std::move(z); }); });
    } else if (k == "model")
      m.model = opt_string(x);
    else if (k == "permissionMode")
      m.permission_mode = opt_string(x);
    else if (k == "uuid")
      m.uuid = opt_string(x);
    else
      m.extra[k] = std::move(x);
  }
  if (!subtype) fail_missing_field("subtype");
  return m;
}

ResultMessage read_result(json& v) {
  ResultMessage m;
  bool subtype = false, duration = false, api = false, is_error = false, turns = false,
       session = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    json& x = it.value();
    if (k == "subtype")
      m.subtype = read_string(x), subtype = true;
    else if (k == "duration_ms")
      m.duration_ms = read_unsigned(x, UINT64_MAX, "u64"), duration = true;
    else if (k == "duration_api_ms")
      m.duration_api_ms = read_unsigned(x, UINT64_MAX, "u64"), api = true;
    else if (k == "is_error")
      m.is_error = read_bool(x), is_error = true;
    else if (k == "num_turns") {
      m.num_turns = static_cast<uint32_t>(read_unsigned(x, UINT32_MAX, "u32"));
      turns = true;
    } else if (k == "session_id")
      m.session_id = read_string(x), session = true;
    else if (k == "total_cost_usd")
      m.total_cost_usd = read_optional(x, [](json& y) { return read_f64(y); });
    else if (k == "usage")
      m.usage = opt_value(x);
    else if (k == "result")
      m.result = opt_string(x);
    else if (k == "structured_output")
      m.structured_output = opt_value(x);
  }
  if (!subtype) fail_missing_field("subtype");
  if (!duration) fail_missing_field("duration_ms");
  if (!api) fail_missing_field("duration_api_ms");
  if (!is_error) fail_missing_field("is_error");
  if (!turns) fail_missing_field("num_turns");
  if (!session) fail_missing_field("session_id");
  return m;
}

StreamEvent read_stream_event(json& v) {
  StreamEvent m;
  bool uuid = false, session = false, event = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    json& x = it.value();
    if (k == "uuid")
      m.uuid = read_string(x), uuid = true;
    else if (k == "session_id")
      m.session_id = read_string(x), session = true;
    else if (k == "event")
      m.event = std::move(x), event = true;
    else if (k == "parent_tool_use_id")
      m.parent_tool_use_id = opt_string(x);
  }
  if (!uuid) fail_missing_field("uuid");
  if (!session) fail_missing_field("session_id");
  if (!event) fail_missing_field("event");
  return m;
}

UserMessage read_user(json& v) {
  UserMessage m;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    json& x = it.value();
    if (k == "text")
      m.text = opt_string(x);
    else if (k == "content")
      m.content = read_optional(x, [](json& y) { return read_blocks(y); });
    else if (k == "uuid")
      m.uuid = opt_string(x);
    else if (k == "parent_tool_use_id")
      m.parent_tool_use_id = opt_string(x);
    else
      m.extra[k] = std::move(x);
  }
  return m;
}

Message read_message_or_throw(json& v) {
  require_object(v, "internally tagged enum Message");
  std::string tag = take_tag(v);
  if (tag == "assistant") return read_assistant(v);
  if (tag == "system") return read_system(v);
  if (tag == "result") return read_result(v);
  if (tag == "stream_event") return read_stream_event(v);
  if (tag == "user") return read_user(v);
  if (tag == "control_cancel_request") return ControlCancelRequest{std::move(v)};
  fail_unknown_variant(tag,
                       "one of `assistant`, `system`, `result`, `stream_event`, `user`, "
                       "`control_cancel_request`");
}

}  // namespace

std::string_view block_type(const ContentBlock& block) {
  static constexpr std::string_view names[] = {"text", "thinking", "tool_use", "tool_result",
                                               "image"};
  return names[block.index()];
}

std::string_view to_string(AssistantMessageError error) {
  return kErrorNames[static_cast<size_t>(error)].second;
}

std::string_view message_type(const Message& message) {
  static constexpr std::string_view names[] = {"assistant",    "system", "result",
                                               "stream_event", "user",   "control_cancel_request"};
  return names[message.index()];
}

std::expected<Message, std::string> read_message(nlohmann::json value) {
  try {
    return read_message_or_throw(value);
  } catch (const ReadError& e) {
    return std::unexpected(std::string(e.what()));
  }
}

nlohmann::json write_image_source(const ImageSource& source) {
  if (const auto* b = std::get_if<Base64Source>(&source)) {
    return {{"data", b->data}, {"media_type", b->media_type}, {"type", "base64"}};
  }
  return {{"type", "url"}, {"url", std::get<UrlSource>(source).url}};
}

nlohmann::json write_user_content(const std::vector<UserContentBlock>& blocks) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& block : blocks) {
    if (const auto* t = std::get_if<UserTextBlock>(&block)) {
      out.push_back({{"text", t->text}, {"type", "text"}});
    } else {
      out.push_back({{"source", write_image_source(std::get<UserImageBlock>(block).source)},
                     {"type", "image"}});
    }
  }
  return out;
}

}  // namespace tembrik::types::messages
