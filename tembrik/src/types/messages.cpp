/*
 * Reads the CLI's messages from JSON into the Message variant and writes user content back out.
 * read_message hands its value to read_message_or_throw, which takes the tag and picks the record
 * to read; the field tables and codecs in base::json then do the work, down to nested content
 * blocks and image sources. Unions with a tag go through read_tagged, while tool result content is
 * told apart by its JSON kind. Several name lists are indexed by variant or enum position, so
 * their order has to follow the types.
 */
#include "tembrik/src/types/messages.hpp"

#include "tembrik/src/types/records.hpp"

namespace tembrik::types::messages {
namespace {
// to_string indexes this table by enum value, so the entries must stand in the enum's order. The
// reader of the outer error searches it by name.
constexpr std::pair<AssistantMessageError, std::string_view> kErrorNames[] = {
    {AssistantMessageError::AuthenticationFailed, "authentication_failed"},
    {AssistantMessageError::BillingError, "billing_error"},
    {AssistantMessageError::RateLimit, "rate_limit"},
    {AssistantMessageError::InvalidRequest, "invalid_request"},
    {AssistantMessageError::ServerError, "server_error"},
    {AssistantMessageError::Unknown, "unknown"},
};
}  // namespace
}  // namespace tembrik::types::messages

// The field tables of the messages and their blocks; the tagged and untagged unions among them
// have codecs of their own.
namespace base::json {

using namespace tembrik::types::messages;  // NOLINT: the records of this file

template <>
struct EnumNames<AssistantMessageError> {
  static constexpr std::string_view name = "AssistantMessageError";
  // Built from the table above, so an error name is spelled once for both ways of reading it. The
  // size and the entries are written out, so a new error has to be added here as well.
  static constexpr std::array<std::pair<AssistantMessageError, std::string_view>, 6> names{{
      kErrorNames[0],
      kErrorNames[1],
      kErrorNames[2],
      kErrorNames[3],
      kErrorNames[4],
      kErrorNames[5],
  }};
};

template <>
struct Record<Base64Source> {
  static constexpr std::string_view name = "Base64Source";
  static inline const auto fields = std::tuple{
      required("media_type", &Base64Source::media_type),
      required("data", &Base64Source::data),
  };
};
template <>
struct Record<UrlSource> {
  static constexpr std::string_view name = "UrlSource";
  static inline const auto fields = std::tuple{required("url", &UrlSource::url)};
};

// An internally tagged union: the tag picks the record, which then reads the whole object.
template <class Variant>
void read_tagged(JsonReader& r, std::string_view expected, Variant& out,
                 const std::vector<std::string_view>& tags, std::string_view tag_list) {
  // The tag is peeked and not consumed, because the record chosen below reads the same object from
  // its start.
  std::string tag = tembrik::types::peek_tag(r, expected);
  bool matched = false;
  // Tries the alternatives in order at compile-time indices. For an ImageSource tagged "url",
  // index 0 ("base64") does not match; index 1 does, so UrlSource is emplaced in `out` and read in
  // place. `matched` then skips the rest. tags[I] is not bounds-checked, so `tags` needs one entry
  // per alternative, in the variant's order.
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((!matched && tags[I] == tag
          ? (matched = true,
             Codec<std::variant_alternative_t<I, Variant>>::read(r, out.template emplace<I>()))
          : void()),
     ...);
  }
  (std::make_index_sequence<std::variant_size_v<Variant>>{});
  // Reached with `out` untouched, since emplace runs only for a matching tag.
  if (!matched) r.fail(fmt::format("unknown variant `{}`, expected {}", tag, tag_list));
}

template <>
struct Codec<ImageSource> {
  static constexpr std::string_view expected = "internally tagged enum ImageSource";
  static void read(JsonReader& r, ImageSource& out) {
    // The tags follow the order of the ImageSource alternatives; the text after them is used only
    // in the error message.
    read_tagged(r, expected, out, {"base64", "url"}, "`base64` or `url`");
  }
};

template <>
struct Record<TextBlock> {
  static constexpr std::string_view name = "TextBlock";
  static inline const auto fields = std::tuple{required("text", &TextBlock::text)};
};
template <>
struct Record<ThinkingBlock> {
  static constexpr std::string_view name = "ThinkingBlock";
  static inline const auto fields = std::tuple{
      required("thinking", &ThinkingBlock::thinking),
      required("signature", &ThinkingBlock::signature),
  };
};
template <>
struct Record<ToolUseBlock> {
  static constexpr std::string_view name = "ToolUseBlock";
  static inline const auto fields = std::tuple{
      required("id", &ToolUseBlock::id),
      required("name", &ToolUseBlock::name),
      required("input", &ToolUseBlock::input),
  };
};

