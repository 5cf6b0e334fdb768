#include "tolva-core/src/worktree/manager.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#include "base/src/error.hpp"
#include "base/src/files.hpp"
#include "base/src/git_path.hpp"
#include "base/src/scratch_index.hpp"
#include "base/src/unicode.hpp"
#include "tolva-core/src/session/id.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-core/src/worktree/git.hpp"
#include "tolva-core/src/worktree/git_dirs.hpp"
#include "tolva-core/src/worktree/layout.hpp"
#include "tolva-core/src/worktree/porcelain.hpp"

namespace tolva_core::worktree {

namespace fs = std::filesystem;

namespace {

// The last name of the path, empty and "." components ignored; none for "/", "" or "..".
std::optional<std::string> last_name(const fs::path& path) {
  std::string_view text = path.native();
  std::string_view last;
  size_t start = 0;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    size_t end = slash == std::string_view::npos ? text.size() : slash;
    std::string_view part = text.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (last.empty() || last == "..") return std::nullopt;
  return std::string(last);
}

// Letters and digits of any script and "_" stay; every other character becomes one "-".
std::string folder_name(std::string_view name) {
  std::string mapped;
  for (size_t i = 0; i < name.size();) {
    char32_t cp = base::next_code_point(name, i);
    if (cp == '_' || base::is_alphanumeric(cp)) {
      base::append_code_point(mapped, cp);
    } else {
      mapped.push_back('-');
    }
  }
  return mapped;
}

// The repository's worktrees folder: the new layout `<name>-<6 hex>` unless only the older
// `<12 hex>` one exists with something in it.
fs::path worktrees_base_dir(const fs::path& repo_root) {
  fs::path root = worktrees_root();
  std::string name = folder_name(base::lossy_utf8(last_name(repo_root).value_or("repo")));
  std::string hash = repo_hash(repo_root);
  fs::path current = root / (name + "-" + hash.substr(0, 6));
  fs::path older = root / hash;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(current, ec))) return current;
  fs::directory_iterator it(older, ec);
  if (!ec && it != fs::directory_iterator()) return older;
  return current;
}

void check_session_id(std::string_view session_id) {
  if (!session::is_session_id(session_id)) {
    throw base::Error("Session not found: " + std::string(session_id));
  }
}

// A revision test for ensure: a git that cannot start counts as a miss.
bool verifies(const fs::path& repo, const std::string& rev) {
  try {
    return run_git(repo, {"rev-parse", "--verify", "--quiet", rev}).success;
  } catch (const base::Error&) {
    return false;
  }
}

