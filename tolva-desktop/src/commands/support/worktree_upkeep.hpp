#pragma once
// Adopting an existing worktree for a session, and clearing away the worktrees of sessions that
// no longer exist.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/src/record.hpp"
#include "tolva-core/src/worktree/manager.hpp"

namespace tolva_desktop::commands {

// What one clean-up of orphaned worktrees did.
struct CleanupReport {
  uint64_t removed = 0;
  uint64_t kept_with_changes = 0;  // orphans left because they hold uncommitted or new files
  uint64_t failed = 0;             // entries that are no worktree, or could not be removed
};

// Records `path` (made canonical) as the session's working folder; gives the canonical path as
// text. Refuses a path holding a NUL ("a worktree path cannot contain a NUL character: ..."), a
// folder that does not exist ("No such worktree: <path>"), the repository itself, a folder
// without `.git` ("<path> is not a git worktree") and a checkout of another repository ("<path>
// is not a worktree of <repository>").
std::string adopt_worktree(const tolva_core::worktree::WorktreeManager& manager,
                           std::string_view session_id, const std::string& path);

// Removes every worktree under the worktrees root that no stored session (of all of them) owns
// and that holds nothing is_clean_worktree counts as work; their branches stay. Throws only when
// the session store cannot be read or there is no home folder.
CleanupReport clean_orphan_worktrees();

// Whether `git status` in `folder` ran, succeeded and listed nothing to lose: untracked and
// ignored files count as changes, an ignored folder git lists whole does not.
bool is_clean_worktree(const std::filesystem::path& folder);

// The ignored files discarding a session's worktree would delete, for the page's question.
struct IgnoredFiles {
  std::vector<std::string> files;  // the first kShown of them, in git's order
  uint64_t total = 0;              // how many there are
  static constexpr size_t kShown = 50;
};

// WorktreeManager::ignored_files of the session, cut to IgnoredFiles::kShown.
IgnoredFiles ignored_files(const tolva_core::worktree::WorktreeManager& manager,
                           std::string_view session_id);

}  // namespace tolva_desktop::commands

template <>
struct base::json::Record<tolva_desktop::commands::CleanupReport> {
  using T = tolva_desktop::commands::CleanupReport;
  static constexpr std::string_view name = "CleanupReport";
  static inline const auto fields = std::tuple{
      required("removed", &T::removed),
      required("kept_with_changes", &T::kept_with_changes),
      required("failed", &T::failed),
  };
};

template <>
struct base::json::Record<tolva_desktop::commands::IgnoredFiles> {
  using T = tolva_desktop::commands::IgnoredFiles;
  static constexpr std::string_view name = "IgnoredFiles";
  static inline const auto fields = std::tuple{
      required("files", &T::files),
      required("total", &T::total),
  };
};
