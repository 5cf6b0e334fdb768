#pragma once
// The merge gate's hooks: the hooks path git is given for the gate's commit and merge, whether the
// session's change reaches the folder they run from, and which hooks will run.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tolva-core/src/worktree/git.hpp"

namespace tolva_core::worktree {

// The hooks path that lets no hook run.
inline constexpr const char* kNoHooksPath = "/dev/null";

struct GateHooks {
  // The core.hooksPath every git step of the gate is given: the main checkout's own setting
  // (its repository, global or system configuration), else the common git folder's hooks folder;
  // "/dev/null" when no hook may run. A worktree's own configuration never chooses it.
  std::string path;
  // The files in the folders the hooks run from that the session's change adds, edits or
  // removes, and the ignored files it left there; when there are any, no hook runs at all, since
  // an unedited hook may call an edited file beside it. Sorted.
  std::vector<std::string> not_run;
  // The hooks git will run for the commit (when there is one to make) and the merge, as paths
  // inside the checkout that holds them, else absolute. Sorted.
  std::vector<std::string> will_run;
};

// The gate's hooks for the session worktree `at` merged into the main checkout `repo_root`: the
// change is the one from `merge_base` (the empty tree without one) to what the worktree's index
// holds, read from the index `env` names (a scratch copy for a look ahead). Throws when git
// cannot tell where hooks run or what the change holds: the gate never guesses that hooks are
// safe ("could not find the repository's hooks folder: …", "could not list the session's
// changes: …").
GateHooks gate_hooks(const WorktreeGit& at, const std::filesystem::path& repo_root,
                     const std::optional<std::string>& merge_base, bool commits,
                     const std::map<std::string, std::string>& env = {});

// `args` after "-c core.hooksPath=<path>".
std::vector<std::string> with_hooks_path(const std::string& path, std::vector<std::string> args);

}  // namespace tolva_core::worktree
