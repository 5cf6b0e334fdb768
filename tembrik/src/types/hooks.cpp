/*
 * Turns hook input JSON into the HookInput variant and hook answers back into JSON. An input
 * passes an object check, gives up its event name, and is then read through the field table of
 * that one event; a JsonError on the way becomes the returned error text. Answers are built key by
 * key, with absent optionals left out. The enum, the name table and the variant share one order,
 * because events, names and alternatives are converted into one another by index.
 */
#include "tembrik/src/types/hooks.hpp"

#include <tuple>

#include "tembrik/src/types/records.hpp"

// The field tables of the hook inputs: the four common fields first, then the event's own.
namespace base::json {

using namespace tembrik::types::hooks;  // NOLINT: the records of this file

// These pointers are to members of the base struct, which the language lets apply to objects
// derived from it, so one tuple serves the six inputs. It has to stand above the tables that
// concatenate it.
inline const auto kHookInputCommon = std::tuple{
    required("session_id", &HookInputCommon::session_id),
    required("transcript_path", &HookInputCommon::transcript_path),
    required("cwd", &HookInputCommon::cwd),
    optional("permission_mode", &HookInputCommon::permission_mode),
};

template <>
struct Record<PreToolUseHookInput> {
  static constexpr std::string_view name = "PreToolUseHookInput";
  // tool_input is raw JSON, so an explicit null counts as present and is kept as null, while a
  // missing key fails with "missing field `tool_input`".
  static inline const auto fields =
      std::tuple_cat(kHookInputCommon, std::tuple{
                                           required("tool_name", &PreToolUseHookInput::tool_name),
                                           required("tool_input", &PreToolUseHookInput::tool_input),
                                       });
};
template <>
struct Record<PostToolUseHookInput> {
  static constexpr std::string_view name = "PostToolUseHookInput";
  static inline const auto fields = std::tuple_cat(
      kHookInputCommon, std::tuple{
                            required("tool_name", &PostToolUseHookInput::tool_name),
                            required("tool_input", &PostToolUseHookInput::tool_input),
                            required("tool_response", &PostToolUseHookInput::tool_response),
                        });
};
template <>
struct Record<UserPromptSubmitHookInput> {
  static constexpr std::string_view name = "UserPromptSubmitHookInput";
  static inline const auto fields = std::tuple_cat(
      kHookInputCommon, std::tuple{required("prompt", &UserPromptSubmitHookInput::prompt)});
};
template <>
struct Record<StopHookInput> {
  static constexpr std::string_view name = "StopHookInput";
  static inline const auto fields = std::tuple_cat(
      kHookInputCommon, std::tuple{required("stop_hook_active", &StopHookInput::stop_hook_active)});
};
// Has the same keys as StopHookInput, so the event name is what tells the two apart.
template <>
struct Record<SubagentStopHookInput> {
  static constexpr std::string_view name = "SubagentStopHookInput";
  static inline const auto fields = std::tuple_cat(
      kHookInputCommon,
      std::tuple{required("stop_hook_active", &SubagentStopHookInput::stop_hook_active)});
};
template <>
struct Record<PreCompactHookInput> {
  static constexpr std::string_view name = "PreCompactHookInput";
  static inline const auto fields =
      std::tuple_cat(kHookInputCommon,
                     std::tuple{
                         required("trigger", &PreCompactHookInput::trigger),
                         optional("custom_instructions", &PreCompactHookInput::custom_instructions),
                     });
};

}  // namespace base::json

