#pragma once
// ScratchIndex: a throwaway copy of a checkout's git index, so that git steps which write an index
// (marking new files for a diff, the stash commit's refresh) never write or lock the one the user
// and the agent work with.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace base {

// The environment of a git run against the index file `index`: GIT_INDEX_FILE, and index.sparse
// off, added after any GIT_CONFIG_* entries of our own environment. A copy need not be sparse,
// and git (2.39) crashes on a sparse index that holds intent-to-add entries.
std::map<std::string, std::string> index_file_env(const std::filesystem::path& index);

// The arguments after "git" that record every untracked, not ignored path of the checkout as
// intent-to-add in the index git is pointed at; in a sparse checkout the paths outside its cone
// too, since those are the session's work as much as any other.
std::vector<std::string> intent_to_add_all_args();

class ScratchIndex {
 public:
  // Copies the index of the checkout at `worktree` beside it (so a split index still finds its
  // shared part) under a name no other copy uses, ending in ".tolva-scratch"; a checkout without
  // an index yet starts the copy empty, as git would. The index is found from the checkout's
  // ".git" (a folder, or a file naming the worktree's git folder) without starting git; anything
  // unusual (no ".git" there, git's location variables set) calls `git_path_of_index`, which runs
  // `git rev-parse --git-path index` in the worktree the caller's way and returns its output or
  // throws the caller's error. A copy that fails throws base::Error "could not copy the index:
  // <system error>".
  ScratchIndex(const std::filesystem::path& worktree,
               const std::function<std::string()>& git_path_of_index);
  // A copy of the index file `index` beside it, made as the constructor makes its copy; an index
  // that does not exist yet starts the copy empty. Throws the constructor's error.
  static ScratchIndex of_index(const std::filesystem::path& index);
  // An index that starts empty, in the temporary folder, for steps that need no entry but those
  // they add themselves. The file exists once git first writes it.
  static ScratchIndex empty();
  // Removes the copy and the lock file a git that died while rewriting it leaves behind.
  ~ScratchIndex();
  ScratchIndex(ScratchIndex&& other) noexcept;
  ScratchIndex& operator=(ScratchIndex&& other) noexcept;
  ScratchIndex(const ScratchIndex&) = delete;
  ScratchIndex& operator=(const ScratchIndex&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The environment that points git at the copy (index_file_env).
  std::map<std::string, std::string> env() const { return index_file_env(path_); }

 private:
  ScratchIndex() = default;
  void remove();
  std::filesystem::path path_;
};

}  // namespace base
