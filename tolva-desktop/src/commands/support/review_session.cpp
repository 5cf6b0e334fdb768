/*
 * Finds the folder a session's changes are in and reads the session's agent profile. The folder
 * lookup starts at the session root and moves to the worktree only when the manager reports one
 * and git confirms a work tree. The worktree's git folder is then checked against the repository's
 * common one before the path is returned.
 */
#include "tolva-desktop/src/commands/support/review_session.hpp"

#include <exception>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/files.hpp"
#include "base/src/lines.hpp"
#include "base/src/unicode.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-core/src/worktree/git.hpp"
#include "tolva-core/src/worktree/manager.hpp"
#include "tolva-desktop/src/commands/support/session_root.hpp"

namespace tolva_desktop::commands {

SessionFolder session_folder_of(std::string_view session_id) {
  std::filesystem::path root = session_root(session_id);
  tolva_core::worktree::WorktreeManager manager(root);
  if (!manager.exists(session_id)) return {root, std::nullopt};
  // Whether the root is in a work tree and the repository's common git folder, in one git run.
  std::optional<tolva_core::worktree::GitOutput> out;
  // A git run that throws leaves out empty and ends like one that fails: the session root is
  // returned.
  try {
    out = tolva_core::worktree::run_git(
        manager.repo_root(),
        {"rev-parse", "--is-inside-work-tree", "--path-format=absolute", "--git-common-dir"});
  } catch (const base::Error&) {
  }
  std::vector<std::string_view> lines;
  if (out && out->success) lines = base::split_lines(out->out);
  // rev-parse answers in argument order, one per line: first true or false, then the common git
  // folder.
  if (lines.empty() || base::trim(lines[0]) != "true") return {root, std::nullopt};
  std::string common = lines.size() > 1 ? base::trim(lines[1]) : std::string();
  // An error, not a fallback to the root, because the worktree check below needs this folder.
  if (common.empty()) {
    throw base::Error("could not find the git folder of " +
                      base::lossy_utf8(manager.repo_root().native()));
  }
  std::filesystem::path common_dir = base::canonical_or_same(common);
  std::filesystem::path worktree = manager.path_for(session_id);
  // Refused before the review runs git there.
  tolva_core::worktree::registered_git_dir(common_dir, worktree);
  return {worktree, common_dir};
}

std::filesystem::path session_folder(std::string_view session_id) {
  return session_folder_of(session_id).path;
}

std::optional<std::string> session_profile(std::string_view session_id) {
  try {
    return tolva_core::session::SessionManager().get_session(session_id).session.profile;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tolva_desktop::commands
