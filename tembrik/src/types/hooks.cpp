#include "tembrik/src/types/hooks.hpp"

#include <algorithm>

#include "tembrik/src/internal/value_reader.hpp"

namespace tembrik::types::hooks {
namespace {

using internal::fail_missing_field;
using internal::read_string;
using nlohmann::json;

constexpr std::string_view kNames[] = {"PreToolUse", "PostToolUse",  "UserPromptSubmit",
                                       "Stop",       "SubagentStop", "PreCompact"};

// Reads the common fields and hands every other entry to `own`, which returns the required key
// it read (empty for an optional or unknown one); then checks the required keys in declared order.
template <class T, class Own>
T read_record(json& v, std::initializer_list<std::string_view> own_required, Own own) {
  T out;
  bool session = false, transcript = false, cwd = false;
  std::vector<std::string_view> seen;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    json& x = it.value();
    if (k == "session_id")
      out.session_id = read_string(x), session = true;
    else if (k == "transcript_path")
      out.transcript_path = read_string(x), transcript = true;
    else if (k == "cwd")
      out.cwd = read_string(x), cwd = true;
    else if (k == "permission_mode") {
      out.permission_mode = internal::read_optional(x, [](json& y) { return read_string(y); });
    } else if (auto key = own(out, k, x); !key.empty()) {
      seen.push_back(key);
    }
  }
  if (!session) fail_missing_field("session_id");
  if (!transcript) fail_missing_field("transcript_path");
  if (!cwd) fail_missing_field("cwd");
  for (auto key : own_required) {
    if (std::find(seen.begin(), seen.end(), key) == seen.end()) fail_missing_field(key);
  }
  return out;
}

template <class T>
std::string_view read_stop_fields(T& out, const std::string& k, json& x) {
  if (k != "stop_hook_active") return {};
  out.stop_hook_active = internal::read_bool(x);
  return "stop_hook_active";
}

HookInput read_or_throw(json& v) {
  internal::require_object(v, "internally tagged enum HookInput");
  std::string name = internal::take_tag(v, "hook_event_name");
  auto event = hook_event_from_name(name);
  if (!event) {
    internal::fail_unknown_variant(name,
                                   "one of `PreToolUse`, `PostToolUse`, `UserPromptSubmit`, "
                                   "`Stop`, `SubagentStop`, `PreCompact`");
  }
  switch (*event) {
    case HookEvent::PreToolUse:
      return read_record<PreToolUseHookInput>(
          v, {"tool_name", "tool_input"},
          [](auto& out, const std::string& k, json& x) -> std::string_view {
            if (k == "tool_name") return out.tool_name = read_string(x), "tool_name";
            if (k == "tool_input") return out.tool_input = std::move(x), "tool_input";
            return {};
          });
    case HookEvent::PostToolUse:
      return read_record<PostToolUseHookInput>(
          v, {"tool_name", "tool_input", "tool_response"},
          [](auto& out, const std::string& k, json& x) -> std::string_view {
            if (k == "tool_name") return out.tool_name = read_string(x), "tool_name";
            if (k == "tool_input") return out.tool_input = std::move(x), "tool_input";
            if (k == "tool_response") return out.tool_response = std::move(x), "tool_response";
            return {};
          });
    case HookEvent::UserPromptSubmit:
      return read_record<UserPromptSubmitHookInput>(
          v, {"prompt"}, [](auto& out, const std::string& k, json& x) -> std::string_view {
            if (k != "prompt") return {};
            out.prompt = read_string(x);
            return "prompt";
          });
    case HookEvent::Stop:
      return read_record<StopHookInput>(v, {"stop_hook_active"}, read_stop_fields<StopHookInput>);
    case HookEvent::SubagentStop:
      return read_record<SubagentStopHookInput>(v, {"stop_hook_active"},
                                                read_stop_fields<SubagentStopHookInput>);
    case HookEvent::PreCompact:
      return read_record<PreCompactHookInput>(
          v, {"trigger"}, [](auto& out, const std::string& k, json& x) -> std::string_view {
            if (k == "trigger") return out.trigger = read_string(x), "trigger";
            if (k == "custom_instructions") {
              out.custom_instructions =
                  internal::read_optional(x, [](json& y) { return read_string(y); });
            }
            return {};
          });
  }
  return {};
}

void put(json& obj, const char* key, const std::optional<std::string>& v) {
  if (v) obj[key] = *v;
}
void put(json& obj, const char* key, const std::optional<bool>& v) {
  if (v) obj[key] = *v;
}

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

std::optional<HookEvent> hook_event_from_name(std::string_view name) {
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (kNames[i] == name) return static_cast<HookEvent>(i);
  }
  return std::nullopt;
}

HookEvent hook_input_event(const HookInput& input) { return static_cast<HookEvent>(input.index()); }

std::expected<HookInput, std::string> read_hook_input(nlohmann::json value) {
  try {
    return read_or_throw(value);
  } catch (const internal::ReadError& e) {
    return std::unexpected(std::string(e.what()));
  }
}

nlohmann::json write_hook_output(const HookJsonOutput& output) {
  json obj = json::object();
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
