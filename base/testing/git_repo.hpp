#pragma once
// Test helpers: real git repositories (make_git_repo, git) and whole files (write_file, read_file).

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

// Writes `text` as the whole file, making its parent folders. Throws std::runtime_error.
void write_file(const std::filesystem::path& path, std::string_view text);

// The file's whole contents. Throws std::runtime_error when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace base::testing
