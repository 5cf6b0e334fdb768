/*
 * Finds the agent CLI's configuration folders among the direct children of a home folder, keeping
 * nothing between calls. One marker test, looks_like_profile, decides for .claude and for the
 * prefixed folders alike, and the id is cut from the folder name. Resolving an id walks the same
 * listing, so both answer alike.
 */
#include "tolva-core/src/agent/profile.hpp"

#include <algorithm>
#include <system_error>

#include "base/src/files.hpp"
#include "base/src/unicode.hpp"

namespace tolva_core::agent {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = ".claude-";

ClaudeProfile profile_of(std::string id, const fs::path& folder) {
  return ClaudeProfile{.id = std::move(id), .config_dir = base::lossy_utf8(folder.native())};
}

}  // namespace

bool looks_like_profile(const fs::path& folder) {
  std::error_code ec;
  // The error_code forms make a missing or unreadable path count as false instead of throwing.
  if (fs::is_regular_file(folder / "settings.json", ec)) return true;
  return fs::is_directory(folder / "projects", ec);
}

std::optional<std::string> id_for_dir_name(std::string_view name) {
  if (name == ".claude") return "default";
  // The size must be strictly greater: ".claude-work" has 12 characters and the prefix 8, which
  // leaves "work".
  if (name.size() > kPrefix.size() && name.starts_with(kPrefix)) {
    return std::string(name.substr(kPrefix.size()));
  }
  return std::nullopt;
}

std::vector<ClaudeProfile> claude_profiles_in(const fs::path& folder) {
  std::vector<ClaudeProfile> out;
  fs::path main = folder / ".claude";
  if (looks_like_profile(main)) out.push_back(profile_of("default", main));

  std::vector<ClaudeProfile> others;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    const std::string name = path.filename().native();
    // A folder named just ".claude-" is listed with an empty id.
    if (!name.starts_with(kPrefix) || !base::is_valid_utf8(name)) continue;
    std::error_code kind;
    if (!fs::is_directory(path, kind) || !looks_like_profile(path)) continue;
    others.push_back(profile_of(name.substr(kPrefix.size()), path));
  }
  // Bytes decide, so "B" (0x42) comes before "a" (0x61); "default" is already in `out` and is not
  // sorted in.
  std::stable_sort(others.begin(), others.end(),
                   [](const ClaudeProfile& a, const ClaudeProfile& b) { return a.id < b.id; });
  out.insert(out.end(), others.begin(), others.end());
  return out;
}

std::vector<ClaudeProfile> claude_profiles() {
  auto home = base::home_dir();
  if (!home) return {};
  return claude_profiles_in(*home);
}

std::optional<fs::path> resolve_profile(std::string_view id) {
  auto home = base::home_dir();
  if (!home) return std::nullopt;
  // The first match wins. With .claude listed first, a folder ".claude-default" answers to
  // "default" only when .claude is no profile.
  for (const auto& profile : claude_profiles_in(*home)) {
    if (profile.id == id) return fs::path(profile.config_dir);
  }
  return std::nullopt;
}

}  // namespace tolva_core::agent
