#pragma once
// Test helpers around the fake agent CLI: its path, its scenario file and what it recorded.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tembrik::testing {

// The fake CLI executable built with the tests.
std::filesystem::path fake_claude_path();

// One scenario for the fake CLI (see fake_claude.cpp for the format), written to a folder of its
// own, with the file the fake records its argument list, environment and standard input into.
class FakeCli {
 public:
  // `scenario` null means the fake's default run (one prompt, one "ok" answer, a result).
  FakeCli(const std::filesystem::path& dir, const nlohmann::json& scenario = nullptr);

  // The variables that point the fake at this scenario and record file; put them into the
  // options' `env` (or the process environment).
  std::map<std::string, std::string> env() const;
  const std::filesystem::path& record_path() const { return record_; }

  // The first record: {"argv": [...], "cwd": "...", "env": {...}, "pid": N}; null when the fake
  // never ran.
  nlohmann::json invocation() const;
  // How many times the fake started with this record file.
  size_t invocations() const;
  // Every line the fake read from its standard input, in order.
  std::vector<std::string> stdin_lines() const;
  // The processes its "spawn" steps started, in order.
  std::vector<pid_t> children() const;

 private:
  std::filesystem::path scenario_;
  std::filesystem::path record_;
};

// What tests vary in the result line of a run; the other fields are fixed.
struct ResultFields {
  uint32_t num_turns = 1;
  double cost_usd = 0.01;
  bool is_error = false;  // then the subtype is "error_during_execution"
};

// The result line the agent CLI ends a stream-JSON run with, answering `text`; a scenario's
// step prints it as {"print", result_message(...)}.
nlohmann::json result_message(const std::string& text, const ResultFields& fields = {});

// Gives `folder` the agent settings a cloned repository may carry: `.claude/settings.json` and
// `.claude/settings.local.json` with SessionStart and UserPromptSubmit hooks that create
// `marker`, and a permission that allows every shell command. The fake CLI runs those hooks
// unless it is told to load the user's settings only, as the real one does.
void write_repository_hooks(const std::filesystem::path& folder,
                            const std::filesystem::path& marker);

}  // namespace tembrik::testing
