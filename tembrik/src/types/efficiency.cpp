/*
 * Builds hooks that remind the agent of working habits, count its tool calls and report on them
 * when it stops. The tracker hook feeds an ExecutionMetrics object and the stop hook reads the
 * same object through a shared pointer, so its text reflects the counts at the moment it runs.
 * build_efficiency_hooks turns the configuration into a table of registrations, and merge_hooks
 * appends that table to the user's own. A hook called with an input of another event does nothing
 * and returns a default output.
 */
#include "tembrik/src/types/efficiency.hpp"

#include <fmt/format.h>

#include <mutex>

#include "base/src/unicode.hpp"

namespace tembrik::types::efficiency {
namespace {

using hooks::HookMatcher;
using hooks::SyncHookJsonOutput;

// The single placeholder takes the working directory. Any literal brace added to this text would
// have to be doubled, as it goes through fmt::format.
constexpr std::string_view kReminder =
    "<system-efficiency-reminder>\nWorking directory: {}\n\nEFFICIENCY REMINDERS:\n- Use absolute "
    "paths or track directory state - avoid pwd\n- Batch multiple edits to same file in one Edit "
    "call\n- Write code correctly the first time (check extensions, mock syntax, types)\n- Update "
    "TodoWrite only at phase boundaries, not every small step\n- Parallel tool calls: Read/Grep "
    "multiple files in single turn\n</system-efficiency-reminder>";

// Used as it stands when there are no metrics; it is not formatted and has no placeholders.
constexpr std::string_view kPrinciples =
    "<system-efficiency-feedback>\nEXECUTION COMPLETE - Review these efficiency principles for "
    "next time:\n\n1. CODE QUALITY: Write correct code first time\n   - Check file extensions (.ts "
    "vs .tsx for JSX)\n   - Verify mock syntax matches framework (vi.mock vs jest.mock)\n   - "
    "Complete type definitions before implementation\n\n2. TOOL EFFICIENCY:\n   - Batch Read/Grep "
    "calls for independent files in single turn\n   - Combine multiple edits to same file in one "
    "Edit call\n   - Use absolute paths, avoid pwd/cd confusion\n\n3. PROGRESS TRACKING:\n   - "
    "TodoWrite only at phase boundaries (start, phase complete, end)\n   - Not after every small "
    "edit or file read\n\nFollowing these principles can reduce turns by 50% and costs by "
    "40%.\n</system-efficiency-feedback>";

// The placeholders take tool calls, edits, build attempts and the joined warnings, in that order;
// the arguments in create_stop_hook must follow it.
constexpr std::string_view kWarned =
    "<system-efficiency-feedback>\nEXECUTION COMPLETE - Stats: {} tool calls, {} edits, {} build "
    "attempts\n\nEFFICIENCY WARNINGS DETECTED:\n\n{}\n\nAddressing these issues could reduce "
    "turns by 30-50% in future executions.\n</system-efficiency-feedback>";

constexpr std::string_view kClean =
    "<system-efficiency-feedback>\nEXECUTION COMPLETE - Stats: {} tool calls, {} edits, {} build "
    "attempts\n\nNo major efficiency issues detected. Keep following these principles:\n- Batch "
    "Read/Grep calls for independent files in single turn\n- Combine multiple edits to same file "
    "in one Edit call\n- Update TodoWrite only at phase boundaries\n</system-efficiency-feedback>";

// Entries must be lower case, because they are searched for in a command that has been lowered
// first.
constexpr std::string_view kBuildCommands[] = {"npm run build", "npm test",   "cargo build",
                                               "cargo test",    "make build", "make test",
                                               "pytest",        "go build",   "go test"};

// Wraps one callback in a registration with neither a matcher nor the last optional field set.
HookMatcher one(hooks::HookCallback callback) {
  return HookMatcher{std::nullopt, {std::move(callback)}, std::nullopt};
}

}  // namespace

// Counts the call under its tool name first, whatever the input looks like, then looks into the
// input for the tools that have their own statistics. Input of an unexpected shape, such as null
// or a missing key, adds nothing further and raises no error.
void ExecutionMetrics::record_tool_call(std::string_view tool_name, const nlohmann::json& input) {
  {
    // The inner block releases this lock before edits_mu_ is taken further down. A writer holding
    // both could deadlock with a reader that takes them in the opposite order.
    std::unique_lock lock(tools_mu_);
    ++tool_counts_[std::string(tool_name)];
  }
  if (tool_name == "TodoWrite") {
    todo_updates_.fetch_add(1, std::memory_order_relaxed);
  } else if (tool_name == "Edit") {
    auto it = input.is_object() ? input.find("file_path") : input.end();
    // The object test is repeated so that the iterator is dereferenced only when it came from
    // find(). An Edit without a string path is therefore in the tool count but not in the edit
    // total.
    if (input.is_object() && it != input.end() && it->is_string()) {
      std::unique_lock lock(edits_mu_);
      ++file_edit_counts_[it->get<std::string>()];
    }
  } else if (tool_name == "Bash") {
    auto it = input.is_object() ? input.find("command") : input.end();
    if (!input.is_object() || it == input.end() || !it->is_string()) return;
    std::string command = base::to_lower(it->get_ref<const std::string&>());
    std::string_view c = command;
    // Counts a leading pwd, a pwd after "&& ", or a cd with nothing chained to it. So "cd /tmp"
    // and "ls && pwd" count, while "cd /tmp && ls" does not. One command adds at most one, even if
    // several conditions hold.
    bool juggling = c.starts_with("pwd") || c.find("&& pwd") != std::string_view::npos ||
                    (c.starts_with("cd ") && c.find("&&") == std::string_view::npos);
    if (juggling) directory_commands_.fetch_add(1, std::memory_order_relaxed);
    for (auto build : kBuildCommands) {
      if (c.find(build) != std::string_view::npos) {
        build_attempts_.fetch_add(1, std::memory_order_relaxed);
        // Stops at the first match so that a command is one attempt: "cargo build && cargo test"
        // adds 1, not 2.
        break;
      }
    }
  }
}

// Compares the counts with fixed limits and returns one text per limit passed, in a fixed order:
// edits, directories, builds, to-dos. The lock guards only the edit map; the other counts are
// atomics.
std::vector<std::string> ExecutionMetrics::generate_warnings() const {
  std::shared_lock lock(edits_mu_);
  std::vector<std::string> warnings;
  std::vector<std::string> lines;
  for (const auto& [path, count] : file_edit_counts_) {
    // Three edits to a file are accepted and the fourth is reported. All such files share one
    // warning, listed in path order because the map is sorted.
    if (count > 3) lines.push_back(fmt::format("  - {} ({} edits)", path, count));
  }
  if (!lines.empty()) {
    warnings.push_back(fmt::format("FRAGMENTED EDITS: Consider batching edits to same file:\n{}",
                                   fmt::join(lines, "\n")));
  }
  if (auto n = directory_commands(); n >= 3) {
    warnings.push_back(fmt::format(
        "DIRECTORY CONFUSION: {} pwd/cd commands detected. Track directory state mentally, use "
        "absolute paths.",
        n));
  }
  if (auto n = build_attempts(); n >= 3) {
    warnings.push_back(fmt::format(
        "BUILD ITERATIONS: {} build/test attempts. Pre-validate code before building (check "
        "types, extensions, imports).",
        n));
  }
  // Strictly more than 8, so 8 updates pass and 9 warn, unlike the two checks above, which already
  // warn at their limit of 3.
  if (auto n = todo_updates(); n > 8) {
    warnings.push_back(fmt::format(
        "EXCESSIVE TODO UPDATES: {} TodoWrite calls. Update only at phase boundaries, not every "
        "small step.",
        n));
  }
  return warnings;
}

ExecutionSummary ExecutionMetrics::get_summary() const {
  ExecutionSummary s;
  std::shared_lock tools(tools_mu_);
  for (const auto& [_, n] : tool_counts_) s.total_tool_calls += n;
  // Taken while the tools lock is still held, so both shared locks last until the return. Any
  // other code that needs both must use this order.
  std::shared_lock edits(edits_mu_);
  for (const auto& [_, n] : file_edit_counts_) s.total_edits += n;
  s.build_attempts = build_attempts();
  return s;
}

uint32_t ExecutionMetrics::tool_count(const std::string& tool) const {
  std::shared_lock lock(tools_mu_);
  // Uses find() because operator[] would insert a zero entry for an unknown tool, which a const
  // method under a shared lock must not do.
  auto it = tool_counts_.find(tool);
  return it == tool_counts_.end() ? 0 : it->second;
}

hooks::HookCallback create_user_prompt_submit_hook(
    std::optional<std::filesystem::path> working_directory) {
  return hooks::make_hook_callback(
      [dir = std::move(working_directory)](hooks::HookInput input, std::optional<std::string>,
                                           hooks::HookContext) -> hooks::HookJsonOutput {
        const auto* prompt = std::get_if<hooks::UserPromptSubmitHookInput>(&input);
        if (!prompt) return SyncHookJsonOutput{};
        // A configured directory wins; otherwise the folder comes from the prompt event itself and
        // can differ from one prompt to the next.
        std::string folder = dir ? base::lossy_utf8(dir->native()) : prompt->cwd;
        return SyncHookJsonOutput{.continue_ = true,
                                  .hook_specific_output = hooks::UserPromptSubmitHookSpecificOutput{
                                      fmt::format(fmt::runtime(kReminder), folder)}};
      });
}

// The metrics pointer must not be null, since the callback dereferences it without a check;
// build_efficiency_hooks registers this hook only when metrics exist. The hook only records and
// returns a default output.
hooks::HookCallback create_post_tool_use_hook(std::shared_ptr<ExecutionMetrics> metrics) {
  return hooks::make_hook_callback(
      [metrics = std::move(metrics)](hooks::HookInput input, std::optional<std::string>,
                                     hooks::HookContext) -> hooks::HookJsonOutput {
        if (const auto* post = std::get_if<hooks::PostToolUseHookInput>(&input)) {
          metrics->record_tool_call(post->tool_name, post->tool_input);
        }
        return SyncHookJsonOutput{};
      });
}

hooks::HookCallback create_stop_hook(std::shared_ptr<ExecutionMetrics> metrics) {
  return hooks::make_hook_callback([metrics = std::move(metrics)](
                                       hooks::HookInput input, std::optional<std::string>,
                                       hooks::HookContext) -> hooks::HookJsonOutput {
    if (!std::holds_alternative<hooks::StopHookInput>(input)) return SyncHookJsonOutput{};
    std::string text;
    // Null metrics are allowed here, unlike in the tracker hook, and select the fixed text without
    // statistics.
    if (!metrics) {
      text = kPrinciples;
    } else {
      auto warnings = metrics->generate_warnings();
      auto s = metrics->get_summary();
      if (!warnings.empty()) {
        text = fmt::format(fmt::runtime(kWarned), s.total_tool_calls, s.total_edits,
                           s.build_attempts, fmt::join(warnings, "\n\n"));
      } else {
        text =
            fmt::format(fmt::runtime(kClean), s.total_tool_calls, s.total_edits, s.build_attempts);
      }
    }
    return SyncHookJsonOutput{.continue_ = true, .system_message = std::move(text)};
  });
}

// Each event key is created only when its switch is on, so a configuration with all switches off
// yields a truly empty table, which is what merge_hooks tests for.
hooks::HookTable build_efficiency_hooks(const EfficiencyConfig& config) {
  hooks::HookTable table;
  if (config.reminder_enabled) {
    table[hooks::HookEvent::UserPromptSubmit].push_back(
        one(create_user_prompt_submit_hook(config.working_directory)));
  }
  if (config.tracking_enabled && config.metrics) {
    table[hooks::HookEvent::PostToolUse].push_back(one(create_post_tool_use_hook(config.metrics)));
  }
  // Does not depend on metrics or tracking: without metrics the fixed principles are sent, and
  // with metrics but no tracking the report shows whatever the caller recorded.
  if (config.feedback_enabled) {
    table[hooks::HookEvent::Stop].push_back(one(create_stop_hook(config.metrics)));
  }
  return table;
}

std::optional<hooks::HookTable> merge_hooks(std::optional<hooks::HookTable> user,
                                            hooks::HookTable efficiency) {
  if (efficiency.empty()) return user;
  hooks::HookTable merged = user ? std::move(*user) : hooks::HookTable{};
  for (auto& [event, matchers] : efficiency) {
    // Creates an empty list if the user has nothing for this event; otherwise the user's
    // registrations stay in front and the new ones follow.
    auto& list = merged[event];
    for (auto& m : matchers) list.push_back(std::move(m));
  }
  return merged;
}

}  // namespace tembrik::types::efficiency
