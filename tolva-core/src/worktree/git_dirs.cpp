#include "tolva-core/src/worktree/git_dirs.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/src/error.hpp"
#include "base/src/files.hpp"
#include "base/src/lines.hpp"
#include "base/src/unicode.hpp"

namespace tolva_core::worktree {

namespace fs = std::filesystem;

namespace {

// What `git rev-parse --abbrev-ref HEAD` answered: the branch, or none when git failed, printed
// nothing or reported a detached HEAD.
std::optional<std::string> branch_of(const GitOutput& out) {
  if (!out.success) return std::nullopt;
  std::string name = base::trim(out.out);
  if (name.empty() || name == "HEAD") return std::nullopt;
  return name;
}

// The folder above `path`, none when there is none to run git in.
std::optional<fs::path> parent_folder(const fs::path& path) {
  std::string_view text = path.native();
  while (text.size() > 1 && text.ends_with('/')) text.remove_suffix(1);
  size_t slash = text.rfind('/');
  if (text == "/" || slash == std::string_view::npos) return std::nullopt;
  return fs::path(std::string(slash == 0 ? text.substr(0, 1) : text.substr(0, slash)));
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

std::optional<std::string> gate_base_of(const GitOutput& common) {
  if (!common.success) return std::nullopt;
  return gate_base_branch_of_common(fs::path(base::trim(common.out)));
}

}  // namespace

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

}  // namespace tolva_core::worktree
