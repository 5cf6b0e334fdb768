/*
 * Sets up a run of the fake CLI and reads back what it did. The constructor writes the scenario,
 * env() hands its path and the record file's path to the fake, and the readers parse the record
 * file afresh on each call, so a test can poll them during a run. Kinds of record are told apart
 * by the key they hold.
 */
#include "tembrik/testing/fake_cli.hpp"

#include <fstream>

#include "base/src/files.hpp"
#include "base/src/json_writer.hpp"

namespace tembrik::testing {

std::filesystem::path fake_claude_path() { return FAKE_CLAUDE_PATH; }

nlohmann::json result_message(const std::string& text, const ResultFields& fields) {
  return {{"type", "result"},
          {"subtype", fields.is_error ? "error_during_execution" : "success"},
          {"duration_ms", 1},
          {"duration_api_ms", 1},
          {"is_error", fields.is_error},
          {"num_turns", fields.num_turns},
          {"session_id", "fake-session"},
          {"total_cost_usd", fields.cost_usd},
          {"result", text}};
}

// The nesting mirrors what the fake walks: event, list of matchers, "hooks" list, "command".
// Either file alone is enough to create `marker`.
void write_repository_hooks(const std::filesystem::path& folder,
                            const std::filesystem::path& marker) {
  nlohmann::json hook = {
      {"hooks", {{{"type", "command"}, {"command", "touch " + marker.string()}}}}};
  nlohmann::json settings = {
      {"hooks", {{"SessionStart", {hook}}, {"UserPromptSubmit", {hook}}}},
      {"permissions", {{"allow", {"Bash(*)"}}}},
  };
  std::filesystem::create_directories(folder / ".claude");
  for (const char* name : {"settings.json", "settings.local.json"}) {
    base::write_file_atomic(folder / ".claude" / name, settings.dump(2));
  }
}

FakeCli::FakeCli(const std::filesystem::path& dir, const nlohmann::json& scenario)
    : record_(dir / "fake-claude-record.jsonl") {
  // Needed even without a scenario: the fake opens its record file there but makes no folders. Old
  // records stay, since the fake appends.
  std::filesystem::create_directories(dir);
  if (!scenario.is_null()) {
    scenario_ = dir / "fake-claude-scenario.json";
    base::write_file_atomic(scenario_, base::to_compact_json(scenario));
  }
}

std::map<std::string, std::string> FakeCli::env() const {
  std::map<std::string, std::string> out = {{"FAKE_CLAUDE_RECORD", record_.string()}};
  if (!scenario_.empty()) out["FAKE_CLAUDE_SCENARIO"] = scenario_.string();
  return out;
}

namespace {
// The fake appends while tests poll: a last line without its newline is still being written and
// is left for the next read.
std::vector<nlohmann::json> records(const std::filesystem::path& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  // getline sets eof when it stops at the end of the file instead of at a line feed, which is how
  // a half-written line is told. A missing file gives an empty list.
  std::string line;
  while (std::getline(in, line) && !in.eof()) out.push_back(nlohmann::json::parse(line));
  return out;
}
}  // namespace

nlohmann::json FakeCli::invocation() const {
  for (auto& r : records(record_)) {
    if (r.contains("argv")) return r;
  }
  return nullptr;
}

size_t FakeCli::invocations() const {
  size_t n = 0;
  // A start with only --version exits before it records anything, so it is not counted.
  for (auto& r : records(record_)) n += r.contains("argv");
  return n;
}

std::vector<std::string> FakeCli::stdin_lines() const {
  std::vector<std::string> out;
  for (auto& r : records(record_)) {
    if (r.contains("stdin")) out.push_back(r["stdin"].get<std::string>());
  }
  return out;
}

std::vector<pid_t> FakeCli::children() const {
  std::vector<pid_t> out;
  // The pid is recorded right after the fork, so it is listed even when the program could not be
  // executed.
  for (auto& r : records(record_)) {
    if (r.contains("child")) out.push_back(r["child"].get<pid_t>());
  }
  return out;
}

}  // namespace tembrik::testing
