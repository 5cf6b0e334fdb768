#pragma once
// The ready-made efficiency hooks: a prompt reminder, a tool-use tracker and end-of-run feedback.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tembrik/src/types/hooks.hpp"

namespace tembrik::types::efficiency {

struct ExecutionSummary {
  uint32_t total_tool_calls = 0;
  uint32_t total_edits = 0;
  uint32_t build_attempts = 0;
};

// The counts the hooks keep, shared between the caller, the configuration and the callbacks.
// Safe to use from several threads: the two maps sit behind their own reader-writer locks (never
// both taken by a writer; a reader of both takes `tool_counts` first), the counters are relaxed
// atomics. Counts wrap around past 2^32 - 1.
class ExecutionMetrics {
 public:
  void record_tool_call(std::string_view tool_name, const nlohmann::json& tool_input);
  std::vector<std::string> generate_warnings() const;
  ExecutionSummary get_summary() const;

  uint32_t tool_count(const std::string& tool) const;
  uint32_t directory_commands() const {
    return directory_commands_.load(std::memory_order_relaxed);
  }
  uint32_t build_attempts() const { return build_attempts_.load(std::memory_order_relaxed); }
  uint32_t todo_updates() const { return todo_updates_.load(std::memory_order_relaxed); }

 private:
  mutable std::shared_mutex tools_mu_;
  std::map<std::string, uint32_t> tool_counts_;
  mutable std::shared_mutex edits_mu_;
  std::map<std::string, uint32_t> file_edit_counts_;
  std::atomic<uint32_t> directory_commands_{0};
  std::atomic<uint32_t> build_attempts_{0};
  std::atomic<uint32_t> todo_updates_{0};
};

struct EfficiencyConfig {
  std::optional<std::filesystem::path> working_directory;
  std::shared_ptr<ExecutionMetrics> metrics;  // null when absent
  bool reminder_enabled = false;
  bool feedback_enabled = false;
  bool tracking_enabled = false;  // only with metrics
};

hooks::HookCallback create_user_prompt_submit_hook(
    std::optional<std::filesystem::path> working_directory);
hooks::HookCallback create_post_tool_use_hook(std::shared_ptr<ExecutionMetrics> metrics);
hooks::HookCallback create_stop_hook(std::shared_ptr<ExecutionMetrics> metrics);

// Zero to three events, one registration each, as the switches ask.
hooks::HookTable build_efficiency_hooks(const EfficiencyConfig& config);

// The user's table with the efficiency registrations appended per event. An empty efficiency
// table gives the user table exactly as given, absent included.
std::optional<hooks::HookTable> merge_hooks(std::optional<hooks::HookTable> user,
                                            hooks::HookTable efficiency);

}  // namespace tembrik::types::efficiency
