#pragma once
// session_root and worktree_manager: from a session id to its repository and worktree manager.

#include <filesystem>
#include <string_view>

#include "tolva-core/src/worktree/manager.hpp"

namespace tolva_desktop::commands {

// The repository a session works in: the project root stored on the session (the id may be an
// unambiguous prefix), else the current project root. Any failure to read the store falls back
// to the current project root; never throws.
std::filesystem::path session_root(std::string_view session_id);

// The worktree manager of session_root. Throws the manager's error ("Could not determine home
// directory") when it cannot be built.
tolva_core::worktree::WorktreeManager worktree_manager(std::string_view session_id);

}  // namespace tolva_desktop::commands
