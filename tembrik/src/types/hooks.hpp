#pragma once
// Hook types: events, registrations, callbacks, the inputs the CLI sends and the answers.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tembrik::types::hooks {

enum class HookEvent { PreToolUse, PostToolUse, UserPromptSubmit, Stop, SubagentStop, PreCompact };

// The event's wire name ("PreToolUse", ...).
std::string_view hook_event_name(HookEvent event);
std::optional<HookEvent> hook_event_from_name(std::string_view name);

// ---- Inputs ----------------------------------------------------------------------------------

// The four fields every input begins with.
struct HookInputCommon {
  std::string session_id;
  std::string transcript_path;
  std::string cwd;
  std::optional<std::string> permission_mode;
};

struct PreToolUseHookInput : HookInputCommon {
  std::string tool_name;
  nlohmann::json tool_input;
};
struct PostToolUseHookInput : HookInputCommon {
  std::string tool_name;
  nlohmann::json tool_input;
  nlohmann::json tool_response;
};
struct UserPromptSubmitHookInput : HookInputCommon {
  std::string prompt;
};
struct StopHookInput : HookInputCommon {
  bool stop_hook_active = false;
};
struct SubagentStopHookInput : HookInputCommon {
  bool stop_hook_active = false;
};
struct PreCompactHookInput : HookInputCommon {
  std::string trigger;
  std::optional<std::string> custom_instructions;
};

// Alternatives in the order of HookEvent.
using HookInput = std::variant<PreToolUseHookInput, PostToolUseHookInput, UserPromptSubmitHookInput,
                               StopHookInput, SubagentStopHookInput, PreCompactHookInput>;

HookEvent hook_input_event(const HookInput& input);

// Reads the request's "input", selected by its "hook_event_name" wherever that stands. The error
// is the reader's text ("missing field `hook_event_name`", "unknown variant `stop`, ...").
std::expected<HookInput, std::string> read_hook_input(nlohmann::json value);

// ---- Outputs ---------------------------------------------------------------------------------

struct PreToolUseHookSpecificOutput {
  std::optional<std::string> permission_decision;
  std::optional<std::string> permission_decision_reason;
  std::optional<nlohmann::json> updated_input;
};
struct PostToolUseHookSpecificOutput {
  std::optional<std::string> additional_context;
};
struct UserPromptSubmitHookSpecificOutput {
  std::optional<std::string> additional_context;
};
using HookSpecificOutput = std::variant<PreToolUseHookSpecificOutput, PostToolUseHookSpecificOutput,
                                        UserPromptSubmitHookSpecificOutput>;

struct AsyncHookJsonOutput {
  bool async = true;
  std::optional<uint64_t> async_timeout;
};

// Every field is optional and left out when absent.
struct SyncHookJsonOutput {
  std::optional<bool> continue_;  // "continue"
  std::optional<bool> suppress_output;
  std::optional<std::string> stop_reason;
  std::optional<std::string> decision;
  std::optional<std::string> system_message;
  std::optional<std::string> reason;
  std::optional<HookSpecificOutput> hook_specific_output;
};

using HookJsonOutput = std::variant<AsyncHookJsonOutput, SyncHookJsonOutput>;

// The answer as a JSON object, with no key telling the two forms apart.
nlohmann::json write_hook_output(const HookJsonOutput& output);

// ---- Callbacks and registrations -------------------------------------------------------------

// Passed to every call; owns nothing.
struct HookContext {};

// A hook's body: given the input, the tool use id and the context, it answers. It cannot fail
// (whatever it has to report goes into its answer) and may run on several threads at once, so any
// state it keeps must guard itself. Shared between the registration table and every call.
using HookCallbackFn =
    std::function<HookJsonOutput(HookInput, std::optional<std::string>, HookContext)>;
using HookCallback = std::shared_ptr<const HookCallbackFn>;

inline HookCallback make_hook_callback(HookCallbackFn fn) {
  return std::make_shared<const HookCallbackFn>(std::move(fn));
}

struct HookMatcher {
  std::optional<std::string> matcher;  // handed to the CLI as is; null when absent
  std::vector<HookCallback> hooks;
  std::optional<double> timeout;  // handed to the CLI as a number; left out when absent
};

using HookTable = std::map<HookEvent, std::vector<HookMatcher>>;

}  // namespace tembrik::types::hooks
