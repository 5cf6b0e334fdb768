#pragma once
// A session worktree made with real git and the fake agent CLI playing reviewer and fixer, for
// the converge tests that run the engine reviewer and the agent fixer end to end.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/git_repo.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/temp_home.hpp"
#include "tembrik/testing/fake_cli.hpp"
#include "tolva-core/src/config/config.hpp"

namespace tolva_core::converge::testing {

namespace fs = std::filesystem;
using nlohmann::json;

// Part of the review call's system prompt only, and of the fix task's only.
inline constexpr const char* kReviewMatch = "reviewing a code change";
inline constexpr const char* kFixMatch = "Tolva AI coding assistant";

// The stream-JSON result message of one agent run.
inline json result_step(const std::string& text, uint32_t turns = 3, double cost = 0.1,
                        bool is_error = false) {
  return {{"print", tembrik::testing::result_message(
                        text, {.num_turns = turns, .cost_usd = cost, .is_error = is_error})}};
}

// A review finding as the model writes it.
inline json model_finding(const std::string& severity, const std::string& file, int line,
                          const std::string& body) {
  return {
      {"severity", severity}, {"file", file}, {"line", line}, {"body", body}, {"confidence", 90}};
}

// One review call answering with these findings, played `times` times.
inline json review_run(const std::vector<json>& findings, int times = 1, uint32_t turns = 3,
                       const std::string& summary = "Looked at the change.") {
  json answer = {{"summary", summary},
                 {"recommendation", findings.empty() ? "APPROVE" : "APPROVE WITH CHANGES"},
                 {"findings", json(findings)}};
  return {{"match", kReviewMatch},
          {"times", times},
          {"steps", {{{"wait_user", true}}, result_step(answer.dump(), turns, 0.1)}}};
}

// One fix task that writes `files` (path to text) and succeeds.
inline json fix_run(const json& files, int times = 1) {
  json steps = json::array();
  steps.push_back({{"wait_user", true}});
  for (const auto& [path, text] : files.items()) {
    steps.push_back({{"write_file", path}, {"text", text}});
  }
  steps.push_back(result_step("Fixed.", 2, 0.2));
  return {{"match", kFixMatch}, {"times", times}, {"steps", steps}};
}

// A main checkout on "main" holding `base_files`, and a session worktree on its own branch whose
// one commit writes `session_files`.
class SessionTest : public base::testing::HomeTest {
 protected:
  void make_session(const json& base_files, const json& session_files) {
    repo_ = base::testing::make_git_repo(home() / "repo");
    write_all(repo_, base_files);
    base::testing::git(repo_, {"add", "."});
    base::testing::git(repo_, {"commit", "-qm", "base"});
    worktree_ = home() / "worktrees" / "session-1";
    base::testing::git(repo_,
                       {"worktree", "add", "-q", "-b", "tolva/session-1", worktree_.string()});
    if (session_files.empty()) return;
    write_all(worktree_, session_files);
    base::testing::git(worktree_, {"add", "."});
    base::testing::git(worktree_, {"commit", "-qm", "session work"});
  }

  static void write_all(const fs::path& root, const json& files) {
    for (const auto& [path, text] : files.items()) {
      base::testing::write_file(root / path, text.get<std::string>());
    }
  }

  // Points the fake CLI at these runs for the rest of the test.
  tembrik::testing::FakeCli& use_runs(const std::vector<json>& runs) {
    fake_.emplace(home() / "fake", json{{"runs", json(runs)}});
    env_.clear();
    for (const auto& [k, v] : fake_->env()) {
      env_.push_back(std::make_unique<base::testing::ScopedEnv>(k.c_str(), v));
    }
    return *fake_;
  }

  // The application configuration with the fake as the agent CLI.
  static config::Config fake_config() {
    config::Config config;
    config::ClaudeCodeConfig claude_code;
    claude_code.cli_path = tembrik::testing::fake_claude_path().string();
    config.claude_code = claude_code;
    return config;
  }

  fs::path repo_;
  fs::path worktree_;
  std::optional<tembrik::testing::FakeCli> fake_;
  std::vector<std::unique_ptr<base::testing::ScopedEnv>> env_;
  // One review call per review: the critique has tests of its own.
  base::testing::ScopedEnv no_critique_{"SELF_CRITIQUE", "false"};
};

}  // namespace tolva_core::converge::testing
