// Commands that watch a session's folder for changes while the page shows the session.
#include <filesystem>
#include <string>

#include "tolva-core/src/worktree/manager.hpp"
#include "tolva-desktop/src/app/app_state.hpp"
#include "tolva-desktop/src/commands/support/session_root.hpp"
#include "tolva-desktop/src/ipc/command.hpp"
#include "tolva-desktop/src/watch/watchers.hpp"

namespace tolva_desktop::commands {

void add_watch_commands(ipc::CommandTable& table) {
  // The session's worktree when the project is a git repository and the worktree exists, else the
  // project folder itself.
  table.add(
      ipc::async("watch_worktree", {"sessionId"}, [](ipc::Context& ctx, std::string session_id) {
        std::filesystem::path root = session_root(session_id);
        tolva_core::worktree::WorktreeManager manager(root);
        std::filesystem::path folder = root;
        // git is asked once per repository and process, not on every watch: the fleet watches
        // every session's worktree when a view is entered.
        if (manager.exists(session_id) &&
            tolva_core::worktree::repo_common_git_dir(manager.repo_root())) {
          folder = manager.path_for(session_id);
        }
        ctx.state.watchers->watch(ctx.events, session_id, folder);
      }));

  table.add(ipc::async(
      "unwatch_worktree", {"sessionId"},
      [](ipc::Context& ctx, std::string session_id) { ctx.state.watchers->unwatch(session_id); }));
}

}  // namespace tolva_desktop::commands
