/*
 * Finds the repository for a session id by opening the session store anew on each call, then
 * builds the worktree manager on that path.
 */
#include "tolva-desktop/src/commands/support/session_root.hpp"

#include <exception>

#include "tolva-core/src/config/project_root.hpp"
#include "tolva-core/src/session/manager.hpp"

namespace tolva_desktop::commands {

std::filesystem::path session_root(std::string_view session_id) {
  try {
    tolva_core::session::SessionManager store;
    auto data = store.get_session(session_id);
    if (data.session.project_root) return std::filesystem::path(*data.session.project_root);
  } catch (const std::exception&) {
    // An unknown, ambiguous or unreadable session works in the current project.
  }
  // A session that loads but has no stored root gets here too, without any exception.
  return tolva_core::config::get_project_root();
}

tolva_core::worktree::WorktreeManager worktree_manager(std::string_view session_id) {
  return tolva_core::worktree::WorktreeManager(session_root(session_id));
}

}  // namespace tolva_desktop::commands
