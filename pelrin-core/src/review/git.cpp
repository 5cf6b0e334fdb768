/*
 * Runs git as a child process and turns its exit status and output into a GitRun, on the calling
 * thread or on a job's own. Both ways go through run_git_with; the job adds a cancel flag. The
 * diff helpers turn a failed start or exit into an error, and the scratch index is built with two
 * runs: one locates the real index, the next marks new files in the copy.
 */
#include "pelrin-core/src/review/git.hpp"

#include <system_error>

#include "base/src/error.hpp"
#include "base/src/git_path.hpp"
#include "base/src/process.hpp"
#include "base/src/unicode.hpp"

namespace pelrin_core::review {

namespace {

GitRun run_git_with(const std::filesystem::path& dir, const std::vector<std::string>& args,
                    const std::optional<std::filesystem::path>& index,
                    const base::RunLimits& limits) {
  base::ProcessSpec spec;
  spec.argv = base::git_argv(args);
  spec.cwd = dir;
  spec.in = base::Stdio::Null;
  if (index) {
    for (auto& [name, value] : base::index_file_env(*index)) spec.env[name] = std::move(value);
  }
  base::Output output = base::run(std::move(spec), limits);
  return GitRun{output.status.success(), base::lossy_utf8(output.out),
                base::lossy_utf8(output.err)};
}

// What a diff step's run means: its output, or the step's error.
std::string diff_output(GitRun run) {
  if (!run.success) throw base::Error("Git diff failed: " + run.err);
  return std::move(run.out);
}

}  // namespace

GitRun run_git(const std::filesystem::path& dir, const std::vector<std::string>& args,
               const std::optional<std::filesystem::path>& index) {
  return run_git_with(dir, args, index, {});
}

GitJob::GitJob(std::filesystem::path dir, std::vector<std::string> args,
               std::optional<std::filesystem::path> index)
    : cancel_(std::make_shared<std::atomic<bool>>(false)) {
  // Started in the body, not the initializer list: result_ and error_ are declared after thread_,
  // so a thread started there could write to them before they are constructed.
  thread_ =
      std::thread([this, dir = std::move(dir), args = std::move(args), index = std::move(index)] {
        try {
          result_ = run_git_with(dir, args, index, {.cancel = cancel_});
        } catch (...) {
          // An exception leaving the thread's function would end the program, so it is kept for
          // take() to rethrow.
          error_ = std::current_exception();
        }
      });
}

GitJob::~GitJob() {
  // Cancelling comes first, or the join would wait for git to finish by itself.
  cancel();
  join();
}

void GitJob::cancel() { cancel_->store(true); }

void GitJob::join() {
  if (thread_.joinable()) thread_.join();
}

GitRun GitJob::take() {
  // The join makes the thread's writes to result_ and error_ visible here, so neither needs a
  // lock. The result is then moved out, so call this once.
  join();
  if (error_) std::rethrow_exception(error_);
  return std::move(result_).value_or(GitRun{});
}

std::string git_with_index(GitJob& job) {
  GitRun run;
  try {
    run = job.take();
  } catch (const std::exception& e) {
    throw base::Error("Failed to run git: " + std::string(e.what()));
  }
  // Outside the try, so a failed exit keeps its own message and isn't also reported as a failure
  // to run git.
  return diff_output(std::move(run));
}

std::string git_with_index(const std::filesystem::path& dir, const std::vector<std::string>& args,
                           const std::optional<std::filesystem::path>& index) {
  GitRun run;
  try {
    run = run_git(dir, args, index);
  } catch (const std::exception& e) {
    throw base::Error("Failed to run git: " + std::string(e.what()));
  }
  return diff_output(std::move(run));
}

base::ScratchIndex scratch_index_with_untracked(const std::filesystem::path& worktree) {
  // Without the untracked files a change of only new files would review as no change at all.
  auto failed = [](std::string why) {
    return base::Error(std::move(why)).context("Could not add the untracked files to the review");
  };
  // Optional so that it can be constructed inside the try and still be used after it.
  std::optional<base::ScratchIndex> index;
  try {
    index.emplace(worktree, [&] {
      GitRun located = run_git(worktree, {"rev-parse", "--git-path", "index"});
      if (!located.success) throw base::Error(base::trim(located.err));
      return located.out;
    });
  } catch (const std::exception& e) {
    throw failed(e.what());
  }
  GitRun added;
  try {
    added = run_git(worktree, base::intent_to_add_all_args(), index->path());
  } catch (const std::exception& e) {
    throw failed(e.what());
  }
  // A git that started but refused doesn't throw, so its exit is checked apart from the catch
  // above.
  if (!added.success) throw failed(base::trim(added.err));
  return std::move(*index);
}

}  // namespace pelrin_core::review
