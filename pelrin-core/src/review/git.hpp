#pragma once
// git as the review engine runs it: one command at a time, optionally against a scratch index.

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/src/cancel.hpp"
#include "base/src/scratch_index.hpp"

namespace pelrin_core::review {

// What a git command that started left behind; a non-zero exit is data here.
struct GitRun {
  bool success = false;  // exited with status 0
  std::string out;       // standard output, invalid UTF-8 replaced
  std::string err;       // standard error, invalid UTF-8 replaced
};

// Runs `git` from PATH with exactly `args` in `dir`: no shell, standard input closed, our
// environment except GIT_INDEX_FILE set to `index` when given, no time limit. Throws base::Error
// with the system's message when git cannot be started.
GitRun run_git(const std::filesystem::path& dir, const std::vector<std::string>& args,
               const std::optional<std::filesystem::path>& index = std::nullopt);

// run_git on a thread of its own, for a command the caller may not need after all: take() waits
// for its result (or throws as run_git would); cancel(), or destroying the job untaken, kills the
// process within a poll of the cancel flag. The thread is always joined before the job goes away.
class GitJob {
 public:
  GitJob(std::filesystem::path dir, std::vector<std::string> args,
         std::optional<std::filesystem::path> index);
  ~GitJob();
  GitJob(const GitJob&) = delete;
  GitJob& operator=(const GitJob&) = delete;

  GitRun take();
  void cancel();

 private:
  void join();
  base::CancelFlag cancel_;
  std::thread thread_;
  std::optional<GitRun> result_;
  std::exception_ptr error_;
};

// run_git for the diff steps: the standard output of a successful run. Throws base::Error
// "Failed to run git: {}" when git cannot start and "Git diff failed: {}" (git's standard error,
// untrimmed) when it exits unsuccessfully.
std::string git_with_index(const std::filesystem::path& dir, const std::vector<std::string>& args,
                           const std::optional<std::filesystem::path>& index);
// The same for a diff step that ran as a job.
std::string git_with_index(GitJob& job);

// A private copy of a worktree's index in which every untracked path is recorded as
// intent-to-add, so `git diff <commit>` shows new files without the real index changing. Each
// copy has a name of its own, so reviews of one worktree that overlap never share one. Throws
// base::Error "Could not add the untracked files to the review: <why>" when the index cannot be
// located or copied, or git refuses to record the untracked files.
base::ScratchIndex scratch_index_with_untracked(const std::filesystem::path& worktree);

}  // namespace pelrin_core::review
