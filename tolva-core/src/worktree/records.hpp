#pragma once
// The worktree records handed to the page: ExistingWorktree, WorktreeStatus, MergeReport,
// MergeHooks.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/src/record.hpp"

namespace tolva_core::worktree {

// One entry of `git worktree list`.
struct ExistingWorktree {
  std::string path;       // the folder as git lists it
  std::string branch;     // without "refs/heads/"; empty when git names none
  bool is_main = false;   // the folder is the repository folder that was listed
  bool detached = false;  // git reports a detached HEAD there
};

// A session's worktree at a glance.
struct WorktreeStatus {
  std::string session_id;
  std::string branch;
  std::string path;
  uint64_t changed_files = 0;  // how many entries changed_files lists
};

// What merging a session branch into its base did.
struct MergeReport {
  std::string branch;
  std::string base_branch;
  std::string base_before;  // the base's commit before the merge
  std::string summary;      // git's own report of the merge
  // The files in the repository's hooks folder that the session added or edited; when there are
  // any, the gate's commit and merge ran no git hook at all.
  std::vector<std::string> hooks_not_run;
};

// The hooks a merge of the session would run, or those it would not, as the gate now finds them.
struct MergeHooks {
  std::vector<std::string> will_run;  // each as a path in the checkout that holds it
  std::vector<std::string> not_run;   // the session's files in the hooks folder; none run then
};

}  // namespace tolva_core::worktree

template <>
struct base::json::Record<tolva_core::worktree::ExistingWorktree> {
  using T = tolva_core::worktree::ExistingWorktree;
  static constexpr std::string_view name = "ExistingWorktree";
  static inline const auto fields = std::tuple{
      required("path", &T::path),
      required("branch", &T::branch),
      required("is_main", &T::is_main),
      required("detached", &T::detached),
  };
};

template <>
struct base::json::Record<tolva_core::worktree::WorktreeStatus> {
  using T = tolva_core::worktree::WorktreeStatus;
  static constexpr std::string_view name = "WorktreeStatus";
  static inline const auto fields = std::tuple{
      required("session_id", &T::session_id),
      required("branch", &T::branch),
      required("path", &T::path),
      required("changed_files", &T::changed_files),
  };
};

template <>
struct base::json::Record<tolva_core::worktree::MergeReport> {
  using T = tolva_core::worktree::MergeReport;
  static constexpr std::string_view name = "MergeReport";
  static inline const auto fields = std::tuple{
      required("branch", &T::branch),
      required("base_branch", &T::base_branch),
      required("base_before", &T::base_before),
      required("summary", &T::summary),
      required("hooks_not_run", &T::hooks_not_run),
  };
};

template <>
struct base::json::Record<tolva_core::worktree::MergeHooks> {
  using T = tolva_core::worktree::MergeHooks;
  static constexpr std::string_view name = "MergeHooks";
  static inline const auto fields = std::tuple{
      required("will_run", &T::will_run),
      required("not_run", &T::not_run),
  };
};
