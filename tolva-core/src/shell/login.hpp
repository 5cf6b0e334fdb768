#pragma once
// Finding programs the way the user's login shell does: login_shell, which_login, and the
// process-wide cached path of the agent CLI (claude_cli_path).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tolva_core::shell {

// How long a login shell may take to answer one look-up before it is killed with its children.
inline constexpr std::chrono::seconds kLookupTimeout{15};

// $SHELL when it is set, valid UTF-8 and not blank (returned as set), else "/bin/sh".
std::string login_shell();

// Whether `name` is a plain program name: non-empty, only ASCII letters, digits and ". _ + -".
// Only such a name is ever put into a shell command.
bool is_plain_program_name(std::string_view name);

// The program's path as the login shell finds it: `$SHELL -lc "command -v NAME"` with standard
// input /dev/null and a time limit. None for a name that is not plain (nothing is run), when the
// shell cannot start, exits non-zero or runs out of time, or when the last line it prints is not
// an absolute path to an executable file, so text printed by start-up files cannot pass for a
// path. Blocks the calling thread while the shell runs.
std::optional<std::string> which_login(std::string_view name);
// The same with its own time limit.
std::optional<std::string> which_login(std::string_view name, std::chrono::milliseconds limit);

// which_login("claude"), with a found path kept for the life of the process. A miss is not kept,
// so a later call looks again. Callers are serialised for the whole look-up: those that arrive
// meanwhile wait and then see its outcome.
std::optional<std::string> claude_cli_path();
// Drops a kept path, so the next claude_cli_path looks again: for tests, each of which puts its
// own `claude` in a home of its own.
void forget_claude_cli_path();

}  // namespace tolva_core::shell
