#include "tolva-core/src/worktree/manager.hpp"

#include <system_error>

#include "base/src/error.hpp"
#include "base/src/files.hpp"
#include "base/src/unicode.hpp"
#include "tolva-core/src/session/id.hpp"
#include "tolva-core/src/worktree/git.hpp"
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

bool holds_git(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(folder / ".git", ec);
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
std::optional<std::string> head_branch(const fs::path& folder) {
  try {
    GitOutput out = run_git(folder, {"rev-parse", "--abbrev-ref", "HEAD"});
    if (!out.success) return std::nullopt;
    std::string name = base::trim(out.out);
    if (name.empty() || name == "HEAD") return std::nullopt;
    return name;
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

}  // namespace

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

  std::error_code ec;
  fs::create_directories(owned.parent_path(), ec);
  if (ec) {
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
  fs::path folder = path_for(session_id);
  if (!holds_git(folder)) return {};
  GitOutput out = run_git(folder, {"status", "--porcelain"});
  if (!out.success) throw base::Error("git status failed: " + base::trim(out.err));
  return parse_status_porcelain(out.out);
}

std::optional<std::string> WorktreeManager::branch_at(const fs::path& folder) const {
  return head_branch(folder);
}

std::string WorktreeManager::branch(std::string_view session_id) const {
  if (auto name = head_branch(path_for(session_id))) return *name;
  return branch_for(session_id);
}

std::optional<std::string> gate_base_branch(const fs::path& worktree) {
  std::optional<fs::path> main_checkout;
  try {
    GitOutput out = run_git(worktree, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
    if (!out.success) return std::nullopt;
    main_checkout = parent_folder(fs::path(base::trim(out.out)));
  } catch (const base::Error&) {
    return std::nullopt;
  }
  if (!main_checkout) return std::nullopt;
  return head_branch(*main_checkout);
}

std::optional<std::string> WorktreeManager::merge_base_for(const fs::path& worktree) const {
  std::optional<std::string> base = gate_base_branch(worktree);
  if (!base) return std::nullopt;
  try {
    GitOutput out = run_git(worktree, {"merge-base", *base, "HEAD"});
    std::string commit = base::trim(out.out);
    if (!out.success || commit.empty()) return std::nullopt;
    return commit;
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

std::vector<ExistingWorktree> WorktreeManager::list_all(const fs::path& repo) const {
  GitOutput out = run_git(repo, {"worktree", "list", "--porcelain"});
  if (!out.success) throw base::Error("git worktree list failed: " + base::trim(out.err));
  return parse_worktree_list(out.out, repo);
}

}  // namespace tolva_core::worktree
