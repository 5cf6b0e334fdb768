#pragma once
// Agent profiles: the agent CLI's configuration folders, ~/.claude and ~/.claude-<id>.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/src/record.hpp"

namespace tolva_core::agent {

// One configuration folder of the agent CLI. `id` is "default" for ~/.claude and the text
// after ".claude-" for the others; `config_dir` is the folder's full path as (lossy) UTF-8.
struct ClaudeProfile {
  std::string id;
  std::string config_dir;

  bool operator==(const ClaudeProfile&) const = default;
};

// The profiles in the user's home folder; empty when it is unknown.
std::vector<ClaudeProfile> claude_profiles();

// The profiles in `folder`: its .claude first as "default" when it is one, then every
// ".claude-<id>" folder that is one, sorted by id bytes. Nothing here fails; what cannot be
// read is simply not listed. Looked up afresh on every call.
std::vector<ClaudeProfile> claude_profiles_in(const std::filesystem::path& folder);

// True when `folder` holds a file settings.json, or else a folder projects (links followed).
bool looks_like_profile(const std::filesystem::path& folder);

// ".claude" is "default", ".claude-<id>" is <id> when <id> is not empty; case counts.
std::optional<std::string> id_for_dir_name(std::string_view name);

// The folder of the home folder's profile with exactly this id, or none.
std::optional<std::filesystem::path> resolve_profile(std::string_view id);

}  // namespace tolva_core::agent

template <>
struct base::json::Record<tolva_core::agent::ClaudeProfile> {
  static constexpr std::string_view name = "ClaudeProfile";
  static inline const auto fields = std::tuple{
      required("id", &tolva_core::agent::ClaudeProfile::id),
      required("config_dir", &tolva_core::agent::ClaudeProfile::config_dir),
  };
};
