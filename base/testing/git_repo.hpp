#pragma once
// Test helpers: real git repositories (make_git_repo, git), the benchmarks' change of many files
// (ManyFiles) and whole files (write_file, read_file).

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::testing {

// Makes `path` (and its parents) a git repository on `branch` with a local author and one commit
// adding README.md. Returns `path`. Throws std::runtime_error when git fails.
std::filesystem::path make_git_repo(const std::filesystem::path& path,
                                    std::string_view branch = "main");

// Runs `git args...` in `repo` without a shell, standard input closed. Returns its standard
// output; throws std::runtime_error naming the command and carrying its standard error when git
// cannot start or exits with a failure.
std::string git(const std::filesystem::path& repo, const std::vector<std::string>& args);
// The same with these variables set (a value) or removed (none) in git's environment.
std::string git(const std::filesystem::path& repo, const std::vector<std::string>& args,
                const std::map<std::string, std::optional<std::string>>& env);

// The git commands a worktree's diff against `base` stands on, run by hand as the benchmarks'
// floor: the merge base, every new file marked intent-to-add in a copy of the index (which keeps
// the index's time, so git trusts the same stat data), and the diff, with `diff_args` (such as
// "--numstat") before the base. Returns the diff.
std::string worktree_diff_by_hand(const std::filesystem::path& worktree,
                                  const std::string& base = "main",
                                  const std::vector<std::string>& diff_args = {});

// The benchmarks' change of many files: `count` short source files over a hundred folders, each a
// function whose body the change edits.
class ManyFiles {
 public:
  explicit ManyFiles(size_t count) : count_(count) {}

  size_t count() const { return count_; }
  // File `i`'s path in the tree.
  static std::string name(size_t i);

  // Commits the files on `repo`'s current branch, then a branch `branch` from there whose one
  // commit changes every file, and checks the first branch out again.
  void commit_with_branch(const std::filesystem::path& repo, const std::string& branch) const;
  // The change as a worktree holds it, uncommitted: the even files edited, the odd ones' edits in
  // new files beside them. Written again, byte for byte, it makes git read every file once more.
  void write_worktree_change(const std::filesystem::path& worktree) const;

 private:
  void write_all(const std::filesystem::path& tree, bool changed) const;

  size_t count_;
};

// Writes `text` as the whole file, making its parent folders. Throws std::runtime_error.
void write_file(const std::filesystem::path& path, std::string_view text);

// The file's whole contents. Throws std::runtime_error when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace base::testing
