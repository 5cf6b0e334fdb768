#pragma once
// Attaching the cockpit's MCP server to a pane's agent command: reading the command line, the
// per-session MCP configuration file ~/.tolva/cockpit/mcp-<id>.json, and the rewritten command.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolva_core::mcp {

// The words of a command line after quote removal: blanks (Unicode White_Space) separate words,
// '…' and "…" quote, a backslash takes the next character (inside double quotes as well; inside
// single quotes it is an ordinary character). An unterminated quote runs to the end of the line.
// Nothing else of a shell is recognised: ; | & $ ~ # are ordinary characters.
std::vector<std::string> shell_words(std::string_view line);

// NAME=value, NAME being ASCII letters, digits and '_' not starting with a digit.
bool is_env_assignment(std::string_view word);

// Whether the program the line starts (its first word that is no environment assignment) is the
// agent CLI: its last path component is "claude" or begins with "claude-". Case counts.
bool is_claude_code(std::string_view line);

// The agent profile a claude command line runs: the folder name of the first leading
// CLAUDE_CONFIG_DIR assignment mapped to its profile id, "default" without one. None for a line
// that is no claude command or names a folder that is no profile folder.
std::optional<std::string> profile_in_command(std::string_view line);

// ~/.tolva/cockpit/mcp-<id>.json. Throws base::Error "no home directory", or
// "not a session id: \"…\"" unless the id is non-empty ASCII letters, digits, '-' and '_'.
std::filesystem::path cockpit_config_path(std::string_view session_id);

// Writes the session's MCP configuration, which tells the agent CLI to launch `executable` with
// --mcp-stdio --mcp-session <id>, replacing any earlier file in one step (a temporary file in
// the same folder, then a rename), and returns its path. Throws base::Error: the errors of
// cockpit_config_path, or the operating system's error.
std::filesystem::path write_cockpit_config(const std::filesystem::path& executable,
                                           std::string_view session_id);

// The line with " --mcp-config '<config>'" appended (the path single-quoted for the shell), or
// none when the line is no claude command or already mentions --mcp-config anywhere.
std::optional<std::string> command_with_cockpit(std::string_view line,
                                                const std::filesystem::path& config);

// The path of the running executable (/proc/self/exe), or none when it cannot be read.
std::optional<std::filesystem::path> running_executable();

// The cockpit's part in opening a pane with a non-empty agent command: records the profile the
// command names on the session (when a session store can be opened; a failed recording is
// reported as "tolva: could not record the pane's profile (…)" on standard error), writes the
// session's MCP configuration for `executable` and returns the command with the cockpit attached.
// When there is no executable the command is returned unchanged; when the configuration cannot
// be written, "tolva: cockpit tools not attached (…)" goes to standard error and the command is
// returned unchanged. Never throws.
std::string attach_cockpit(std::string command, std::string_view session_id,
                           const std::optional<std::filesystem::path>& executable);

}  // namespace tolva_core::mcp
