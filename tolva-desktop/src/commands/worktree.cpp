// Commands over session worktrees: the folder a session works in, listing, adopting, renaming and
// discarding worktrees, their status and diff, and the merge gate into the base branch.
#include <fmt/format.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/unicode.hpp"
#include "tolva-core/src/config/project_root.hpp"
#include "tolva-core/src/worktree/manager.hpp"
#include "tolva-desktop/src/app/app_state.hpp"
#include "tolva-desktop/src/commands/session_root.hpp"
#include "tolva-desktop/src/commands/worktree_upkeep.hpp"
#include "tolva-desktop/src/ipc/command.hpp"

namespace tolva_desktop::commands {
namespace {

using tolva_core::worktree::ExistingWorktree;
using tolva_core::worktree::MergeReport;
using tolva_core::worktree::WorktreeManager;
using tolva_core::worktree::WorktreeStatus;

std::string path_text(const std::filesystem::path& path) { return base::lossy_utf8(path.native()); }

}  // namespace

void add_worktree_commands(ipc::CommandTable& table) {
  // The session's worktree when one can be had; otherwise the repository (or plain project) folder,
  // so a terminal always has somewhere to open.
  table.add(ipc::async(
      "ensure_session_workdir", {"sessionId"}, [](ipc::Context&, std::string session_id) {
        std::filesystem::path root = session_root(session_id);
        std::optional<WorktreeManager> manager;
        try {
          manager.emplace(root);
        } catch (const std::exception&) {
          return path_text(root);
        }
        if (!manager->is_git_repo()) return path_text(root);
        try {
          return path_text(manager->ensure(session_id));
        } catch (const std::exception& e) {
          const auto* error = dynamic_cast<const base::Error*>(&e);
          fmt::print(stderr, "⚠️  worktree for {} unavailable ({}); using the repo\n",
                     session_id, error ? error->outermost() : std::string(e.what()));
          return path_text(root);
        }
      }));

  table.add(ipc::async("list_worktrees", [](ipc::Context&) -> std::vector<ExistingWorktree> {
    std::filesystem::path root = tolva_core::config::get_project_root();
    return WorktreeManager(root).list_all(root);
  }));

  table.add(ipc::async("adopt_worktree", {"sessionId", "path"},
                       [](ipc::Context&, std::string session_id, std::string path) {
                         return adopt_worktree(worktree_manager(session_id), session_id, path);
                       }));

  table.add(ipc::async("rename_session_branch", {"sessionId", "name"},
                       [](ipc::Context&, std::string session_id, std::string name) {
                         return worktree_manager(session_id).rename_branch(session_id, name);
                       }));

  table.add(
      ipc::async("discard_worktree", {"sessionId"}, [](ipc::Context&, std::string session_id) {
        worktree_manager(session_id).discard(session_id);
      }));

  table.add(
      ipc::async("clean_orphan_worktrees", [](ipc::Context&) { return clean_orphan_worktrees(); }));

  table.add(ipc::async("is_git_repo", [](ipc::Context&) {
    return WorktreeManager(tolva_core::config::get_project_root()).is_git_repo();
  }));

  table.add(ipc::async("get_worktree_status", {"sessionId"},
                       [](ipc::Context&, std::string session_id) -> std::optional<WorktreeStatus> {
                         return worktree_manager(session_id).status(session_id);
                       }));

  table.add(ipc::async("worktree_diff", {"sessionId"}, [](ipc::Context&, std::string session_id) {
    return worktree_manager(session_id).diff(session_id);
  }));

  table.add(ipc::async("merge_worktree", {"sessionId"},
                       [](ipc::Context&, std::string session_id) -> MergeReport {
                         return worktree_manager(session_id).merge_into_base(session_id);
                       }));

  // The branch a merge would land on, for the page's confirmation; null without a worktree or on
  // a detached main checkout.
  table.add(ipc::async("session_merge_target", {"sessionId"},
                       [](ipc::Context&, std::string session_id) -> std::optional<std::string> {
                         WorktreeManager manager = worktree_manager(session_id);
                         if (!manager.exists(session_id)) return std::nullopt;
                         return tolva_core::worktree::gate_base_branch(
                             manager.path_for(session_id));
                       }));
}

}  // namespace tolva_desktop::commands
