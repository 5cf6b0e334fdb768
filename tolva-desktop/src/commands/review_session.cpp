/*
 * Tells a session's review where to run and under which profile: the folder comes from the
 * session's root and worktree, the profile from the session store.
 */
#include "tolva-desktop/src/commands/review_session.hpp"

#include <exception>

#include "tolva-core/src/session/manager.hpp"
#include "tolva-core/src/worktree/manager.hpp"
#include "tolva-desktop/src/commands/session_root.hpp"

namespace tolva_desktop::commands {

std::filesystem::path session_folder(std::string_view session_id) {
  std::filesystem::path root = session_root(session_id);
  tolva_core::worktree::WorktreeManager manager(root);
  if (manager.is_git_repo() && manager.exists(session_id)) {
    // Refused before the review runs git there.
    return manager.git_for(session_id).work_tree;
  }
  // Without a git repository or a worktree of its own, the session is reviewed in its root.
  return root;
}

std::optional<std::string> session_profile(std::string_view session_id) {
  try {
    return tolva_core::session::SessionManager().get_session(session_id).session.profile;
  } catch (const std::exception&) {
    // An unreadable session counts as one without a profile.
    return std::nullopt;
  }
}

}  // namespace tolva_desktop::commands
