#include "tolva-desktop/src/commands/support/session_prune.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "base/src/unicode.hpp"
#include "tolva-core/src/config/project_root.hpp"
#include "tolva-core/src/session/id.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-core/src/worktree/git.hpp"
#include "tolva-core/src/worktree/manager.hpp"
#include "tolva-core/src/worktree/porcelain.hpp"
#include "tolva-desktop/src/commands/support/converge_in_flight.hpp"

namespace tolva_desktop::commands {
namespace {

namespace fs = std::filesystem;
using tolva_core::worktree::GitOutput;
using tolva_core::worktree::run_git;
using tolva_core::worktree::WorktreeManager;

// Whether `rev` holds commits that `base` lacks, asked of git at `where` (a folder, or a session
// worktree with its registered git folder); true whenever git cannot tell.
template <class Where>
bool ahead_of(const Where& where, const std::string& rev, const std::optional<std::string>& base) {
  if (!base) return true;
  try {
    GitOutput out = run_git(where, {"rev-list", "--count", *base + ".." + rev, "--"});
    return !out.success || base::trim(out.out) != "0";
  } catch (const std::exception&) {
    return true;
  }
}

bool branch_exists(const fs::path& repo, const std::string& branch) {
  try {
    return run_git(repo, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}).success;
  } catch (const std::exception&) {
    return false;
  }
}

// Whether removing the session's worktree and branch would lose anything.
bool has_work(const WorktreeManager& manager, const std::string& id) {
  std::error_code ec;
  // A link where the worktree would be leads to a folder that is someone else's.
  if (fs::is_symlink(fs::symlink_status(manager.owned_path(id), ec))) return true;
  if (manager.exists(id)) {
    // Asked through the git folder the repository registered for the worktree; one whose `.git`
    // points elsewhere cannot be judged, so it is kept.
    tolva_core::worktree::WorktreeGit at;
    try {
      at = manager.git_for(id);
      // Uncommitted, new or ignored files; an ignored folder git lists whole is not work.
      GitOutput status =
          run_git(at, tolva_core::worktree::work_status_args(), {{"GIT_OPTIONAL_LOCKS", "0"}});
      if (!status.success || tolva_core::worktree::holds_work(status.out)) return true;
    } catch (const std::exception&) {
      return true;
    }
    if (ahead_of(at, "HEAD", tolva_core::worktree::gate_base_branch(at))) return true;
  } else {
    // Something git did not make sits where the worktree would be: not ours to judge.
    if (fs::exists(fs::symlink_status(manager.owned_path(id), ec))) return true;
  }
  if (manager.is_adopted(id)) return false;  // the adopted worktree and its branch stay
  const fs::path& repo = manager.repo_root();
  const std::string branch = manager.branch_for(id);
  return branch_exists(repo, branch) &&
         ahead_of(repo, "refs/heads/" + branch, tolva_core::worktree::gate_base_branch(repo));
}

bool terminal_running(app::AppState& state, const std::string& id) {
  return state.terminals->pty_alive(id) || state.terminals->tmux().has_session(id);
}

}  // namespace

uint64_t prune_empty_sessions(app::AppState& state) {
  tolva_core::session::SessionManager store;
  const std::set<std::string> in_flight = sessions_in_flight(state);
  std::set<std::string> removable;
  for (const auto& session : store.list_sessions(store.session_count(), 0)) {
    const std::string& id = session.id;
    if (session.message_count != 0 || in_flight.contains(id)) continue;
    if (!tolva_core::session::is_session_id(id) || terminal_running(state, id)) continue;
    try {
      WorktreeManager manager(session.project_root ? fs::path(*session.project_root)
                                                   : tolva_core::config::get_project_root());
      if (has_work(manager, id)) continue;
      manager.discard(id);
    } catch (const std::exception&) {
      continue;  // a worktree that cannot be told or removed keeps its session
    }
    removable.insert(id);
  }
  return store.cleanup_empty_sessions(
      [&](const tolva_core::session::Session& s) { return removable.contains(s.id); });
}

}  // namespace tolva_desktop::commands
