#pragma once
// WorktreeManager: one repository's session worktrees, branches and adoption markers, and the git
// queries about them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolva-core/src/worktree/git.hpp"
#include "tolva-core/src/worktree/git_dirs.hpp"
#include "tolva-core/src/worktree/records.hpp"

namespace tolva_core::worktree {

// Binds one repository to its folder under ~/.tolva/worktrees and maps session ids to their
// branch, owned worktree, adoption marker and adopted folder. Holds only two paths: every call
// looks at the disk and runs git afresh, so managers are cheap to build and safe to use from
// several threads at once. Building one creates nothing on disk.
//
// A session id that is not one (empty, ".", "..", or holding "/", "\\" or NUL) would share a
// sanitized folder and branch with another session, so it names nothing: the probes answer
// false or none, and everything that would name a folder or branch throws
// "Session not found: <id>".
class WorktreeManager {
 public:
  // Throws base::Error "Could not determine home directory".
  explicit WorktreeManager(const std::filesystem::path& repo_root);

  // The repository root, canonical when it could be made so.
  const std::filesystem::path& repo_root() const { return repo_root_; }
  // This repository's worktrees folder; it need not exist yet.
  const std::filesystem::path& worktrees_dir() const { return worktrees_dir_; }

  // "tolva/session-" and the sanitized id.
  std::string branch_for(std::string_view session_id) const;
  // <worktrees_dir>/<sanitized id>: the worktree this application creates for the session.
  std::filesystem::path owned_path(std::string_view session_id) const;
  // <worktrees_dir>/<sanitized id>.adopted: names an existing worktree the session adopted.
  std::filesystem::path adoption_marker(std::string_view session_id) const;
  // The adopted folder when the marker names one that holds `.git`.
  std::optional<std::filesystem::path> adopted_path(std::string_view session_id) const;
  bool is_adopted(std::string_view session_id) const;
  // The adopted folder, else the owned path.
  std::filesystem::path path_for(std::string_view session_id) const;
  // Whether <path_for>/.git exists.
  bool exists(std::string_view session_id) const;

  // The session's worktree with the git folder this repository registered for it
  // (registered_git_dir against the repository's common git folder). Every git run on a session
  // worktree goes through it. Throws "Session not found: <id>", "no worktree for this session
  // yet", "could not find the git folder of <repo root>" or registered_git_dir's refusal.
  WorktreeGit git_for(std::string_view session_id) const;

  // Whether the repository root is inside a git work tree; false on any failure.
  bool is_git_repo() const;

  // The session's working folder, created when missing: the adopted folder, else the owned one,
  // else a new `git worktree add` on the session branch (checked out again when it exists,
  // otherwise created from main, else master, else HEAD). Throws base::Error with
  // "Failed to create worktrees directory", "git worktree add failed: <stderr>" or run_git's error.
  std::filesystem::path ensure(std::string_view session_id) const;

  // The session worktree's changed entries as `git status --porcelain` lists them; empty when
  // the session has no worktree. A git that fails is an error, never "no changes":
  // "git status failed: <stderr>" or run_git's error.
  std::vector<std::string> changed_files(std::string_view session_id) const;

  // The ignored files (ignored_files of porcelain.hpp) in the session's owned worktree, which
  // discarding it would delete; empty without one, and for an adopted worktree, which discard
  // leaves alone. "git status failed: <stderr>", run_git's error or git_for's refusals.
  std::vector<std::string> ignored_files(std::string_view session_id) const;

  // The branch checked out in `folder`; none on a detached HEAD or any failure.
  std::optional<std::string> branch_at(const std::filesystem::path& folder) const;
  // The same for a session worktree through its registered git folder.
  std::optional<std::string> branch_at(const WorktreeGit& at) const;
  // The branch checked out in the session's worktree, else branch_for.
  std::string branch(std::string_view session_id) const;

  // The merge base of the worktree's HEAD and its gate base branch; none on any failure.
  std::optional<std::string> merge_base_for(const std::filesystem::path& worktree) const;
  // The same with the gate base branch already known (every worktree of one repository shares
  // it); none when there is none or on any failure.
  static std::optional<std::string> merge_base_with(const std::filesystem::path& worktree,
                                                    const std::optional<std::string>& base_branch);
  // The same for a session worktree through its registered git folder.
  std::optional<std::string> merge_base_for(const WorktreeGit& at) const;
  static std::optional<std::string> merge_base_with(const WorktreeGit& at,
                                                    const std::optional<std::string>& base_branch);

  // Every worktree of the repository at `repo`. Throws "git worktree list failed: <stderr>" or
  // run_git's error.
  std::vector<ExistingWorktree> list_all(const std::filesystem::path& repo) const;

  // The session worktree at a glance, the id as given; none when it has no worktree. Throws
  // changed_files' errors. Reads the worktree's index without ever rewriting it.
  std::optional<WorktreeStatus> status(std::string_view session_id) const;

  // The worktree's changes against the point where it left its base branch (its own HEAD when
  // there is none), files never added included as new files; empty without a worktree. The
  // untracked files are recorded in a throwaway copy of the index, so the worktree's real index
  // stays exactly as it was. Throws "git diff failed: <stderr>", "Failed to prepare the diff
  // index" or run_git's error.
  std::string diff(std::string_view session_id) const;

  // Renames the branch checked out in the session's owned worktree to `name` trimmed; gives the
  // name now checked out. When that was the session's own branch, the new name is remembered in
  // the session store (never in the worktree) so that discard deletes it too. A name git would read
  // as anything but that branch ("@", "HEAD", a tag, a commit) is refused. Throws "a branch name
  // cannot be empty", "a branch name cannot contain a NUL character: <name>", "this session adopted
  // an existing worktree; its branch is yours to name", "no worktree for this session yet",
  // "`<name>` is not a valid branch name" (with ": git would read it as another revision"),
  // "could not rename: <stderr>" or run_git's error.
  std::string rename_branch(std::string_view session_id, std::string_view name) const;

  // Forgets an adopted worktree (its folder and branch stay), or removes the owned worktree with
  // everything in it and deletes the session's own branch ("tolva/session-<id>", and the name
  // rename_branch gave it, as the session store remembers it, while the worktree has that name
  // checked out); no other branch is ever deleted, and git keeps any branch another worktree
  // has checked out. Only the worktree git registered for the session is removed: a symbolic
  // link, or a folder whose `.git` is not that registration, is refused before anything changes
  // ("<folder> is not the worktree git registered for this session; left alone"). Past that
  // check every git and file step is best effort.
  void discard(std::string_view session_id) const;

 private:
  std::filesystem::path repo_root_;
  std::filesystem::path worktrees_dir_;
};

}  // namespace tolva_core::worktree
