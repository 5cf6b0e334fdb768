#pragma once
// Which git folder a worktree runs git with, the common folder its repository shares, and the
// branches its checkouts have checked out.

#include <filesystem>
#include <optional>
#include <string>

#include "tolva-core/src/worktree/git.hpp"

namespace tolva_core::worktree {

// The git folder that the repository whose common git folder is `common_dir` registered for the
// worktree at `worktree`, canonical: `<common_dir>/worktrees/<name>` when `<worktree>/.git` is a
// file (never a symbolic link) naming that folder and the folder's own `gitdir` file names that
// `.git` back; or `common_dir` itself when `<worktree>/.git` is that folder (the main checkout).
// Reads two small files and runs nothing. Anything else means the worktree's `.git` was pointed
// at a git folder of someone else's making, whose configuration could name programs for git to
// run; throws base::Error "refusing to run git in <worktree>: its .git does not point at the git
// folder this repository registered for it".
std::filesystem::path registered_git_dir(const std::filesystem::path& common_dir,
                                         const std::filesystem::path& worktree);

// The git folder shared by every worktree of the repository `folder` belongs to, absolute and
// canonical; none when git cannot tell.
std::optional<std::filesystem::path> common_git_dir(const std::filesystem::path& folder);

// common_git_dir of a repository root, asked of git once per process and root: the answer holds
// while the folder it names is there. `fresh` asks git again (after an answer turned out old).
// Every session command resolves its worktree through it, so one of them runs no git for it.
std::optional<std::filesystem::path> repo_common_git_dir(const std::filesystem::path& repo_root,
                                                         bool fresh = false);

// The branch checked out in the main checkout that owns `worktree` (the folder above git's
// common directory); none on a detached HEAD or any failure.
std::optional<std::string> gate_base_branch(const std::filesystem::path& worktree);
// The same for a session worktree through its registered git folder.
std::optional<std::string> gate_base_branch(const WorktreeGit& at);
// The same for a worktree whose common git folder is known to be `common_dir`, without asking git
// for it again.
std::optional<std::string> gate_base_branch_of_common(const std::filesystem::path& common_dir);

// gate_base_branch_of_common and the worktree's own `git rev-parse --abbrev-ref HEAD` (which
// says "HEAD" on a detached HEAD), from one git run in `worktree`, whose common git folder is
// `common_dir`. None where that run could answer otherwise than the two would: a common folder
// that is not a main checkout's `.git`, a git that fails (an unborn or detached main checkout),
// or a branch name that git shortens by refs of each worktree's own.
struct BaseAndHead {
  std::string base;
  std::string head;
};
std::optional<BaseAndHead> base_and_head_branches(const std::filesystem::path& common_dir,
                                                  const std::filesystem::path& worktree);

// `git rev-parse --abbrev-ref HEAD` in `folder`: the branch, or none when git fails, prints
// nothing or reports a detached HEAD.
std::optional<std::string> head_branch(const std::filesystem::path& folder);
// The same for a session worktree through its registered git folder.
std::optional<std::string> head_branch(const WorktreeGit& at);

// The branch checked out in the session worktree, by its full ref: `rev-parse --abbrev-ref`
// shortens a branch that shares its name with a tag to "heads/<name>", and gives "@" for a branch
// named "@", which git then reads as HEAD. None on a detached HEAD or any failure.
std::optional<std::string> checked_out_branch(const WorktreeGit& at);

}  // namespace tolva_core::worktree
