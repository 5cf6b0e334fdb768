// Commands over session worktrees: the folder a session works in, listing, adopting, renaming and
// discarding worktrees, their status and diff, and the merge gate into the base branch.
#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/record.hpp"
#include "base/src/unicode.hpp"
#include "tolva-core/src/config/project_root.hpp"
#include "tolva-core/src/converge/store.hpp"
#include "tolva-core/src/session/id.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-core/src/worktree/diff_index.hpp"
#include "tolva-core/src/worktree/git.hpp"
#include "tolva-core/src/worktree/manager.hpp"
#include "tolva-core/src/worktree/merge_gate.hpp"
#include "tolva-desktop/src/app/app_state.hpp"
#include "tolva-desktop/src/commands/support/converge_in_flight.hpp"
#include "tolva-desktop/src/commands/support/session_root.hpp"
#include "tolva-desktop/src/commands/support/worktree_upkeep.hpp"
#include "tolva-desktop/src/ipc/command.hpp"
#include "tolva-desktop/src/pty/registry.hpp"

namespace tolva_desktop::commands {
namespace {

using tolva_core::worktree::DiffIndex;
using tolva_core::worktree::ExistingWorktree;
using tolva_core::worktree::merge_hooks;
using tolva_core::worktree::merge_into_base;
using tolva_core::worktree::MergeReport;
using tolva_core::worktree::SplitDiff;
using tolva_core::worktree::WorktreeManager;
using tolva_core::worktree::WorktreeStatus;

std::string path_text(const std::filesystem::path& path) { return base::lossy_utf8(path.native()); }

// Whether `folder` is, or is inside, a git work tree. git's own answer decides; when git refuses
// to say (a repository it does not trust, a broken one) but a `.git` is there or above, it is
// one all the same, and the refusal is the error. Throws when git cannot be started.
bool in_git_repository(const std::filesystem::path& folder) {
  tolva_core::worktree::GitOutput out =
      tolva_core::worktree::run_git(folder, {"rev-parse", "--is-inside-work-tree"});
  if (out.success && base::trim(out.out) == "true") return true;
  std::error_code ec;
  std::filesystem::path at = std::filesystem::absolute(folder, ec);
  for (; !ec; at = at.parent_path()) {
    std::error_code probe;
    if (std::filesystem::exists(std::filesystem::symlink_status(at / ".git", probe))) {
      throw base::Error(base::trim(out.err))
          .context(fmt::format("git cannot work in {}", path_text(folder)));
    }
    if (at == at.parent_path()) break;
  }
  return false;
}

// The session's diff taken afresh, split into files, and kept for the parts asked for next.
app::DiffCache::Diff split_session_diff(app::AppState& state, const std::string& session_id) {
  auto diff = std::make_shared<const SplitDiff>(worktree_manager(session_id).diff(session_id));
  state.diffs->put(session_id, diff);
  return diff;
}

// Whether the store holds a session of exactly this id. A prefix of one, or any other text, would
// otherwise get a branch and a folder of its own that no session owns. Throws when the store
// cannot be read.
bool is_stored_session(const std::string& session_id) {
  for (const auto& session : tolva_core::session::SessionManager().load_index().sessions) {
    if (session.id == session_id) return true;
  }
  return false;
}

std::filesystem::path session_workdir(const std::string& session_id) {
  if (!tolva_core::session::is_session_id(session_id) || !is_stored_session(session_id)) {
    throw base::Error("Session not found: " + session_id);
  }
  std::filesystem::path root = session_root(session_id);
  try {
    if (!in_git_repository(root)) return root;
    return WorktreeManager(root).ensure(session_id);
  } catch (base::Error& e) {
    throw std::move(e).context(
        "No worktree for this session (its terminal does not open in the repository instead)");
  }
}

// The session's terminal ends first, as when the session is deleted: its agent would go on in a
// folder that is gone. The page hears of it as of any terminal that ended.
void discard_worktree(ipc::Context& ctx, const std::string& session_id) {
  refuse_while_running(ctx.state, session_id, "discarding the worktree");
  WorktreeManager manager = worktree_manager(session_id);
  if (tolva_core::session::is_session_id(session_id) &&
      (ctx.state.terminals->pty_alive(session_id) ||
       ctx.state.terminals->tmux().has_session(session_id))) {
    ctx.state.terminals->pty_end(session_id);
    ctx.events.send(ipc::events::kPtyExit, {session_id, {}});
  }
  manager.discard(session_id);
  // The rounds and questions were about the worktree that is gone.
  if (tolva_core::session::is_session_id(session_id)) {
    try {
      tolva_core::converge::end_converge(tolva_core::session::SessionManager(), session_id);
    } catch (const base::Error&) {
      // A session that is not stored has no converge state to end.
    }
  }
}

// A part is cut from the diff the index was taken from; when the worktree moved on since (the
// diff has another key now), there is none, and the page asks for the index again.
std::optional<std::string> worktree_diff_files(ipc::Context& ctx, const std::string& session_id,
                                               const std::string& diff_key, uint64_t from,
                                               uint64_t to) {
  app::DiffCache::Diff diff = ctx.state.diffs->get(session_id);
  if (!diff || diff->key() != diff_key) diff = split_session_diff(ctx.state, session_id);
  if (diff->key() != diff_key) return std::nullopt;
  return std::string(diff->files_text(from, to));
}

// The branch a merge would land on, for the page's confirmation; null without a worktree or on
// a detached main checkout.
std::optional<std::string> session_merge_target(const std::string& session_id) {
  WorktreeManager manager = worktree_manager(session_id);
  if (!manager.exists(session_id)) return std::nullopt;
  return tolva_core::worktree::gate_base_branch(manager.git_for(session_id));
}

}  // namespace

void add_worktree_commands(ipc::CommandTable& table) {
  // The folder the session's terminal opens in: its worktree. Inside a git repository a worktree
  // that cannot be made is an error: answering the repository instead would put the agent in the
  // user's live checkout. Only a folder that is no git repository is worked in as it is.
  table.add(ipc::async("ensure_session_workdir", {"sessionId"},
                       [](ipc::Context&, std::string session_id) {
                         return path_text(session_workdir(session_id));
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
                       [](ipc::Context& ctx, std::string session_id, std::string name) {
                         refuse_while_running(ctx.state, session_id, "renaming the branch");
                         return worktree_manager(session_id).rename_branch(session_id, name);
                       }));

  table.add(ipc::async(
      "discard_worktree", {"sessionId"},
      [](ipc::Context& ctx, std::string session_id) { discard_worktree(ctx, session_id); }));

  // The ignored files a discard (or a delete, which discards) would take with the worktree, for
  // the question that asks first.
  table.add(ipc::async("worktree_ignored_files", {"sessionId"},
                       [](ipc::Context&, std::string session_id) {
                         return ignored_files(worktree_manager(session_id), session_id);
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

  // The same diff a few files at a time, so that a change of thousands of files costs the page
  // what it shows: first every file's path and counts with the diff's key, then the text of the
  // files it draws.
  table.add(ipc::async("worktree_diff_index", {"sessionId"},
                       [](ipc::Context& ctx, std::string session_id) -> DiffIndex {
                         return split_session_diff(ctx.state, session_id)->index();
                       }));

  table.add(ipc::async(
      "worktree_diff_files", {"sessionId", "diffKey", "from", "to"},
      [](ipc::Context& ctx, std::string session_id, std::string diff_key, uint64_t from,
         uint64_t to) { return worktree_diff_files(ctx, session_id, diff_key, from, to); }));

  table.add(ipc::async("merge_worktree", {"sessionId"},
                       [](ipc::Context& ctx, std::string session_id) -> MergeReport {
                         refuse_while_running(ctx.state, session_id, "merging");
                         return merge_into_base(worktree_manager(session_id), session_id);
                       }));

  // The hooks a merge would run (or the session's files that keep them from running), for the
  // page's confirmation.
  table.add(ipc::async("merge_hooks", {"sessionId"}, [](ipc::Context&, std::string session_id) {
    return merge_hooks(worktree_manager(session_id), session_id);
  }));

  table.add(ipc::async(
      "session_merge_target", {"sessionId"},
      [](ipc::Context&, std::string session_id) { return session_merge_target(session_id); }));
}

}  // namespace tolva_desktop::commands
