#include "tolva-core/src/worktree/manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "base/src/error.hpp"
#include "base/src/files.hpp"
#include "base/src/git_path.hpp"
#include "base/src/lines.hpp"
#include "base/src/process.hpp"
#include "base/src/scratch_index.hpp"
#include "base/src/unicode.hpp"
#include "tolva-core/src/session/id.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-core/src/worktree/git.hpp"
#include "tolva-core/src/worktree/hooks.hpp"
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

// `git rev-parse --abbrev-ref HEAD` in `folder`: the branch, or none when git fails, prints
// nothing or reports a detached HEAD.
std::optional<std::string> branch_of(const GitOutput& out) {
  if (!out.success) return std::nullopt;
  std::string name = base::trim(out.out);
  if (name.empty() || name == "HEAD") return std::nullopt;
  return name;
}

std::optional<std::string> head_branch(const fs::path& folder) {
  try {
    return branch_of(run_git(folder, {"rev-parse", "--abbrev-ref", "HEAD"}));
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

std::optional<std::string> head_branch(const WorktreeGit& at) {
  try {
    return branch_of(run_git(at, {"rev-parse", "--abbrev-ref", "HEAD"}));
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

// The branch checked out in the session worktree, by its full ref: `rev-parse --abbrev-ref`
// shortens a branch that shares its name with a tag to "heads/<name>", and gives "@" for a branch
// named "@", which git then reads as HEAD. None on a detached HEAD or any failure.
std::optional<std::string> checked_out_branch(const WorktreeGit& at) {
  try {
    GitOutput out = run_git(at, {"symbolic-ref", "--quiet", "HEAD"});
    std::string ref = base::trim(out.out);
    if (!out.success || !ref.starts_with("refs/heads/") || ref.size() == 11) return std::nullopt;
    return ref.substr(11);
  } catch (const base::Error&) {
    return std::nullopt;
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

// The folder above `path`, none when there is none to run git in.
std::optional<fs::path> parent_folder(const fs::path& path) {
  std::string_view text = path.native();
  while (text.size() > 1 && text.ends_with('/')) text.remove_suffix(1);
  size_t slash = text.rfind('/');
  if (text == "/" || slash == std::string_view::npos) return std::nullopt;
  return fs::path(std::string(slash == 0 ? text.substr(0, 1) : text.substr(0, slash)));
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

// A throwaway copy of the session worktree's index.
base::ScratchIndex scratch_index(const WorktreeGit& at) {
  return base::with_context("Failed to prepare the diff index", [&] {
    return base::ScratchIndex(at.work_tree, [&] {
      GitOutput located = run_git(at, {"rev-parse", "--git-path", "index"});
      if (!located.success) throw base::Error(base::trim(located.err));
      return located.out;
    });
  });
}

// git status without its optional index refresh, which would rewrite the worktree's index.
const std::map<std::string, std::string> kNoOptionalLocks = {{"GIT_OPTIONAL_LOCKS", "0"}};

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

// The name Tolva renamed the session's own branch to, as the session store remembers it; none
// without a stored session or when the store cannot say.
std::optional<std::string> remembered_rename(std::string_view session_id) {
  try {
    return session::SessionManager().renamed_branch(session_id);
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

// The first line of a small regular file (never through a symbolic link), trailing blanks and
// CR dropped; none when it is anything else or cannot be read.
std::optional<std::string> pointer_file_line(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) return std::nullopt;
  // A pointer file holds one path; anything near this size is not one.
  char buffer[8192];
  size_t got = std::fread(buffer, 1, sizeof buffer, file);
  std::fclose(file);
  if (got == sizeof buffer) return std::nullopt;
  std::string_view text(buffer, got);
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  return std::string(text);
}

// `path` made canonical; none when it cannot be (missing, unreadable).
std::optional<fs::path> canonical_of(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

}  // namespace

fs::path registered_git_dir(const fs::path& common_dir, const fs::path& worktree) {
  auto refuse = [&] {
    return base::Error("refusing to run git in " + base::lossy_utf8(worktree.native()) +
                       ": its .git does not point at the git folder this repository registered "
                       "for it");
  };
  std::optional<fs::path> common = canonical_of(common_dir);
  if (!common) throw refuse();
  fs::path dot_git = worktree / ".git";
  std::error_code ec;
  fs::file_status entry = fs::symlink_status(dot_git, ec);
  if (fs::is_directory(entry)) {
    // The main checkout: its `.git` is the common folder itself.
    if (canonical_of(dot_git) == common) return *common;
    throw refuse();
  }
  std::optional<std::string> line = pointer_file_line(dot_git);
  if (!line || !line->starts_with("gitdir: ")) throw refuse();
  fs::path named(line->substr(8));
  if (named.empty()) throw refuse();
  std::optional<fs::path> admin = canonical_of(named.is_absolute() ? named : worktree / named);
  if (!admin || admin->parent_path() != *common / "worktrees" || !fs::is_directory(*admin, ec)) {
    throw refuse();
  }
  // git's own record of where the worktree is must name this very `.git` back.
  std::optional<std::string> back = pointer_file_line(*admin / "gitdir");
  if (!back || back->empty()) throw refuse();
  fs::path back_path(*back);
  std::optional<fs::path> registered =
      canonical_of(back_path.is_absolute() ? back_path : *admin / back_path);
  if (!registered || registered != canonical_of(dot_git)) throw refuse();
  return *admin;
}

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

std::optional<fs::path> common_git_dir(const fs::path& folder) {
  try {
    GitOutput out = run_git(folder, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
    std::string dir = base::trim(out.out);
    if (!out.success || dir.empty()) return std::nullopt;
    return base::canonical_or_same(dir);
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

std::optional<fs::path> repo_common_git_dir(const fs::path& repo_root, bool fresh) {
  static std::mutex mu;
  static std::map<fs::path, fs::path> known;
  if (!fresh) {
    std::lock_guard lock(mu);
    auto it = known.find(repo_root);
    std::error_code ec;
    if (it != known.end() && fs::is_directory(it->second, ec)) return it->second;
  }
  std::optional<fs::path> asked = common_git_dir(repo_root);
  std::lock_guard lock(mu);
  if (asked) {
    known.insert_or_assign(repo_root, *asked);
  } else {
    known.erase(repo_root);
  }
  return asked;
}

namespace {

std::optional<std::string> gate_base_of(const GitOutput& common) {
  if (!common.success) return std::nullopt;
  return gate_base_branch_of_common(fs::path(base::trim(common.out)));
}

std::optional<std::string> merge_base_of(const GitOutput& out) {
  std::string commit = base::trim(out.out);
  if (!out.success || commit.empty()) return std::nullopt;
  return commit;
}

}  // namespace

std::optional<std::string> gate_base_branch_of_common(const fs::path& common_dir) {
  std::optional<fs::path> main_checkout = parent_folder(common_dir);
  if (!main_checkout) return std::nullopt;
  return head_branch(*main_checkout);
}

std::optional<BaseAndHead> base_and_head_branches(const fs::path& common_dir,
                                                  const fs::path& worktree) {
  // `main-worktree/HEAD` is the main checkout's HEAD, read from any worktree of the repository.
  if (common_dir.filename() != ".git") return std::nullopt;
  GitOutput out;
  try {
    out = run_git(worktree, {"rev-parse", "--abbrev-ref", "HEAD", "main-worktree/HEAD"});
  } catch (const base::Error&) {
    return std::nullopt;
  }
  if (!out.success) return std::nullopt;
  std::vector<std::string_view> lines = base::split_lines(out.out);
  if (lines.size() != 2) return std::nullopt;
  std::string head = base::trim(lines[0]);
  std::string base = base::trim(lines[1]);
  // git shortens a branch name by the refs the asking worktree sees: pseudo-refs (all capitals)
  // and refs/bisect, refs/worktree and refs/rewritten are each worktree's own. A detached main
  // checkout reads "main-worktree/HEAD".
  std::string_view name = base;
  if (name.starts_with("heads/")) name.remove_prefix(6);
  bool capitals = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  for (std::string_view own :
       {"bisect/", "worktree/", "rewritten/", "main-worktree/", "worktrees/"}) {
    if (name.starts_with(own)) return std::nullopt;
  }
  if (name.empty() || capitals) return std::nullopt;
  return BaseAndHead{.base = std::move(base), .head = std::move(head)};
}

std::optional<std::string> gate_base_branch(const fs::path& worktree) {
  try {
    return gate_base_of(
        run_git(worktree, {"rev-parse", "--path-format=absolute", "--git-common-dir"}));
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

std::optional<std::string> gate_base_branch(const WorktreeGit& at) {
  try {
    return gate_base_of(run_git(at, {"rev-parse", "--path-format=absolute", "--git-common-dir"}));
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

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

MergeReport WorktreeManager::merge_into_base(std::string_view session_id) const {
  check_session_id(session_id);
  if (!exists(session_id)) throw base::Error("No worktree for this session");
  const WorktreeGit at = git_for(session_id);
  MergeReport report;
  report.branch = checked_out_branch(at).value_or(branch_for(session_id));

  // Nothing is touched while the user has work of their own under way in the main checkout.
  fs::path git_dir;
  std::string base_ref;
  if (auto refusal = merge_refusal(repo_root_, git_dir, base_ref)) throw base::Error(*refusal);

  // Staged before the hooks are known: no hook runs for it.
  GitOutput added = run_git(at, with_hooks_path(kNoHooksPath, {"add", "-A"}));
  if (!added.success) throw base::Error("git add failed: " + base::trim(added.err));
  const bool staged = has_staged(at);

  // Hooks are programs the session could have written: when its change reaches the folder they
  // run from, in the worktree or (once merged) in the main checkout, none runs at all. The main
  // checkout's own hooks path is given to every step, so no worktree's configuration picks one.
  const GateHooks hooks = gate_hooks(at, repo_root_, merge_base_with(at, base_ref), staged);
  report.hooks_not_run = hooks.not_run;
  auto with_hooks = [&](std::vector<std::string> args) {
    return with_hooks_path(hooks.path, std::move(args));
  };

  if (staged) {
    std::string message = "tolva: session " + std::string(session_id) + " changes";
    GitOutput commit = run_git(at, with_hooks({"commit", "-m", message}));
    if (!commit.success) throw base::Error("git commit failed: " + base::trim(commit.err));
  }

  report.base_branch = gate_base_branch(repo_root_).value_or("HEAD");
  try {
    GitOutput head = run_git(repo_root_, {"rev-parse", "HEAD"});
    if (head.success) report.base_before = base::trim(head.out);
  } catch (const base::Error&) {
  }

  // The commit is merged by its id: a branch named "@", or like a tag, would have git merge
  // something else under that name.
  GitOutput resolved = run_git(repo_root_, {"rev-parse", "--verify", "--quiet",
                                            "refs/heads/" + report.branch + "^{commit}"});
  const std::string merging = base::trim(resolved.out);
  if (!resolved.success || merging.empty()) {
    throw base::Error("merge failed (resolve manually?): there is no branch " + report.branch);
  }
  std::vector<std::string> merge_args = {"merge", "--no-ff"};
  if (auto message = merge_message(repo_root_, report.branch, merging)) {
    merge_args.insert(merge_args.end(), {"-m", *message});
  }
  merge_args.push_back(merging);
  GitOutput merge = run_git(repo_root_, with_hooks(merge_args));
  if (!merge.success) {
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
      conflicted = git_list(repo_root_, {"diff", "--name-only", "--diff-filter=U", "-z"})
                       .value_or(std::vector<std::string>{});
      try {
        undone = run_git(repo_root_, with_hooks({"merge", "--abort"})).success;
      } catch (const base::Error&) {
      }
    }
    // git's own advice ("fix conflicts and then commit the result") is for a merge left half
    // done; this one is undone already.
    if (undone && !conflicted.empty())
      throw base::Error(conflict_text(report.base_branch, conflicted));
    // A conflict is reported on standard output only; without it the reason would be blank.
    std::string reason = base::trim(merge.err);
    if (reason.empty()) reason = base::trim(merge.out);
    // git refuses before it starts when the merge would overwrite the user's own edits in the
    // main checkout: that is no conflict to resolve, and nothing was touched.
    if (!merge_head && main_checkout_has_changes(repo_root_)) {
      throw base::Error(
          "the main checkout has uncommitted changes that the merge would overwrite; commit or "
          "stash them first: " +
          reason);
    }
    throw base::Error("merge failed (resolve manually?): " + reason);
  }
  report.summary = base::trim(merge.out);

  // git answering success is not taken on trust: the base branch must hold the session's commit.
  GitOutput holds = run_git(repo_root_, {"merge-base", "--is-ancestor", merging, base_ref});
  if (!holds.success) {
    std::string why = base::trim(holds.err);
    throw base::Error(fmt::format("the merge reported success, but {} does not hold {} ({}){}",
                                  report.base_branch, report.branch, merging,
                                  why.empty() ? "" : ": " + why));
  }
  return report;
}

MergeHooks WorktreeManager::merge_hooks(std::string_view session_id) const {
  check_session_id(session_id);
  if (!exists(session_id)) throw base::Error("No worktree for this session");
  const WorktreeGit at = git_for(session_id);
  std::optional<std::string> base_ref;
  GitOutput head = run_git(repo_root_, {"symbolic-ref", "--quiet", "HEAD"});
  if (head.success) base_ref = base::trim(head.out);
  // What the gate's `git add -A` would stage, staged in a copy of the index.
  const base::ScratchIndex index = scratch_index(at);
  GitOutput added = run_git(at, with_hooks_path(kNoHooksPath, {"add", "-A"}), index.env());
  if (!added.success) throw base::Error("git add failed: " + base::trim(added.err));
  GateHooks hooks = gate_hooks(at, repo_root_, merge_base_with(at, base_ref),
                               has_staged(at, index.env()), index.env());
  return MergeHooks{.will_run = std::move(hooks.will_run), .not_run = std::move(hooks.not_run)};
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
