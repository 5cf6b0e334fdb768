/*
 * Tests the counters and their warning limits, the exact texts the hooks produce, and the building
 * and merging of hook tables. Callbacks are invoked directly with hand-made inputs, so no agent
 * process is involved. Helpers fill the fields shared by the inputs and unpack the synchronous
 * output. Texts are compared word for word, so a change to a message has to be made here as well.
 */
#include "tembrik/src/types/efficiency.hpp"

#include <gtest/gtest.h>

#include "base/src/unicode.hpp"

namespace tembrik::types::efficiency {
namespace {

using nlohmann::json;
using namespace hooks;  // NOLINT

// The third value is the working directory that the reminder test expects when none is configured.
HookInputCommon common() { return {"s", "/t", "/work/dir", std::nullopt}; }

PostToolUseHookInput post(std::string tool, json input) {
  PostToolUseHookInput p;
  // Assigns only the base part of the input, leaving the fields of the derived type to be set one
  // by one.
  static_cast<HookInputCommon&>(p) = common();
  p.tool_name = std::move(tool);
  p.tool_input = std::move(input);
  p.tool_response = "ok";
  return p;
}

StopHookInput stop() {
  StopHookInput s;
  static_cast<HookInputCommon&>(s) = common();
  return s;
}

// Also checks that the run is told to continue, so it suits only outputs the stop hook has filled
// in; a default output would fail that check.
std::string system_message(const HookJsonOutput& out) {
  const auto& s = std::get<SyncHookJsonOutput>(out);
  EXPECT_EQ(s.continue_, true);
  return s.system_message.value_or("");
}

// Feeds a mix of calls and checks every counter, then all four warnings together. The final
// numbers depend on each call above them, so adding one means updating the totals below.
TEST(ExecutionMetrics, CountsToolsEditsBashAndTodos) {
  ExecutionMetrics m;
  for (int i = 0; i < 4; ++i) m.record_tool_call("Edit", {{"file_path", "/a.rs"}});
  for (int i = 0; i < 3; ++i) m.record_tool_call("Edit", {{"file_path", "/b.rs"}});
  // Has no "file_path" key, so it counts as a tool call but not as an edit.
  m.record_tool_call("Edit", {{"path", "/c.rs"}});
  // Names an already edited file, yet leaves its edit count at 4, because only the Edit tool feeds
  // that map.
  m.record_tool_call("Write", {{"file_path", "/a.rs"}});
  // A command with the amount it should add to each of the two counters, not the running total.
  struct Bash {
    std::string command;
    uint32_t dirs, builds;
  };
  const std::vector<Bash> commands = {
      {"PWD", 1, 0},
      {"ls && pwd", 1, 0},
      {"cd /tmp", 1, 0},
      {"cd /tmp && ls", 0, 0},
      {"cd /tmp && npm test", 0, 1},
      {"cargo build && cargo test", 0, 1},
      {"echo hi", 0, 0},
      {"pwd && go test ./...", 1, 1},
  };
  // Running sums of the expected amounts; checking after each command shows which one was counted
  // wrongly.
  uint32_t dirs = 0, builds = 0;
  for (const auto& c : commands) {
    SCOPED_TRACE(c.command);
    m.record_tool_call("Bash", {{"command", c.command}});
    dirs += c.dirs;
    builds += c.builds;
    EXPECT_EQ(m.directory_commands(), dirs);
    EXPECT_EQ(m.build_attempts(), builds);
  }
  // A command that is not a string still counts as a Bash call, but must not touch the directory
  // and build counters.
  m.record_tool_call("Bash", {{"command", 3}});
  for (int i = 0; i < 9; ++i) m.record_tool_call("TodoWrite", json::object());

  auto s = m.get_summary();
  // Adds up to 27: 7 edits with a path, 1 without, 1 Write, 8 listed commands, 1 malformed command
  // and 9 to-do updates.
  EXPECT_EQ(s.total_tool_calls, 4u + 3 + 1 + 1 + commands.size() + 1 + 9);
  EXPECT_EQ(s.total_edits, 7u);
  EXPECT_EQ(s.build_attempts, 3u);
  EXPECT_EQ(m.tool_count("Bash"), commands.size() + 1);

  auto w = m.generate_warnings();
  ASSERT_EQ(w.size(), 4u);
  // Only /a.rs is listed: /b.rs has exactly 3 edits, which is still within the limit.
  EXPECT_EQ(w[0], "FRAGMENTED EDITS: Consider batching edits to same file:\n  - /a.rs (4 edits)");
  EXPECT_EQ(w[1],
            "DIRECTORY CONFUSION: 4 pwd/cd commands detected. Track directory state mentally, use "
            "absolute paths.");
  EXPECT_EQ(w[2],
            "BUILD ITERATIONS: 3 build/test attempts. Pre-validate code before building (check "
            "types, extensions, imports).");
  EXPECT_EQ(w[3],
            "EXCESSIVE TODO UPDATES: 9 TodoWrite calls. Update only at phase boundaries, not every "
            "small step.");
}

// Stays one step below three limits at once: 2 directory commands, 8 to-do updates and 2 builds
// give no warning.
TEST(ExecutionMetrics, ThresholdsAreExclusiveBelow) {
  ExecutionMetrics m;
  for (int i = 0; i < 2; ++i) m.record_tool_call("Bash", {{"command", "pwd"}});
  // The null input also shows that to-do updates are counted without looking at the input.
  for (int i = 0; i < 8; ++i) m.record_tool_call("TodoWrite", nullptr);
  for (int i = 0; i < 2; ++i) m.record_tool_call("Bash", {{"command", "pytest"}});
  EXPECT_TRUE(m.generate_warnings().empty());
  // The third pwd reaches the limit of 3, and only the directory warning appears.
  m.record_tool_call("Bash", {{"command", "pwd"}});
  EXPECT_EQ(m.generate_warnings().size(), 1u);
}

// Covers the three texts of the stop hook: fixed without metrics, statistics without warnings, and
// statistics with warnings.
TEST(EfficiencyHooks, FeedbackTexts) {
  auto fixed = system_message((*create_stop_hook(nullptr))(stop(), std::nullopt, {}));
  // Pins the length of the fixed text instead of repeating it, so any edit that changes the number
  // of characters fails here.
  EXPECT_EQ(base::char_count(fixed), 742u);
  EXPECT_TRUE(fixed.starts_with("<system-efficiency-feedback>\nEXECUTION COMPLETE - Review"));

  auto metrics = std::make_shared<ExecutionMetrics>();
  metrics->record_tool_call("Read", nullptr);
  auto hook = create_stop_hook(metrics);
  EXPECT_EQ(system_message((*hook)(stop(), std::nullopt, {})),
            "<system-efficiency-feedback>\nEXECUTION COMPLETE - Stats: 1 tool calls, 0 edits, 0 "
            "build attempts\n\nNo major efficiency issues detected. Keep following these "
            "principles:\n- Batch Read/Grep calls for independent files in single turn\n- Combine "
            "multiple edits to same file in one Edit call\n- Update TodoWrite only at phase "
            "boundaries\n</system-efficiency-feedback>");

  // The same hook object is called again after more calls are recorded, which shows that it reads
  // the metrics when it runs. The total becomes 1 + 3 + 3 = 7, and both new counts reach their
  // limit of 3.
  for (int i = 0; i < 3; ++i) metrics->record_tool_call("Bash", {{"command", "make test"}});
  for (int i = 0; i < 3; ++i) metrics->record_tool_call("Bash", {{"command", "pwd"}});
  EXPECT_EQ(system_message((*hook)(stop(), std::nullopt, {})),
            "<system-efficiency-feedback>\nEXECUTION COMPLETE - Stats: 7 tool calls, 0 edits, 3 "
            "build attempts\n\nEFFICIENCY WARNINGS DETECTED:\n\nDIRECTORY CONFUSION: 3 pwd/cd "
            "commands detected. Track directory state mentally, use absolute paths.\n\nBUILD "
            "ITERATIONS: 3 build/test attempts. Pre-validate code before building (check types, "
            "extensions, imports).\n\nAddressing these issues could reduce turns by 30-50% in "
            "future executions.\n</system-efficiency-feedback>");

  // A subagent's stop is a different input type, so the hook must return a default output with
  // neither field set.
  SubagentStopHookInput sub;
  static_cast<HookInputCommon&>(sub) = common();
  auto empty = std::get<SyncHookJsonOutput>((*hook)(sub, std::nullopt, {}));
  EXPECT_FALSE(empty.continue_.has_value());
  EXPECT_FALSE(empty.system_message.has_value());
}

TEST(EfficiencyHooks, ReminderAndTracker) {
  UserPromptSubmitHookInput prompt;
  static_cast<HookInputCommon&>(prompt) = common();
  prompt.prompt = "go";
  // Unpacks the reminder text; value() and std::get throw if the output has another shape, which
  // fails the test.
  auto context = [](const HookJsonOutput& out) {
    const auto& s = std::get<SyncHookJsonOutput>(out);
    EXPECT_EQ(s.continue_, true);
    return std::get<UserPromptSubmitHookSpecificOutput>(*s.hook_specific_output)
        .additional_context.value();
  };
  const std::string expected =
      "<system-efficiency-reminder>\nWorking directory: /work/dir\n\nEFFICIENCY REMINDERS:\n- Use "
      "absolute paths or track directory state - avoid pwd\n- Batch multiple edits to same file in "
      "one Edit call\n- Write code correctly the first time (check extensions, mock syntax, "
      "types)\n- Update TodoWrite only at phase boundaries, not every small step\n- Parallel tool "
      "calls: Read/Grep multiple files in single turn\n</system-efficiency-reminder>";
  EXPECT_EQ(context((*create_user_prompt_submit_hook(std::nullopt))(prompt, std::nullopt, {})),
            expected);
  // The configured directory must replace the /work/dir that the prompt still carries.
  auto configured = context((*create_user_prompt_submit_hook("/cfg"))(prompt, std::nullopt, {}));
  EXPECT_NE(configured.find("Working directory: /cfg\n"), std::string::npos);
  auto other = std::get<SyncHookJsonOutput>(
      (*create_user_prompt_submit_hook(std::nullopt))(stop(), std::nullopt, {}));
  EXPECT_FALSE(other.hook_specific_output.has_value());

  auto metrics = std::make_shared<ExecutionMetrics>();
  // Gets one matching input and one stop input; the totals of 1 below show that the second was
  // ignored.
  auto tracker = create_post_tool_use_hook(metrics);
  (*tracker)(post("Edit", {{"file_path", "/x"}}), std::nullopt, {});
  (*tracker)(stop(), std::nullopt, {});
  EXPECT_EQ(metrics->get_summary().total_edits, 1u);
  EXPECT_EQ(metrics->get_summary().total_tool_calls, 1u);
}

TEST(EfficiencyHooks, BuildAndMerge) {
  auto metrics = std::make_shared<ExecutionMetrics>();
  EXPECT_TRUE(build_efficiency_hooks({}).empty());
  auto all = build_efficiency_hooks({.metrics = metrics,
                                     .reminder_enabled = true,
                                     .feedback_enabled = true,
                                     .tracking_enabled = true});
  EXPECT_EQ(all.size(), 3u);
  // Tracking is switched on but has no metrics, so only the Stop registration may appear, and it
  // must fall back to the fixed text.
  auto no_metrics = build_efficiency_hooks(
      {.reminder_enabled = false, .feedback_enabled = true, .tracking_enabled = true});
  ASSERT_EQ(no_metrics.size(), 1u);
  ASSERT_TRUE(no_metrics.contains(HookEvent::Stop));
  auto fixed = system_message((*no_metrics[HookEvent::Stop][0].hooks[0])(stop(), std::nullopt, {}));
  EXPECT_NE(fixed.find("Review these efficiency principles"), std::string::npos);

  // An absent user table must stay absent, while an empty one must come back as present and empty.
  EXPECT_FALSE(merge_hooks(std::nullopt, {}).has_value());
  EXPECT_TRUE(merge_hooks(HookTable{}, {}).value().empty());

  auto mine = make_hook_callback([](HookInput, std::optional<std::string>, HookContext) {
    return HookJsonOutput{SyncHookJsonOutput{}};
  });
  HookTable user;
  user[HookEvent::Stop].push_back({"m", {mine}, 5.0});
  user[HookEvent::PreCompact].push_back({std::nullopt, {mine}, std::nullopt});
  // Both tables are passed by copy, so the originals are not emptied by the moves inside
  // merge_hooks.
  auto merged = merge_hooks(user, all).value();
  ASSERT_EQ(merged[HookEvent::Stop].size(), 2u);
  // The user's registration keeps the first place and its matcher; the feedback hook is appended
  // as the second.
  EXPECT_EQ(merged[HookEvent::Stop][0].hooks[0], mine);
  EXPECT_EQ(merged[HookEvent::Stop][0].matcher, "m");
  EXPECT_EQ(merged[HookEvent::PreCompact].size(), 1u);
  EXPECT_EQ(merged[HookEvent::PostToolUse].size(), 1u);
  // Two events from the user and three from the efficiency table share Stop, which leaves four
  // keys.
  EXPECT_EQ(merged.size(), 4u);
}

}  // namespace
}  // namespace tembrik::types::efficiency
