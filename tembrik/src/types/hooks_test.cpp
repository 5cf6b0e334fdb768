/*
 * Pins the exact error texts of the hook input reader, the reading of each of the six input kinds,
 * and the JSON text of the answers. Inputs are assembled from string pieces around a shared run of
 * common fields, so the tag can be put before or after them. Outputs are compared as compact text,
 * which also fixes which keys are left out.
 */
#include "tembrik/src/types/hooks.hpp"

#include <gtest/gtest.h>

#include "base/src/json_writer.hpp"

namespace tembrik::types::hooks {
namespace {

using nlohmann::json;

// Has no braces, so a case can add keys on either side. permission_mode is missing on purpose of
// the cases: they read successfully without it.
constexpr const char* kCommon = R"("session_id":"s","transcript_path":"/t","cwd":"/w")";

// Malformed text would throw from json::parse here, so an error held in the result comes from
// read_hook_input.
std::expected<HookInput, std::string> read(const std::string& text) {
  return read_hook_input(json::parse(text));
}

TEST(HookInput, ErrorTexts) {
  struct Case {
    std::string input;
    std::string error;
  };
  const std::string c = kCommon;
  // Some cases also fix which error wins: the one with the numeric event name lacks the common
  // fields too, yet the tag's type is what gets reported.
  const std::vector<Case> cases = {
      {"{" + c + "}", "missing field `hook_event_name`"},
      {R"({"hook_event_name":"stop",)" + c + "}",
       "unknown variant `stop`, expected one of `PreToolUse`, `PostToolUse`, `UserPromptSubmit`, "
       "`Stop`, `SubagentStop`, `PreCompact`"},
      {R"({"hook_event_name":1})", "invalid type: integer `1`, expected variant identifier"},
      {"null", "invalid type: null, expected internally tagged enum HookInput"},
      {R"({"hook_event_name":"PreToolUse","tool_name":"Bash",)" + c + "}",
       "missing field `tool_input`"},
      {R"({"hook_event_name":"PreCompact",)" + c + "}", "missing field `trigger`"},
      {R"({"hook_event_name":"Stop","session_id":"s","cwd":"/w","stop_hook_active":true})",
       "missing field `transcript_path`"},
      {R"({"hook_event_name":"Stop","stop_hook_active":null,)" + c + "}",
       "invalid type: null, expected a boolean"},
      {R"({"hook_event_name":"UserPromptSubmit","prompt":3,)" + c + "}",
       "invalid type: integer `3`, expected a string"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.input);
    auto r = read(k.input);
    // Stops the test before error() is called on a result that holds a value; the trace above
    // names the input concerned.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), k.error);
  }
}

TEST(HookInput, ReadsEveryKind) {
  const std::string c = kCommon;
  // The tag comes last here, which shows that the reader does not depend on its position.
  auto stop_last = read("{" + c + R"(,"stop_hook_active":true,"hook_event_name":"Stop"})");
  ASSERT_TRUE(stop_last.has_value()) << stop_last.error();
  EXPECT_TRUE(std::get<StopHookInput>(*stop_last).stop_hook_active);
  EXPECT_FALSE(std::get<StopHookInput>(*stop_last).permission_mode.has_value());

  auto sub = read(R"({"hook_event_name":"SubagentStop","stop_hook_active":false,)" + c + "}");
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(hook_input_event(*sub), HookEvent::SubagentStop);

  // Three leniencies at once: a null tool_input is kept as JSON null, a null permission_mode is
  // accepted, and the unknown `new_key` does not fail the read.
  auto pre = read(R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":null,)"
                  R"("permission_mode":null,"new_key":1,)" +
                  c + "}");
  ASSERT_TRUE(pre.has_value()) << pre.error();
  EXPECT_TRUE(std::get<PreToolUseHookInput>(*pre).tool_input.is_null());
  EXPECT_EQ(std::get<PreToolUseHookInput>(*pre).cwd, "/w");

  // tool_response is a bare string here, which is accepted because the field holds raw JSON and
  // not an object of a fixed shape.
  auto post = read(R"({"hook_event_name":"PostToolUse","tool_name":"Edit","tool_input":{},)"
                   R"("tool_response":"ok","permission_mode":"plan",)" +
                   c + "}");
  ASSERT_TRUE(post.has_value());
  EXPECT_EQ(std::get<PostToolUseHookInput>(*post).permission_mode, "plan");

  auto compact = read(R"({"hook_event_name":"PreCompact","trigger":"auto",)" + c + "}");
  ASSERT_TRUE(compact.has_value());
  EXPECT_FALSE(std::get<PreCompactHookInput>(*compact).custom_instructions.has_value());

  auto prompt = read(R"({"hook_event_name":"UserPromptSubmit","prompt":"p",)" + c + "}");
  ASSERT_TRUE(prompt.has_value());
  EXPECT_EQ(std::get<UserPromptSubmitHookInput>(*prompt).prompt, "p");
}

TEST(HookOutput, Writes) {
  // nlohmann::json keeps object keys sorted, so the expected texts below are in alphabetical order
  // whatever order the writer sets them in.
  auto text = [](const HookJsonOutput& o) { return base::to_compact_json(write_hook_output(o)); };
  EXPECT_EQ(text(SyncHookJsonOutput{}), "{}");
  EXPECT_EQ(text(SyncHookJsonOutput{.continue_ = true}), R"({"continue":true})");
  EXPECT_EQ(text(AsyncHookJsonOutput{.async = false}), R"({"async":false})");
  EXPECT_EQ(text(AsyncHookJsonOutput{.async = true, .async_timeout = 30}),
            R"({"async":true,"asyncTimeout":30})");
  // An event-specific part with no field set still names its event.
  EXPECT_EQ(text(SyncHookJsonOutput{.hook_specific_output = PreToolUseHookSpecificOutput{}}),
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse"}})");
  // With `continue_` unset there is no "continue" key, while suppress_output is set to false and
  // does appear.
  EXPECT_EQ(
      text(SyncHookJsonOutput{
          .suppress_output = false,
          .stop_reason = "r",
          .decision = "block",
          .system_message = "m",
          .reason = "why",
          .hook_specific_output =
              PreToolUseHookSpecificOutput{"deny", "no", json::parse(R"({"a":1})")}}),
      R"({"decision":"block","hookSpecificOutput":{"hookEventName":"PreToolUse",)"
      R"("permissionDecision":"deny","permissionDecisionReason":"no","updatedInput":{"a":1}},)"
      R"("reason":"why","stopReason":"r","suppressOutput":false,"systemMessage":"m"})");
  EXPECT_EQ(text(SyncHookJsonOutput{.hook_specific_output = PostToolUseHookSpecificOutput{"c"}}),
            R"({"hookSpecificOutput":{"additionalContext":"c","hookEventName":"PostToolUse"}})");
  EXPECT_EQ(hook_event_name(HookEvent::UserPromptSubmit), "UserPromptSubmit");
}

}  // namespace
}  // namespace tembrik::types::hooks
