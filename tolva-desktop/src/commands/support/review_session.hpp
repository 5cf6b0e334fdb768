#pragma once
// What the review, fix and converge commands need of a session: the folder its changes are in and
// its agent profile.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolva_desktop::commands {

// The session's worktree when its root is a git work tree and the worktree exists; otherwise the
// session root itself. Throws the manager's error when no worktree manager can be built, and
// git_for's refusal of a worktree whose `.git` was pointed elsewhere.
std::filesystem::path session_folder(std::string_view session_id);

// The same folder, and for a worktree the repository's common git folder it was checked against.
struct SessionFolder {
  std::filesystem::path path;
  std::optional<std::filesystem::path> common_git_dir;
};
SessionFolder session_folder_of(std::string_view session_id);

// The agent profile stored on the session; none when the store or the session cannot be read, or
// the session has none. Never throws.
std::optional<std::string> session_profile(std::string_view session_id);

}  // namespace tolva_desktop::commands
