#pragma once
// tolva_core::converge::WriteSet: which files a fix pass wrote and how many lines, measured with
// git against a snapshot taken just before it.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolva_core::converge {

// The worktree just before a fix pass, recorded without changing the worktree, its index or
// any ref.
struct Snapshot {
  // A tree of the tracked files as they stood, staged and unstaged (what a stash commit of them
  // holds); none when they were as HEAD has them.
  std::optional<std::string> stash;
  // Every untracked, not ignored file by its path (git's quoting undone), with its content hash,
  // or "" when it could not be read.
  std::map<std::string, std::string> untracked;
  // Every file git ignores and lists one by one (a `.env`, not a folder it ignores whole such
  // as `node_modules/`), by path, with its content hash or "".
  std::map<std::string, std::string> ignored;

  bool operator==(const Snapshot&) const = default;
};

// The worktree's files as git sees them: a tree of the tracked files (staged or not) and the
// untracked, not ignored files with their content hashes. Two states that compare equal hold the
// same files, unless one could not read a file (an empty hash), which `exact` tells.
struct WorktreeState {
  std::string tree;
  std::map<std::string, std::string> untracked;

  bool exact() const {
    return !tree.empty() &&
           std::ranges::none_of(untracked, [](const auto& entry) { return entry.second.empty(); });
  }
  bool operator==(const WorktreeState&) const = default;
};

// Added and removed lines by path, as read from a diff.
using PerFileCounts = std::map<std::string, std::pair<uint64_t, uint64_t>>;

// What a fix pass wrote: every path with at least one counted line, sorted, and the sums.
struct WriteSet {
  std::vector<std::string> paths;
  uint64_t added = 0;
  uint64_t removed = 0;
  // The ignored files (as the snapshot lists them) written, made or removed since, in byte
  // order. No diff shows them, so they are neither among the paths nor in the counts.
  std::vector<std::string> ignored;

  // The tree is written from a scratch copy of the index, so the real one is neither refreshed
  // nor locked. Throws base::Error "could not run git stash create: ..." / "git stash create
  // failed: ..."; problems listing or reading untracked files only leave entries out or empty.
  static Snapshot snapshot(const std::filesystem::path& worktree);
  // The worktree's changes since the snapshot, leaving out files that were untracked then and
  // are unchanged now (they are not even diffed). The worktree's index is not changed: new and
  // changed untracked files are made visible to the diff in a scratch copy of it. Paths are the
  // files' own names (git's quoting undone). Throws base::Error "could not run git diff: ..." or
  // "git diff failed: ..."; a scratch index or marks that cannot be made only hide new files.
  // With `git_dir`, git works on the worktree through that git folder (the one the repository
  // registered for it), not through whatever its `.git` names now: a pass may have pointed it
  // at a git folder of its own, whose configuration and index are not to be used.
  static WriteSet since(const std::filesystem::path& worktree, const Snapshot& snapshot,
                        const std::optional<std::filesystem::path>& git_dir = std::nullopt);
  // The worktree's state now, without changing it, its index or any ref. Throws as snapshot does.
  static WorktreeState state(const std::filesystem::path& worktree);

  // Counts the "+" and "-" lines of a unified diff under the path of their file.
  static PerFileCounts parse_per_file(std::string_view diff);
  static WriteSet from_per_file(const PerFileCounts& counts);
  // The 24-hex content hash of the file, or none when it cannot be read.
  static std::optional<std::string> hash_file(const std::filesystem::path& worktree,
                                              std::string_view relative);
  // The untracked map of a snapshot from git ls-files' listing, one path a line (quoted names
  // unquoted).
  static std::map<std::string, std::string> untracked_with_hashes(
      const std::filesystem::path& worktree, std::string_view listing);

  bool operator==(const WriteSet&) const = default;
};

}  // namespace tolva_core::converge
