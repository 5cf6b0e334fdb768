#pragma once
// tolva_core::converge verify commands: what a check is, how a worktree's checks are found, and
// the runner that executes them under the repository's lock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolva_core::converge {

// What a verify command checks, in this order.
enum class CheckKind : uint8_t { Lint, Test, Build };

// "Lint", "Test", "Build".
std::string_view check_kind_name(CheckKind kind);

// One verify command: a program and its arguments, never run through a shell.
struct Command {
  std::vector<std::string> argv;
  std::string source;  // the bare name of the file it came from, e.g. "Cargo.toml"
  CheckKind kind = CheckKind::Lint;

  static Command make(CheckKind kind, const std::vector<std::string_view>& argv,
                      std::string_view source);
  // The words joined with single blanks, unquoted, so it cannot always be split back.
  std::string display() const;

  bool operator==(const Command&) const = default;
};

// The string-valued entries of package.json's "scripts" object; none when the file cannot be
// read, is not JSON, or has no "scripts" object.
std::optional<std::map<std::string, std::string>> npm_scripts(
    const std::filesystem::path& worktree);

// The commands a worktree's build files imply (Cargo, npm scripts, ruff and pytest), in a fixed
// order. Never fails: a build file that cannot be read or parsed contributes nothing.
std::vector<Command> discover_commands(const std::filesystem::path& worktree);

}  // namespace tolva_core::converge