// Whether git would read `name` as something other than a branch of that name: HEAD and its kin
// (FETCH_HEAD, ORIG_HEAD ...), a whole object id, or anything it resolves today (a tag, an
// abbreviated commit, "@", a remote branch). Asked only of a name no branch has yet.
bool reads_as_another_revision(const WorktreeGit& at, const std::string& name) {
  auto all_of = [&](auto accept) {
    return std::all_of(name.begin(), name.end(), [&](char c) { return accept(c); });
  };
  if (name.ends_with("HEAD") && all_of([](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; })) {
    return true;
  }
  if ((name.size() == 40 || name.size() == 64) &&
      all_of([](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return true;
  }
  return run_git(at, {"rev-parse", "--verify", "--quiet", name}).success;
}

// git status without its optional index refresh, which would rewrite the worktree's index.
const std::map<std::string, std::string> kNoOptionalLocks = {{"GIT_OPTIONAL_LOCKS", "0"}};

// The name Tolva renamed the session's own branch to, as the session store remembers it; none
// without a stored session or when the store cannot say.
std::optional<std::string> remembered_rename(std::string_view session_id) {
  try {
    return session::SessionManager().renamed_branch(session_id);
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

}  // namespace

WorktreeGit WorktreeManager::git_for(std::string_view session_id) const {
  check_session_id(session_id);
  fs::path path = path_for(session_id);
  if (!holds_git(path)) throw base::Error("no worktree for this session yet");
  std::optional<fs::path> common = repo_common_git_dir(repo_root_);
  if (!common) {
    throw base::Error("could not find the git folder of " + base::lossy_utf8(repo_root_.native()));
  }
  try {
    return WorktreeGit{path, registered_git_dir(*common, path)};
  } catch (const base::Error&) {
    // The remembered answer may be older than the repository: git decides before a refusal.
    std::optional<fs::path> now = repo_common_git_dir(repo_root_, true);
    if (!now || *now == *common) throw;
    return WorktreeGit{path, registered_git_dir(*now, path)};
  }
}

WorktreeManager::WorktreeManager(const fs::path& repo_root)
    : repo_root_(base::canonical_or_same(repo_root)),
      worktrees_dir_(worktrees_base_dir(repo_root_)) {}

std::string WorktreeManager::branch_for(std::string_view session_id) const {
  check_session_id(session_id);
  return "tolva/session-" + sanitize(session_id);
}

fs::path WorktreeManager::owned_path(std::string_view session_id) const {
  check_session_id(session_id);
  return worktrees_dir_ / sanitize(session_id);
}

fs::path WorktreeManager::adoption_marker(std::string_view session_id) const {
  check_session_id(session_id);
  return worktrees_dir_ / (sanitize(session_id) + ".adopted");
}

std::optional<fs::path> WorktreeManager::adopted_path(std::string_view session_id) const {
  if (!session::is_session_id(session_id)) return std::nullopt;
  return read_adoption_marker(adoption_marker(session_id));
}

bool WorktreeManager::is_adopted(std::string_view session_id) const {
  return adopted_path(session_id).has_value();
}

fs::path WorktreeManager::path_for(std::string_view session_id) const {
  if (auto adopted = adopted_path(session_id)) return *adopted;
  return owned_path(session_id);
}

bool WorktreeManager::exists(std::string_view session_id) const {
  if (!session::is_session_id(session_id)) return false;
  return holds_git(path_for(session_id));
}

bool WorktreeManager::is_git_repo() const {
  try {
    GitOutput out = run_git(repo_root_, {"rev-parse", "--is-inside-work-tree"});
    return out.success && base::trim(out.out) == "true";
  } catch (const base::Error&) {
    return false;
  }
}

fs::path WorktreeManager::ensure(std::string_view session_id) const {
  check_session_id(session_id);
  if (auto adopted = adopted_path(session_id)) return *adopted;
  fs::path owned = owned_path(session_id);
  if (holds_git(owned)) return owned;

  if (std::error_code ec = base::create_private_dirs(owned.parent_path())) {
    throw base::Error(base::os_error_text(ec.value()))
        .context("Failed to create worktrees directory");
  }

  std::string branch = branch_for(session_id);
  std::string base = "HEAD";
  for (const char* candidate : {"main", "master"}) {
    if (verifies(repo_root_, candidate)) {
      base = candidate;
      break;
    }
  }
  // The folder goes to git byte for byte, so the worktree lands exactly where owned_path (and so
  // every later exists and ensure) looks for it.
  std::vector<std::string> args =
      verifies(repo_root_, branch)
          ? std::vector<std::string>{"worktree", "add", owned.native(), branch}
          : std::vector<std::string>{"worktree", "add", "-b", branch, owned.native(), base};
  GitOutput out = run_git(repo_root_, args);
  if (!out.success) throw base::Error("git worktree add failed: " + base::trim(out.err));
  return owned;
}

std::vector<std::string> WorktreeManager::changed_files(std::string_view session_id) const {
  check_session_id(session_id);
  if (!holds_git(path_for(session_id))) return {};
  GitOutput out = run_git(git_for(session_id), {"status", "--porcelain"}, kNoOptionalLocks);
  if (!out.success) throw base::Error("git status failed: " + base::trim(out.err));
  return parse_status_porcelain(out.out);
}

std::vector<std::string> WorktreeManager::ignored_files(std::string_view session_id) const {
  if (!session::is_session_id(session_id) || is_adopted(session_id)) return {};
  if (!holds_git(owned_path(session_id))) return {};
  GitOutput out = run_git(git_for(session_id), work_status_args(), kNoOptionalLocks);
  if (!out.success) throw base::Error("git status failed: " + base::trim(out.err));
  return worktree::ignored_files(out.out);
}

std::optional<std::string> WorktreeManager::branch_at(const fs::path& folder) const {
  return head_branch(folder);
}

std::optional<std::string> WorktreeManager::branch_at(const WorktreeGit& at) const {
  return head_branch(at);
}

std::string WorktreeManager::branch(std::string_view session_id) const {
  // A worktree git would not run in has no branch to read; its own is the best answer.
  if (holds_git(path_for(session_id))) {
    try {
      if (auto name = head_branch(git_for(session_id))) return *name;
    } catch (const base::Error&) {
    }
  }
  return branch_for(session_id);
}

namespace {

std::optional<std::string> merge_base_of(const GitOutput& out) {
  std::string commit = base::trim(out.out);
  if (!out.success || commit.empty()) return std::nullopt;
  return commit;
}

}  // namespace

std::optional<std::string> WorktreeManager::merge_base_for(const fs::path& worktree) const {
  return merge_base_with(worktree, gate_base_branch(worktree));
}

std::optional<std::string> WorktreeManager::merge_base_with(
    const fs::path& worktree, const std::optional<std::string>& base) {
  if (!base) return std::nullopt;
  try {
    return merge_base_of(run_git(worktree, {"merge-base", *base, "HEAD"}));
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

std::optional<std::string> WorktreeManager::merge_base_for(const WorktreeGit& at) const {
  return merge_base_with(at, gate_base_branch(at));
}

std::optional<std::string> WorktreeManager::merge_base_with(
    const WorktreeGit& at, const std::optional<std::string>& base) {
  if (!base) return std::nullopt;
  try {
    return merge_base_of(run_git(at, {"merge-base", *base, "HEAD"}));
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

std::vector<ExistingWorktree> WorktreeManager::list_all(const fs::path& repo) const {
  GitOutput out = run_git(repo, {"worktree", "list", "--porcelain"});
  if (!out.success) throw base::Error("git worktree list failed: " + base::trim(out.err));
  return parse_worktree_list(out.out, repo);
}

std::optional<WorktreeStatus> WorktreeManager::status(std::string_view session_id) const {
  if (!exists(session_id)) return std::nullopt;
  // Refused before anything runs there.
  git_for(session_id);
  WorktreeStatus status;
  status.session_id = std::string(session_id);
  status.branch = branch(session_id);
  status.path = base::lossy_utf8(path_for(session_id).native());
  status.changed_files = changed_files(session_id).size();
  return status;
}

std::string WorktreeManager::diff(std::string_view session_id) const {
  if (!session::is_session_id(session_id)) return "";
  if (!holds_git(path_for(session_id))) return "";
  const WorktreeGit at = git_for(session_id);
  const base::ScratchIndex index = scratch_index(at);
  // Files never added show up as new files; only the copy learns of them. Left out, a change of
  // new files only would show as no change at all.
  GitOutput added = run_git(at, base::intent_to_add_all_args(), index.env());
  if (!added.success) throw base::Error("git add -N failed: " + base::trim(added.err));
  std::string base = merge_base_for(at).value_or("HEAD");
  // "--" keeps a file named like the base (a file called HEAD) from making git refuse.
  GitOutput out = run_git(at, base::git_parsed_diff_args("diff", {base, "--"}), index.env());
  if (!out.success) throw base::Error("git diff failed: " + base::trim(out.err));
  return out.out;
}

std::string WorktreeManager::rename_branch(std::string_view session_id,
                                           std::string_view name) const {
  std::string wanted = base::trim(name);
  if (wanted.empty()) throw base::Error("a branch name cannot be empty");
  base::refuse_nul(wanted, "a branch name");
  if (is_adopted(session_id)) {
    throw base::Error("this session adopted an existing worktree; its branch is yours to name");
  }
  const WorktreeGit at = git_for(session_id);
  // `--branch` also expands what git reads as a branch ("@{-1}" to the one checked out before),
  // and only a name that comes back as itself is the name asked for.
  GitOutput valid = run_git(at, {"check-ref-format", "--branch", wanted});
  if (!valid.success || base::trim(valid.out) != wanted) {
    throw base::Error("`" + wanted + "` is not a valid branch name");
  }
  std::string current = checked_out_branch(at).value_or(branch_for(session_id));
  if (current == wanted) return current;
  // An existing branch of that name is git's to refuse below, in its own words.
  const bool taken =
      run_git(at, {"rev-parse", "--verify", "--quiet", "refs/heads/" + wanted}).success;
  if (!taken && reads_as_another_revision(at, wanted)) {
    throw base::Error("`" + wanted +
                      "` is not a valid branch name: git would read it as another revision");
  }
  std::optional<std::string> remembered = remembered_rename(session_id);
  GitOutput renamed = run_git(at, {"branch", "-m", current, wanted});
  if (!renamed.success) throw base::Error("could not rename: " + base::trim(renamed.err));
  // Only the session's own branch, under whatever name this application gave it, is remembered
  // for discard; a branch of the user's that the worktree had checked out stays theirs.
  if (current == branch_for(session_id) || current == remembered) {
    try {
      session::SessionManager().set_renamed_branch(session_id, wanted);
    } catch (const base::Error&) {
      // Not remembered: discard then leaves the renamed branch, as it leaves any other.
    }
  }
  return wanted;
}

void WorktreeManager::discard(std::string_view session_id) const {
  check_session_id(session_id);
  std::error_code ec;
  if (is_adopted(session_id)) {
    fs::remove(adoption_marker(session_id), ec);
    return;
  }
  // Only the branch this application made for the session goes: whatever else the worktree has
  // checked out (a branch of the user's, or one they named) is theirs.
  std::string branch = branch_for(session_id);
  fs::path folder = owned_path(session_id);
  // Only the worktree git registered for the session is removed. A link there leads to a folder
  // of someone else's (git would follow it and remove that), and a folder whose `.git` is not
  // that registration is no worktree of ours: both are refused with nothing touched.
  const fs::file_status found = fs::symlink_status(folder, ec);
  const bool present = fs::exists(found);
  fs::path registered;
  if (present) {
    const std::string shown = base::lossy_utf8(folder.native());
    if (fs::is_symlink(found) || !fs::is_directory(found)) {
      throw base::Error(shown + " is not the worktree git registered for this session; left alone");
    }
    std::optional<fs::path> common = common_git_dir(repo_root_);
    if (!common) {
      throw base::Error("could not find the git folder of " +
                        base::lossy_utf8(repo_root_.native()));
    }
    try {
      registered = registered_git_dir(*common, folder);
    } catch (base::Error&) {
      throw base::Error(shown + " is not the worktree git registered for this session; left alone");
    }
  }
  // The name this application renamed the session's branch to goes only while the session's own
  // worktree has it checked out: the record may be of another repository (the session's project
  // moved), and a name the worktree left may since be anyone's.
  std::optional<std::string> renamed = remembered_rename(session_id);
  if (renamed && (!present || checked_out_branch(WorktreeGit{folder, registered}) != renamed)) {
    renamed.reset();
  }
  auto ignoring = [&](std::vector<std::string> args) {
    try {
      run_git(repo_root_, args);
    } catch (const base::Error&) {
    }
  };
  if (present) {
    ignoring({"worktree", "remove", "--force", folder.native()});
    fs::remove_all(folder, ec);
  }
  ignoring({"branch", "-D", branch});
  if (renamed && *renamed != branch) ignoring({"branch", "-D", "--", *renamed});
  ignoring({"worktree", "prune"});
  try {
    session::SessionManager().set_renamed_branch(session_id, std::nullopt);
  } catch (const base::Error&) {
  }
}

}  // namespace tolva_core::worktree
