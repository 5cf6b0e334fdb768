/*
 * Turns the agent command typed for a pane into one that also loads the cockpit's MCP server, and
 * notes which profile that command runs. attach_cockpit drives two independent steps: the profile
 * goes to the session store, then the configuration file is written before command_with_cockpit
 * names it in the command. The program and the profile are judged on the unquoted words of
 * shell_words. The search for --mcp-config and the appending work on the raw line, so the user's
 * own quoting survives.
 */
#include "tolva-core/src/mcp/attach.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/src/error.hpp"
#include "base/src/files.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/unicode.hpp"
#include "tolva-core/src/agent/profile.hpp"
#include "tolva-core/src/session/manager.hpp"

namespace tolva_core::mcp {

namespace fs = std::filesystem;

namespace {

bool ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

constexpr std::string_view kConfigDirAssignment = "CLAUDE_CONFIG_DIR=";

}  // namespace

std::vector<std::string> shell_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  // Tells an empty quoted word from no word: in `''  x` the opening quote sets this while word is
  // still empty, so the blank pushes an empty word before x.
  bool in_word = false;
  char32_t quote = 0;
  size_t i = 0;
  while (i < line.size()) {
    char32_t c = base::next_code_point(line, i);
    if (quote == 0) {
      if (base::is_white_space(c)) {
        if (in_word) {
          words.push_back(std::move(word));
          // A moved-from string has unspecified contents, so it must be emptied before the next
          // word is built.
          word.clear();
          in_word = false;
        }
      } else if (c == '\'' || c == '"') {
        quote = c;
        in_word = true;
      } else if (c == '\\') {
        // A backslash at the very end has nothing to take and is dropped; standing alone it yields
        // no word at all.
        if (i < line.size()) {
          base::append_code_point(word, base::next_code_point(line, i));
          in_word = true;
        }
      } else {
        base::append_code_point(word, c);
        in_word = true;
      }
    } else if (c == quote) {
      quote = 0;
    } else if (c == '\\' && quote == '"') {
      if (i < line.size()) base::append_code_point(word, base::next_code_point(line, i));
    } else {
      base::append_code_point(word, c);
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

bool is_env_assignment(std::string_view word) {
  size_t eq = word.find('=');
  // Must come before the digit test: an '=' at position 1 or later guarantees that word[0] exists.
  if (eq == std::string_view::npos || eq == 0) return false;
  if (ascii_digit(word[0])) return false;
  for (char c : word.substr(0, eq)) {
    if (!ascii_alpha(c) && !ascii_digit(c) && c != '_') return false;
  }
  return true;
}

bool is_claude_code(std::string_view line) {
  for (const auto& word : shell_words(line)) {
    if (is_env_assignment(word)) continue;
    size_t slash = word.rfind('/');
    std::string_view program = slash == std::string::npos
                                   ? std::string_view(word)
                                   : std::string_view(word).substr(slash + 1);
    // The first word that is no assignment settles the answer, so `npx claude` is judged on npx
    // alone.
    return program == "claude" || program.starts_with("claude-");
  }
  return false;
}

std::optional<std::string> profile_in_command(std::string_view line) {
  if (!is_claude_code(line)) return std::nullopt;
  // Unset and empty differ: without an assignment the profile is "default", while
  // `CLAUDE_CONFIG_DIR= claude` sends an empty folder name to the lookup.
  std::optional<std::string> dir;
  for (const auto& word : shell_words(line)) {
    if (!is_env_assignment(word)) break;
    if (word.starts_with(kConfigDirAssignment)) {
      dir = word.substr(kConfigDirAssignment.size());
      break;
    }
  }
  if (!dir) return "default";
  // Trailing slashes go first, or the last component would be empty: `~/.claude-work/` is cut to
  // `~/.claude-work`, then to `.claude-work`, which maps to work.
  std::string_view text = *dir;
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (size_t slash = text.rfind('/'); slash != std::string_view::npos) {
    text = text.substr(slash + 1);
  }
  return agent::id_for_dir_name(text);
}

fs::path cockpit_config_path(std::string_view session_id) {
  auto home = base::home_dir();
  if (!home) throw base::Error("no home directory");
  // The id becomes part of a file name; refusing '/' and '.' keeps the file directly in the
  // cockpit folder.
  bool valid = !session_id.empty();
  for (char c : session_id) {
    if (!ascii_alpha(c) && !ascii_digit(c) && c != '-' && c != '_') valid = false;
  }
  if (!valid) throw base::Error("not a session id: " + base::debug_quote(session_id));
  return *home / ".tolva" / "cockpit" / fmt::format("mcp-{}.json", session_id);
}

fs::path write_cockpit_config(const fs::path& executable, std::string_view session_id) {
  fs::path path = cockpit_config_path(session_id);
  if (std::error_code ec = base::create_private_dirs(path.parent_path()))
    throw base::Error(base::os_error_text(ec.value()));
  nlohmann::json server = {
      {"args", {"--mcp-stdio", "--mcp-session", std::string(session_id)}},
      {"command", base::lossy_utf8(executable.native())},
      {"type", "stdio"},
  };
  // Each doubled brace makes a list holding one key-value pair, which nlohmann::json reads as an
  // object; with single braces the inner level would become a two-element array.
  nlohmann::json doc = {{"mcpServers", {{"tolva-cockpit", std::move(server)}}}};
  // A temporary file of its own for every write, so two panes of one session writing at once
  // each rename a complete file and the agent CLI never reads a part of one.
  base::write_file_atomic(path, base::to_pretty_json(doc));
  return path;
}

std::optional<std::string> command_with_cockpit(std::string_view line, const fs::path& config) {
  if (!is_claude_code(line) || line.find("--mcp-config") != std::string_view::npos) {
    return std::nullopt;
  }
  // Nothing can be escaped inside single quotes, so an apostrophe closes them, adds an escaped one
  // and reopens them: o'neil becomes 'o'\''neil'.
  std::string quoted = "'";
  for (char c : base::lossy_utf8(config.native())) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  return fmt::format("{} --mcp-config {}", line, quoted);
}

std::optional<fs::path> running_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

std::string attach_cockpit(std::string command, std::string_view session_id,
                           const std::optional<fs::path>& executable) {
  if (auto profile = profile_in_command(command)) {
    // Held in an optional so that opening and recording have separate handlers: a store that won't
    // open is passed over silently, a failed recording is reported.
    std::optional<session::SessionManager> store;
    try {
      store.emplace();
    } catch (const std::exception&) {
      // No store to record in: the pane still opens.
    }
    if (store) {
      try {
        store->set_profile(session_id, *profile);
      } catch (const base::Error& e) {
        fmt::print(stderr, "tolva: could not record the pane's profile ({})\n", e.outermost());
      } catch (const std::exception& e) {
        fmt::print(stderr, "tolva: could not record the pane's profile ({})\n", e.what());
      }
    }
  }
  if (!executable) return command;
  try {
    // Written before the command is examined, so a pane running another agent gets a file too.
    fs::path config = write_cockpit_config(*executable, session_id);
    if (auto attached = command_with_cockpit(command, config)) return *std::move(attached);
  } catch (const base::Error& e) {
    fmt::print(stderr, "tolva: cockpit tools not attached ({})\n", e.outermost());
  } catch (const std::exception& e) {
    fmt::print(stderr, "tolva: cockpit tools not attached ({})\n", e.what());
  }
  return command;
}

}  // namespace tolva_core::mcp
