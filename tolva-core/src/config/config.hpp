#pragma once
// Config: the application configuration in config.toml, where that file is, and how it is loaded,
// saved and edited.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolva_core::config {

inline std::string default_permission_mode() { return "accept_edits"; }
inline std::string default_claude_model() { return "claude-opus-4-8"; }

// The settings of agent runs through the agent CLI, the [claude_code] table. Every key may be
// left out; an absent `model` reads as default_claude_model(), and is none only when code
// clears it.
struct ClaudeCodeConfig {
  std::optional<std::string> cli_path;
  std::string permission_mode = default_permission_mode();
  std::optional<uint32_t> max_thinking_tokens;
  std::vector<std::string> allowed_tools;
  std::vector<std::string> disallowed_tools;
  std::optional<std::string> model = default_claude_model();
  std::optional<std::string> profile;

  bool operator==(const ClaudeCodeConfig&) const = default;
};

// The agent executor's limits and switches, the [agent] table. A value made in memory (and a
// config.toml without an [agent] table) gets the defaults below; a present [agent] table carries
// no per-key defaults, so a limit it leaves out is no limit at all.
struct AgentConfig {
  std::optional<uint32_t> max_iterations = 25;
  std::optional<uint32_t> max_total_tokens = 100000;
  std::optional<uint64_t> timeout_secs = 300;
  bool continue_on_error = true;
  std::string initial_tool_choice = "auto";
  bool emit_events = true;

  bool operator==(const AgentConfig&) const = default;
};

struct ConfigUpdate;

// The whole of config.toml. A plain value: copy it freely, edit it in memory, then save it.
//
// A value remembers the file it was loaded from (or last saved to) in `source`, and a save
// without a path goes back to that file: the global configuration is never written into a
// project's .tolva folder, nor a project's into the global file. A save never replaces a file
// that does not load (unreadable, or not a valid configuration), so a failed load cannot be
// followed by a save that wipes out what the user wrote. Files are replaced through a temporary
// file and a rename, so a reader sees the old file or the new one.
struct Config {
  AgentConfig agent;
  std::optional<std::filesystem::path> project_root;
  std::vector<std::filesystem::path> known_projects;
  // Unset means "use ClaudeCodeConfig's defaults"; every user of it falls back by itself.
  std::optional<ClaudeCodeConfig> claude_code;
  // Project key (the project's path as the caller gives it, or "*" for the default command) to
  // the command line that starts the agent. Ordered by key bytes, as written.
  std::map<std::string, std::string> agent_commands;

  // Not part of the file: where this value came from, or was last saved to.
  std::optional<std::filesystem::path> source;

  // ~/.tolva/config.toml; throws "Failed to get user home directory" when HOME is unknown.
  static std::filesystem::path global_config_path();
  // The nearest `.tolva` folder at or above `start` (taken as given, not made canonical).
  static std::optional<std::filesystem::path> find_tolva_root(const std::filesystem::path& start);
  // The project-local config.toml of the working directory when it exists, else the global file.
  static std::filesystem::path default_config_path();

  // A missing file gives the default Config. Throws "Failed to read config file: …" or
  // "Failed to parse config file: …" over the cause.
  static Config load(const std::optional<std::filesystem::path>& path = std::nullopt);
  // Writes to `path`, else to `source`, else to default_config_path(); then `source` is the file
  // written. Throws with "Failed to create config directory: …", "Failed to serialize config",
  // "Failed to write config file: …", or the load error of a target file that does not load.
  void save(const std::optional<std::filesystem::path>& path = std::nullopt);

  // One edit of the file at `path` that keeps what another process saved there meanwhile: under
  // an exclusive lock on "<file>.lock" beside it, the file is loaded as it is now, `change` is
  // applied to that, and the result is saved (through a temporary file and a rename) when
  // `change` answers that it changed something. Every Tolva process edits config.toml this way.
  // Throws what load and save throw; a file that does not load is left as it is.
  static ConfigUpdate update(const std::filesystem::path& path,
                             const std::function<bool(Config&)>& change);

  // Stores `command` trimmed under `project` as given, or under "*" when none; a blank command
  // is kept as an empty text.
  void set_agent_command(const std::optional<std::string>& project, std::string_view command);
  // Removes the entry whose key is exactly `project`; a missing key changes nothing.
  void clear_agent_command(std::string_view project);
  // Takes `commands` whole when this map is empty and `commands` is not; true when it did.
  bool adopt_agent_commands(const std::map<std::string, std::string>& commands);

  // The settings compared, not `source`.
  bool operator==(const Config& other) const;
};

// What Config::update leaves in the file.
struct ConfigUpdate {
  Config config;  // what the file holds now, `source` set to it
  bool changed = false;
};

}  // namespace tolva_core::config