// A text, or a list of blocks held unread.
template <>
struct Codec<ToolResultContent> {
  static constexpr std::string_view expected = "untagged enum ToolResultContent";
  static void read(JsonReader& r, ToolResultContent& out) {
    // With no tag to go by, the kind of the next JSON value decides: a string is the text form, an
    // array the block form.
    switch (r.peek()) {
      case JsonReader::Kind::String:
        out = ToolResultText{r.read_string()};
        return;
      case JsonReader::Kind::Array: {
        // Each element is stored as a JSON value and not read as a ContentBlock, so a block type
        // unknown to this client does not fail the tool result. An empty array gives an empty
        // list.
        ToolResultBlocks blocks;
        r.begin_array("a sequence");
        while (r.next_element()) blocks.blocks.push_back(r.read_value());
        out = std::move(blocks);
        return;
      }
      default:
        r.fail("data did not match any variant of untagged enum ToolResultContent");
    }
  }
};

template <>
struct Record<ToolResultBlock> {
  static constexpr std::string_view name = "ToolResultBlock";
  static inline const auto fields = std::tuple{
      required("tool_use_id", &ToolResultBlock::tool_use_id),
      optional("content", &ToolResultBlock::content),
      optional("is_error", &ToolResultBlock::is_error),
  };
};
template <>
struct Record<ImageBlock> {
  static constexpr std::string_view name = "ImageBlock";
  static inline const auto fields = std::tuple{required("source", &ImageBlock::source)};
};

template <>
struct Codec<ContentBlock> {
  static constexpr std::string_view expected = "internally tagged enum ContentBlock";
  static void read(JsonReader& r, ContentBlock& out) {
    // This order must match the ContentBlock alternatives and the names in block_type. A new block
    // kind needs its tag here, in the error text and there.
    read_tagged(r, expected, out, {"text", "thinking", "tool_use", "tool_result", "image"},
                "one of `text`, `thinking`, `tool_use`, `tool_result`, `image`");
  }
};

template <>
struct Record<AssistantMessageInner> {
  static constexpr std::string_view name = "AssistantMessageInner";
  static inline const auto fields = std::tuple{
      defaulted("content", &AssistantMessageInner::content),
      optional("model", &AssistantMessageInner::model),
      optional("id", &AssistantMessageInner::id),
      optional("stop_reason", &AssistantMessageInner::stop_reason),
      optional("usage", &AssistantMessageInner::usage),
      optional("error", &AssistantMessageInner::error),
  };
};
template <>
struct Record<AssistantMessage> {
  static constexpr std::string_view name = "AssistantMessage";
  // There is no "error" key in this table; one standing beside "message" is fetched separately by
  // read_message_or_throw.
  static inline const auto fields = std::tuple{
      required("message", &AssistantMessage::message),
      optional("parent_tool_use_id", &AssistantMessage::parent_tool_use_id),
      optional("session_id", &AssistantMessage::session_id),
      optional("uuid", &AssistantMessage::uuid),
  };
};
template <>
struct Record<SystemMessage> {
  static constexpr std::string_view name = "SystemMessage";
  // "permissionMode" is the one key here in camel case, and it differs from its member's name; the
  // key is what has to match the CLI's JSON.
  static inline const auto fields = std::tuple{
      required("subtype", &SystemMessage::subtype),
      optional("cwd", &SystemMessage::cwd),
      optional("session_id", &SystemMessage::session_id),
      optional("tools", &SystemMessage::tools),
      optional("mcp_servers", &SystemMessage::mcp_servers),
      optional("model", &SystemMessage::model),
      optional("permissionMode", &SystemMessage::permission_mode),
      optional("uuid", &SystemMessage::uuid),
  };
};
template <>
struct Record<ResultMessage> {
  static constexpr std::string_view name = "ResultMessage";
  // Six keys are required, and a result lacking any of them fails as a whole; cost, usage and the
  // two result forms may be absent.
  static inline const auto fields = std::tuple{
      required("subtype", &ResultMessage::subtype),
      required("duration_ms", &ResultMessage::duration_ms),
      required("duration_api_ms", &ResultMessage::duration_api_ms),
      required("is_error", &ResultMessage::is_error),
      required("num_turns", &ResultMessage::num_turns),
      required("session_id", &ResultMessage::session_id),
      optional("total_cost_usd", &ResultMessage::total_cost_usd),
      optional("usage", &ResultMessage::usage),
      optional("result", &ResultMessage::result),
      optional("structured_output", &ResultMessage::structured_output),
  };
};
template <>
struct Record<StreamEvent> {
  static constexpr std::string_view name = "StreamEvent";
  static inline const auto fields = std::tuple{
      required("uuid", &StreamEvent::uuid),
      required("session_id", &StreamEvent::session_id),
      required("event", &StreamEvent::event),
      optional("parent_tool_use_id", &StreamEvent::parent_tool_use_id),
  };
};
template <>
struct Record<UserMessage> {
  static constexpr std::string_view name = "UserMessage";
  // No key is required, so a user message with none of these still reads.
  static inline const auto fields = std::tuple{
      optional("text", &UserMessage::text),
      optional("content", &UserMessage::content),
      optional("uuid", &UserMessage::uuid),
      optional("parent_tool_use_id", &UserMessage::parent_tool_use_id),
  };
};

}  // namespace base::json

