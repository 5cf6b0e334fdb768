#pragma once
// The merge gate: a session worktree's change committed and merged into the main checkout, and the
// hooks that merge would run.

#include <string_view>

#include "tolva-core/src/worktree/manager.hpp"
#include "tolva-core/src/worktree/records.hpp"

namespace tolva_core::worktree {

// Commits what the session worktree holds ("tolva: session <id> changes") and
// merges the commit its branch names with --no-ff (git's own "Merge branch" message) into what
// the repository root has checked out, then checks that the base branch holds that commit.
// Refuses, before anything changes, while that checkout is on a detached HEAD or in the middle
// of a merge, rebase or cherry-pick. Hooks run from the main checkout's own hooks path, given to
// git explicitly (gate_hooks); when the session's change (from the merge base, untracked and
// ignored files included) reaches the folder they run from, through links and ".." as git
// would go, the commit and the merge run no hook, and the report names those files. A merge
// that fails is aborted only when this call started it, so the checkout is back where it was;
// a conflict then names its files. Throws "No worktree for this session", the refusals, "git
// add failed: <stderr>", gate_hooks' errors, "git commit failed: <stderr>", "the merge
// conflicts in <files>; …", "merge failed (resolve manually?): <stderr>", "the merge reported
// success, but <base> does not hold <branch> (<commit>)" or run_git's error.
MergeReport merge_into_base(const WorktreeManager& manager, std::string_view session_id);

// The hooks merge_into_base would run now, or the session's files that would keep them all
// from running, found without changing the worktree or its index. Throws "No worktree for this
// session", "git add failed: <stderr>", gate_hooks' errors or run_git's error.
MergeHooks merge_hooks(const WorktreeManager& manager, std::string_view session_id);

}  // namespace tolva_core::worktree
