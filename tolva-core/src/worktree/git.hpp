#pragma once
// run_git: one git command in a folder, its outputs collected.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/scratch_index.hpp"

namespace tolva_core::worktree {

// What one git command left behind. A non-zero exit is data here, not an error.
struct GitOutput {
  std::string out;       // standard output, invalid UTF-8 replaced
  bool success = false;  // exited with status 0 (a signal counts as failure)
  std::string err;       // standard error, invalid UTF-8 replaced
};

// Runs `git` from PATH with exactly `args` in `folder`: no shell, our environment unchanged,
// standard input /dev/null, both outputs read whole, no time limit. Throws base::Error
// "Failed to run git [\"a\", \"b\"]" over the system's message when git cannot be started.
GitOutput run_git(const std::filesystem::path& folder, const std::vector<std::string>& args);
// The same with changes to git's environment, for the few steps that must not touch a real index.
GitOutput run_git(const std::filesystem::path& folder, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env);

// The entries of NUL-separated git output, empty ones left out, each as git wrote it.
std::vector<std::string> nul_entries(std::string_view output);

// The NUL-separated entries of a git listing (`args` ask for -z) run in `folder` as run_git does,
// empty ones left out and each kept as git wrote it: the entries name files, which need not be
// UTF-8. None when git cannot run or fails.
std::optional<std::vector<std::string>> git_list(const std::filesystem::path& folder,
                                                 const std::vector<std::string>& args);

// A session worktree and the git folder its repository registered for it. Git run through this
// names both (--git-dir, --work-tree), so it never follows the worktree's own `.git`, which
// whatever runs in the worktree can rewrite.
struct WorktreeGit {
  std::filesystem::path work_tree;
  std::filesystem::path git_dir;
};

// run_git in `at.work_tree` with `--git-dir=<at.git_dir> --work-tree=<at.work_tree>` before `args`.
GitOutput run_git(const WorktreeGit& at, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env = {});

// A throwaway copy of the session worktree's index. Throws "Failed to prepare the diff index" over
// the reason.
base::ScratchIndex scratch_index(const WorktreeGit& at);

// The argument list in its debug form: ["worktree", "list", "--porcelain"].
std::string debug_args(const std::vector<std::string>& args);

}  // namespace tolva_core::worktree
