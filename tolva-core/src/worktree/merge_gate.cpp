#include "tolva-core/src/worktree/merge_gate.hpp"

#include <fmt/format.h>

#include <map>
#include <utility>

#include "base/src/error.hpp"
#include "base/src/files.hpp"
#include "base/src/git_path.hpp"
#include "base/src/process.hpp"
#include "base/src/scratch_index.hpp"
#include "base/src/unicode.hpp"
#include "tolva-core/src/worktree/git.hpp"
#include "tolva-core/src/worktree/git_dirs.hpp"
#include "tolva-core/src/worktree/hooks.hpp"

namespace tolva_core::worktree {

namespace fs = std::filesystem;

namespace {

// git's own message for merging `commit` as the branch `branch` (what `git merge <branch>` would
// write, "Merge branch 'x' into dev"); none when git cannot make it.
std::optional<std::string> merge_message(const fs::path& repo, const std::string& branch,
                                         const std::string& commit) {
  base::ProcessSpec spec;
  spec.argv = base::git_argv({"fmt-merge-msg"});
  spec.cwd = repo;
  spec.in = base::Stdio::Pipe;
  try {
    base::Output out =
        base::run(std::move(spec), {}, commit + "\t\tbranch '" + branch + "' of .\n");
    std::string message = base::trim(base::lossy_utf8(out.out));
    if (!out.status.success() || message.empty()) return std::nullopt;
    return message;
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

// What a conflict the gate undid says: the files, that the base branch is as it was, and how to
// go on. The files follow on lines of their own, for the page to name.
std::string conflict_text(const std::string& base, const std::vector<std::string>& files) {
  std::string text = fmt::format(
      "the merge into {0} conflicts in {1} file(s) and was undone, so {0} is as it was; to go "
      "on, merge {0} into the session's branch in its worktree, resolve the conflicts there and "
      "merge again",
      base, files.size());
  for (const std::string& file : files) text += "\n" + base::lossy_utf8(file);
  return text;
}

// Whether the index git is pointed at holds changes to commit; false when git cannot tell.
bool has_staged(const WorktreeGit& at, const std::map<std::string, std::string>& env = {}) {
  try {
    return !run_git(at, {"diff", "--cached", "--quiet", "--no-ext-diff", "--no-textconv"}, env)
                .success;
  } catch (const base::Error&) {
    return false;
  }
}

// Why the checkout at `repo` cannot take a merge now, if it cannot: a merge, rebase or
// cherry-pick of the user's own is under way there, or there is no branch to merge into.
// Throws when git cannot tell.
std::optional<std::string> merge_refusal(const fs::path& repo, fs::path& git_dir,
                                         std::string& base_ref) {
  GitOutput dir = run_git(repo, {"rev-parse", "--absolute-git-dir"});
  if (!dir.success) {
    throw base::Error(base::trim(dir.err)).context("could not inspect the main checkout");
  }
  git_dir = base::trim(dir.out);
  auto present = [&](const char* name) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(git_dir / name, ec));
  };
  const char* kFinish = "; finish or abort it first";
  if (present("MERGE_HEAD")) {
    return std::string("the main checkout is in the middle of a merge") + kFinish;
  }
  if (present("rebase-merge") || present("rebase-apply")) {
    return std::string("the main checkout is in the middle of a rebase") + kFinish;
  }
  if (present("CHERRY_PICK_HEAD")) {
    return std::string("the main checkout is in the middle of a cherry-pick") + kFinish;
  }
  GitOutput head = run_git(repo, {"symbolic-ref", "--quiet", "HEAD"});
  if (!head.success) {
    if (base::trim(head.err).empty()) {
      return "the main checkout is on a detached HEAD; check out the branch to merge into first";
    }
    throw base::Error(base::trim(head.err)).context("could not inspect the main checkout");
  }
  base_ref = base::trim(head.out);
  return std::nullopt;
}

// Whether the checkout has edits or files of its own that git does not have committed.
bool main_checkout_has_changes(const fs::path& repo) {
  try {
    GitOutput status = run_git(repo, {"status", "--porcelain", "--untracked-files=normal"});
    return status.success && !base::trim(status.out).empty();
  } catch (const base::Error&) {
    return false;
  }
}

// The gate's worktree through its registered git folder. Throws "Session not found: <id>" (as
// branch_for refuses an id that names nothing), "No worktree for this session" or git_for's
// refusals.
WorktreeGit gate_worktree(const WorktreeManager& manager, std::string_view session_id) {
  manager.branch_for(session_id);
  if (!manager.exists(session_id)) throw base::Error("No worktree for this session");
  return manager.git_for(session_id);
}

// Why the merge of `merging` into the checkout at `repo` (whose git folder is `git_dir`) failed,
// after undoing it when this gate started it, so the checkout is back where it was.
[[noreturn]] void throw_merge_failure(const fs::path& repo, const fs::path& git_dir,
                                      const std::string& merging, const std::string& base_branch,
                                      const std::string& hooks_path, const GitOutput& merge) {
  // Only a merge this call left half done is aborted: there was none before it started, and
  // the one there now is of the session's commit (not one the user began meanwhile).
  std::optional<std::string> merge_head;
  try {
    merge_head = base::read_file_if_exists(git_dir / "MERGE_HEAD");
  } catch (const base::Error&) {
  }
  const bool started = merge_head && base::trim(*merge_head) == merging;
  std::vector<std::string> conflicted;
  bool undone = false;
  if (started) {
    conflicted = git_list(repo, {"diff", "--name-only", "--diff-filter=U", "-z"})
                     .value_or(std::vector<std::string>{});
    try {
      undone = run_git(repo, with_hooks_path(hooks_path, {"merge", "--abort"})).success;
    } catch (const base::Error&) {
    }
  }
  // git's own advice ("fix conflicts and then commit the result") is for a merge left half
  // done; this one is undone already.
  if (undone && !conflicted.empty()) throw base::Error(conflict_text(base_branch, conflicted));
  // A conflict is reported on standard output only; without it the reason would be blank.
  std::string reason = base::trim(merge.err);
  if (reason.empty()) reason = base::trim(merge.out);
  // git refuses before it starts when the merge would overwrite the user's own edits in the
  // main checkout: that is no conflict to resolve, and nothing was touched.
  if (!merge_head && main_checkout_has_changes(repo)) {
    throw base::Error(
        "the main checkout has uncommitted changes that the merge would overwrite; commit or "
        "stash them first: " +
        reason);
  }
  throw base::Error("merge failed (resolve manually?): " + reason);
}

}  // namespace

MergeReport merge_into_base(const WorktreeManager& manager, std::string_view session_id) {
  const WorktreeGit at = gate_worktree(manager, session_id);
  const fs::path& repo_root = manager.repo_root();
  MergeReport report;
  report.branch = checked_out_branch(at).value_or(manager.branch_for(session_id));

  // Nothing is touched while the user has work of their own under way in the main checkout.
  fs::path git_dir;
  std::string base_ref;
  if (auto refusal = merge_refusal(repo_root, git_dir, base_ref)) throw base::Error(*refusal);

  // Staged before the hooks are known: no hook runs for it.
  GitOutput added = run_git(at, with_hooks_path(kNoHooksPath, {"add", "-A"}));
  if (!added.success) throw base::Error("git add failed: " + base::trim(added.err));
  const bool staged = has_staged(at);

  // Hooks are programs the session could have written: when its change reaches the folder they
  // run from, in the worktree or (once merged) in the main checkout, none runs at all. The main
  // checkout's own hooks path is given to every step, so no worktree's configuration picks one.
  const GateHooks hooks =
      gate_hooks(at, repo_root, WorktreeManager::merge_base_with(at, base_ref), staged);
  report.hooks_not_run = hooks.not_run;

  if (staged) {
    std::string message = "tolva: session " + std::string(session_id) + " changes";
    GitOutput commit = run_git(at, with_hooks_path(hooks.path, {"commit", "-m", message}));
    if (!commit.success) throw base::Error("git commit failed: " + base::trim(commit.err));
  }

  report.base_branch = gate_base_branch(repo_root).value_or("HEAD");
  try {
    GitOutput head = run_git(repo_root, {"rev-parse", "HEAD"});
    if (head.success) report.base_before = base::trim(head.out);
  } catch (const base::Error&) {
  }

  // The commit is merged by its id: a branch named "@", or like a tag, would have git merge
  // something else under that name.
  GitOutput resolved = run_git(
      repo_root, {"rev-parse", "--verify", "--quiet", "refs/heads/" + report.branch + "^{commit}"});
  const std::string merging = base::trim(resolved.out);
  if (!resolved.success || merging.empty()) {
    throw base::Error("merge failed (resolve manually?): there is no branch " + report.branch);
  }
  std::vector<std::string> merge_args = {"merge", "--no-ff"};
  if (auto message = merge_message(repo_root, report.branch, merging)) {
    merge_args.insert(merge_args.end(), {"-m", *message});
  }
  merge_args.push_back(merging);
  GitOutput merge = run_git(repo_root, with_hooks_path(hooks.path, merge_args));
  if (!merge.success) {
    throw_merge_failure(repo_root, git_dir, merging, report.base_branch, hooks.path, merge);
  }
  report.summary = base::trim(merge.out);

  // git answering success is not taken on trust: the base branch must hold the session's commit.
  GitOutput holds = run_git(repo_root, {"merge-base", "--is-ancestor", merging, base_ref});
  if (!holds.success) {
    std::string why = base::trim(holds.err);
    throw base::Error(fmt::format("the merge reported success, but {} does not hold {} ({}){}",
                                  report.base_branch, report.branch, merging,
                                  why.empty() ? "" : ": " + why));
  }
  return report;
}

MergeHooks merge_hooks(const WorktreeManager& manager, std::string_view session_id) {
  const WorktreeGit at = gate_worktree(manager, session_id);
  const fs::path& repo_root = manager.repo_root();
  std::optional<std::string> base_ref;
  GitOutput head = run_git(repo_root, {"symbolic-ref", "--quiet", "HEAD"});
  if (head.success) base_ref = base::trim(head.out);
  // What the gate's `git add -A` would stage, staged in a copy of the index.
  const base::ScratchIndex index = scratch_index(at);
  GitOutput added = run_git(at, with_hooks_path(kNoHooksPath, {"add", "-A"}), index.env());
  if (!added.success) throw base::Error("git add failed: " + base::trim(added.err));
  GateHooks hooks = gate_hooks(at, repo_root, WorktreeManager::merge_base_with(at, base_ref),
                               has_staged(at, index.env()), index.env());
  return MergeHooks{.will_run = std::move(hooks.will_run), .not_run = std::move(hooks.not_run)};
}

}  // namespace tolva_core::worktree