namespace tembrik::types::messages {
namespace {

using base::json::from_value;
using nlohmann::json;

// The CLI writes a failed turn's error beside "message" rather than inside it. Read there, an
// error name this client does not know yet is Unknown and a value of another kind is ignored,
// as the key was before: the message itself stays readable.
std::optional<AssistantMessageError> read_outer_error(const json& object) {
  auto it = object.find("error");
  // nullopt means that no usable error was given, as opposed to Unknown, which means that an error
  // was given under a name not in the table.
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  for (const auto& [e, name] : kErrorNames) {
    if (name == s) return e;
  }
  // For example "rate_limit" is found in the table and gives RateLimit, while a name such as
  // "some_new_error" ends here.
  return AssistantMessageError::Unknown;
}

// Takes the tag first, then reads the rest by the matching record. Failures leave as exceptions,
// which read_message turns into text.
Message read_message_or_throw(json& v) {
  tembrik::types::require_object(v, "internally tagged enum Message");
  std::string tag = tembrik::types::take_tag(v);
  if (tag == "assistant") {
    auto m = from_value<AssistantMessage>(v);
    // An error inside the message wins; the outer one only fills the gap. The lookup needs `v`
    // still intact after the record has been read from it.
    if (!m.message.error) m.message.error = read_outer_error(v);
    return m;
  }
  if (tag == "system") {
    auto m = from_value<SystemMessage>(v);
    // Runs after the record is read and works on the same `v`, putting into `extra` what the typed
    // fields do not cover. User messages get the same treatment below; the other kinds do not.
    tembrik::types::keep_unknown<SystemMessage>(v, m.extra);
    return m;
  }
  if (tag == "result") return from_value<ResultMessage>(v);
  if (tag == "stream_event") return from_value<StreamEvent>(v);
  if (tag == "user") {
    auto m = from_value<UserMessage>(v);
    tembrik::types::keep_unknown<UserMessage>(v, m.extra);
    return m;
  }
  // The object is moved whole into the message without a field being read, so its contents are not
  // checked here.
  if (tag == "control_cancel_request") return ControlCancelRequest{std::move(v)};
  // The function has no return after this call and relies on it to throw. The list in the text
  // repeats the tags compared above and must grow with them.
  tembrik::types::fail_unknown_variant(
      tag,
      "one of `assistant`, `system`, `result`, `stream_event`, `user`, "
      "`control_cancel_request`");
}

}  // namespace

// Indexed by the alternative held, so the names must follow the order of ContentBlock. The view
// points to static text and outlives the block.
std::string_view block_type(const ContentBlock& block) {
  static constexpr std::string_view names[] = {"text", "thinking", "tool_use", "tool_result",
                                               "image"};
  return names[block.index()];
}

std::string_view to_string(AssistantMessageError error) {
  // The cast is not range-checked, so `error` must be one of the enum's declared values.
  return kErrorNames[static_cast<size_t>(error)].second;
}

std::string_view message_type(const Message& message) {
  // In the order of the Message alternatives, which the chain of comparisons in
  // read_message_or_throw need not follow.
  static constexpr std::string_view names[] = {"assistant",    "system", "result",
                                               "stream_event", "user",   "control_cancel_request"};
  return names[message.index()];
}

// Takes the value by copy or move, since reading may move parts out of it. Only JsonError becomes
// an error result; other exceptions reach the caller.
std::expected<Message, std::string> read_message(nlohmann::json value) {
  try {
    return read_message_or_throw(value);
  } catch (const base::JsonError& e) {
    return std::unexpected(e.reason());
  }
}

// Writes the same "type" tags that the ImageSource codec selects by, so a source written here can
// be read back as the same alternative.
nlohmann::json write_image_source(const ImageSource& source) {
  if (const auto* b = std::get_if<Base64Source>(&source)) {
    return {{"data", b->data}, {"media_type", b->media_type}, {"type", "base64"}};
  }
  return {{"type", "url"}, {"url", std::get<UrlSource>(source).url}};
}

nlohmann::json write_user_content(const std::vector<UserContentBlock>& blocks) {
  // Starts as an array and not as null, so an empty list of blocks is written as [].
  nlohmann::json out = nlohmann::json::array();
  for (const auto& block : blocks) {
    if (const auto* t = std::get_if<UserTextBlock>(&block)) {
      // As `out` is an array, the braced pairs become one object per block: a text block holding
      // "hi" adds {"text":"hi","type":"text"}.
      out.push_back({{"text", t->text}, {"type", "text"}});
    } else {
      // Two "type" keys end up nested: "image" on the block, and "base64" or "url" on the source
      // inside it.
      out.push_back({{"source", write_image_source(std::get<UserImageBlock>(block).source)},
                     {"type", "image"}});
    }
  }
  return out;
}

}  // namespace tembrik::types::messages