namespace tembrik::types::hooks {
namespace {

using base::json::from_value;
using nlohmann::json;

// The position is the enum value: "Stop" at index 3 is HookEvent::Stop. A new event must take the
// same place here, in HookEvent and in HookInput.
constexpr std::string_view kNames[] = {"PreToolUse", "PostToolUse",  "UserPromptSubmit",
                                       "Stop",       "SubagentStop", "PreCompact"};

HookInput read_or_throw(json& v) {
  // Runs before the tag is looked for, so null is reported as a wrong type and not as a missing
  // `hook_event_name`.
  types::require_object(v, "internally tagged enum HookInput");
  std::string name = types::take_tag(v, "hook_event_name");
  auto event = hook_event_from_name(name);
  if (!event) {
    // The dereference of `event` below relies on this call not returning. The list of names in the
    // text is separate from kNames and has to be kept in step by hand.
    types::fail_unknown_variant(name,
                                "one of `PreToolUse`, `PostToolUse`, `UserPromptSubmit`, "
                                "`Stop`, `SubagentStop`, `PreCompact`");
  }
  switch (*event) {
    case HookEvent::PreToolUse:
      return from_value<PreToolUseHookInput>(v);
    case HookEvent::PostToolUse:
      return from_value<PostToolUseHookInput>(v);
    case HookEvent::UserPromptSubmit:
      return from_value<UserPromptSubmitHookInput>(v);
    case HookEvent::Stop:
      return from_value<StopHookInput>(v);
    case HookEvent::SubagentStop:
      return from_value<SubagentStopHookInput>(v);
    case HookEvent::PreCompact:
      return from_value<PreCompactHookInput>(v);
  }
  // Not reached for the six events; it would give an empty PreToolUseHookInput, the variant's
  // first alternative.
  return {};
}

void put(json& obj, const char* key, const std::optional<std::string>& v) {
  if (v) obj[key] = *v;
}
// Tests whether the optional is set, not the bool inside it, so a set false is still written, as
// in "suppressOutput":false.
void put(json& obj, const char* key, const std::optional<bool>& v) {
  if (v) obj[key] = *v;
}

// The event name comes from the alternative held and is written even when its fields are all
// unset. The last branch takes whatever is neither of the first two, so a fourth alternative would
// make std::get throw there.
json write_specific(const HookSpecificOutput& output) {
  json obj = json::object();
  if (const auto* p = std::get_if<PreToolUseHookSpecificOutput>(&output)) {
    obj["hookEventName"] = "PreToolUse";
    put(obj, "permissionDecision", p->permission_decision);
    put(obj, "permissionDecisionReason", p->permission_decision_reason);
    if (p->updated_input) obj["updatedInput"] = *p->updated_input;
  } else if (const auto* q = std::get_if<PostToolUseHookSpecificOutput>(&output)) {
    obj["hookEventName"] = "PostToolUse";
    put(obj, "additionalContext", q->additional_context);
  } else {
    obj["hookEventName"] = "UserPromptSubmit";
    put(obj, "additionalContext",
        std::get<UserPromptSubmitHookSpecificOutput>(output).additional_context);
  }
  return obj;
}

}  // namespace

std::string_view hook_event_name(HookEvent event) { return kNames[static_cast<size_t>(event)]; }

// The match is exact and case-sensitive: "Stop" is found at index 3, "stop" gives nullopt.
std::optional<HookEvent> hook_event_from_name(std::string_view name) {
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (kNames[i] == name) return static_cast<HookEvent>(i);
  }
  return std::nullopt;
}

HookEvent hook_input_event(const HookInput& input) { return static_cast<HookEvent>(input.index()); }

// Takes the value by copy or move because the reader works on a mutable object. Exceptions other
// than JsonError pass through to the caller.
std::expected<HookInput, std::string> read_hook_input(nlohmann::json value) {
  try {
    return read_or_throw(value);
  } catch (const base::JsonError& e) {
    return std::unexpected(e.reason());
  }
}

nlohmann::json write_hook_output(const HookJsonOutput& output) {
  json obj = json::object();
  // The async form returns early, so it never carries a key of the sync form. `async` is a plain
  // bool and is written even when false.
  if (const auto* a = std::get_if<AsyncHookJsonOutput>(&output)) {
    obj["async"] = a->async;
    if (a->async_timeout) obj["asyncTimeout"] = *a->async_timeout;
    return obj;
  }
  const auto& s = std::get<SyncHookJsonOutput>(output);
  put(obj, "continue", s.continue_);
  put(obj, "suppressOutput", s.suppress_output);
  put(obj, "stopReason", s.stop_reason);
  put(obj, "decision", s.decision);
  put(obj, "systemMessage", s.system_message);
  put(obj, "reason", s.reason);
  if (s.hook_specific_output) obj["hookSpecificOutput"] = write_specific(*s.hook_specific_output);
  return obj;
}

}  // namespace tembrik::types::hooks
