#pragma once
// tolva_core::converge::RepoConfig: a repository's own verify commands from its tolva.toml.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tolva-core/src/converge/verify.hpp"

namespace tolva_core::converge {

// The [verify] table: command lines, each split at white space into a program and its
// arguments, with no quoting and no shell.
struct VerifySection {
  std::vector<std::string> lint;
  std::vector<std::string> test;
  std::vector<std::string> build;
  bool operator==(const VerifySection&) const = default;
};

// tolva.toml at the top of a repository. Only [verify] and its three keys are accepted; any
// other key, or a value of the wrong type, rejects the whole file.
struct RepoConfig {
  VerifySection verify;

  // None when the file does not exist. Throws base::Error "tolva.toml could not be read: ..."
  // or "tolva.toml is not valid: ... at line L column C".
  static std::optional<RepoConfig> load(const std::filesystem::path& repo);
  // Reads the file's text, as load does after reading it.
  static RepoConfig parse(std::string_view text);

  // Lint commands, then test, then build, each with source "tolva.toml"; none when no line
  // gave a command, so the run falls back to discovery.
  std::optional<std::vector<Command>> verify_commands() const;

  bool operator==(const RepoConfig&) const = default;
};

// The configured commands of a repository: none without a file or without commands in it.
// Throws load's errors.
std::optional<std::vector<Command>> verify_commands_for(const std::filesystem::path& repo);

}  // namespace tolva_core::converge
