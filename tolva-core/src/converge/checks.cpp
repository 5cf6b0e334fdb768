/*
 * Decides from a path alone whether a file is check configuration, hashes such files across a
 * worktree and compares two of these snapshots. A capture takes its file list from git, or from a
 * directory walk when git gives none, keeps regular files that pass the path test and stores each
 * hash under a "/"-separated relative path. A diff captures again and sorts the differences into
 * deleted, modified and added. Paths known to have been written can then be merged in with
 * add_written, so describe, which words the lists as they stand, belongs last.
 */
#include "tolva-core/src/converge/checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <system_error>

#include "base/src/files.hpp"
#include "base/src/ids.hpp"
#include "base/src/unicode.hpp"
#include "tolva-core/src/worktree/git.hpp"

namespace tolva_core::converge {
namespace {

namespace fs = std::filesystem;
using worktree::git_list;

// Compared with the bare file name, exactly and case-sensitively, so an entry counts in any
// folder. Keep the array size in step with the list: a size too large leaves empty entries, and
// those would match a path such as "sub/", whose file name is empty.
constexpr std::array<std::string_view, 36> kConfigNames = {
    "rustfmt.toml",
    ".rustfmt.toml",
    "clippy.toml",
    ".clippy.toml",
    "deny.toml",
    "eslint.config.js",
    "eslint.config.mjs",
    "eslint.config.cjs",
    ".eslintrc",
    ".eslintrc.js",
    ".eslintrc.json",
    ".eslintrc.yml",
    ".eslintrc.yaml",
    ".eslintignore",
    "tsconfig.json",
    ".prettierrc",
    ".prettierrc.json",
    "biome.json",
    "vitest.config.ts",
    "jest.config.js",
    "jest.config.ts",
    "ruff.toml",
    ".ruff.toml",
    "setup.cfg",
    "pytest.ini",
    "tox.ini",
    "mypy.ini",
    ".flake8",
    ".editorconfig",
    "Makefile",
    "Taskfile.yml",
    "Taskfile.yaml",
    // The package manifests: they hold scripts, lint settings and test configuration too.
    "pyproject.toml",
    "package.json",
    "Cargo.toml",
    // Tolva's own: the verify commands a run's checks are.
    "tolva.toml",
};

// ".gitlab-ci" has no closing slash because it must match the start of a file name,
// ".gitlab-ci.yml". The other two match only what lies inside the folder, so
// ".github/dependabot.yml" stays out.
constexpr std::array<std::string_view, 3> kCiPrefixes = {".github/workflows/", ".gitlab-ci",
                                                         ".circleci/"};

// Each suffix begins with its separator, so "a.test.ts" matches but "contest.ts" does not.
constexpr std::array<std::string_view, 9> kTestSuffixes = {
    "_test.rs", "_test.go", "_test.py",  ".test.ts", ".test.tsx",
    ".test.js", ".spec.ts", ".spec.tsx", ".spec.js",
};

std::string normalise(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The result is a view into the argument, so the string behind it must outlive it. A path ending
// in "/" gives an empty name.
std::string_view file_name(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The path starts with the prefix or has it right after a "/".
bool has_component_prefix(std::string_view path, std::string_view prefix) {
  // The added "/" ties the match to the start of a component: "crate/tests/api.rs" contains
  // "/tests/", while "mytests/a.rs" does not.
  return path.starts_with(prefix) || path.find("/" + std::string(prefix)) != std::string::npos;
}

// std::unique drops only neighbouring duplicates, so the sort has to come first.
void sort_unique(std::vector<std::string>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

std::string join(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += sep;
    out += list[i];
  }
  return out;
}

// The files a gitignore-aware walk of the worktree sees: tracked and untracked files that no
// ignore rule (.gitignore at any level, the repository's exclude file, the user's global
// excludes) matches. Outside a git repository every file but those under .git counts.
std::vector<std::string> walk(const fs::path& root) {
  auto listed = git_list(root, {"ls-files", "-z", "--cached", "--others", "--exclude-standard"});
  // --cached also lists tracked files that an ignore rule matches. This second listing names
  // exactly those, and they are subtracted below.
  auto ignored = git_list(root, {"ls-files", "-z", "--cached", "--ignored", "--exclude-standard"});
  if (listed && ignored) {
    std::set<std::string> skip(ignored->begin(), ignored->end());
    std::vector<std::string> files;
    for (auto& path : *listed) {
      if (!skip.contains(path)) files.push_back(std::move(path));
    }
    return files;
  }
  std::vector<std::string> files;
  std::error_code ec;
  // With the error_code overload a missing root sets ec instead of throwing, the loop never starts
  // and the list stays empty. A later error in increment ends the walk but keeps what was found so
  // far.
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    // Folders are pushed as well; capture drops whatever is not a regular file. Clearing ec stops
    // a failed relative() from ending the loop, whose condition tests the same variable.
    files.push_back(fs::relative(it->path(), root, ec).string());
    ec.clear();
  }
  return files;
}

}  // namespace

bool is_test_file(std::string_view raw) {
  std::string path = normalise(raw);
  std::string_view name = file_name(path);
  if (has_component_prefix(path, "tests/") || has_component_prefix(path, "__tests__/")) {
    return true;
  }
  if (name.starts_with("test_")) return true;
  for (auto suffix : kTestSuffixes) {
    if (name.ends_with(suffix)) return true;
  }
  return false;
}

bool is_check_config(std::string_view raw) {
  std::string path = normalise(raw);
  std::string_view name = file_name(path);
  for (auto known : kConfigNames) {
    if (name == known) return true;
  }
  for (auto prefix : kCiPrefixes) {
    if (has_component_prefix(path, prefix)) return true;
  }
  // Test files count as check configuration too, since editing a test can turn a check green.
  return is_test_file(path);
}

void CheckTamper::add_written(const std::vector<std::string>& touched) {
  for (const auto& path : touched) {
    // The deleted list is not consulted, so a path can end up both deleted and modified. The
    // search is linear because modified grows unsorted during the loop; it also keeps a path
    // repeated in touched from being added twice.
    bool known = std::find(modified.begin(), modified.end(), path) != modified.end() ||
                 std::find(added.begin(), added.end(), path) != added.end();
    if (!known) modified.push_back(path);
  }
  sort_unique(modified);
}

// Empty lists leave no part behind. With all three empty the sentence would name nothing, so call
// it only when empty() is false.
std::string CheckTamper::describe() const {
  std::vector<std::string> parts;
  if (!deleted.empty()) parts.push_back("deleted " + join(deleted, ", "));
  if (!modified.empty()) parts.push_back("modified " + join(modified, ", "));
  if (!added.empty()) parts.push_back("added " + join(added, ", "));
  return fmt::format(
      "This round changed the configuration its own checks are judged by: {}. A green check "
      "after this does not mean what it usually means.",
      join(parts, "; "));
}

CheckBaseline CheckBaseline::capture(const fs::path& root) {
  CheckBaseline baseline;
  for (const auto& listed : walk(root)) {
    fs::path full = root / listed;
    std::error_code ec;
    // symlink_status does not follow links, so a link named Makefile is skipped. The test also
    // drops tracked files that are gone from disk but still in git's index, which is how their
    // deletion shows up in a diff.
    if (!fs::is_regular_file(fs::symlink_status(full, ec))) continue;
    // The converted form serves only as the map key and for the path test. Hashing uses the path
    // as listed, because a lossy conversion may no longer name the file.
    std::string relative = normalise(base::lossy_utf8(listed));
    if (!is_check_config(relative)) continue;
    std::optional<std::string> hash;
    try {
      hash = base::hash_worktree_file(root, listed);
    } catch (const std::exception&) {
      // A file that cannot be hashed is left out, so one that was readable in the baseline and is
      // not now is reported as deleted.
      continue;
    }
    if (!hash) continue;
    baseline.hashes[relative] = std::move(*hash);
  }
  return baseline;
}

std::vector<std::string> CheckBaseline::touched_by(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& path : paths) {
    if (is_check_config(path)) out.push_back(path);
  }
  sort_unique(out);
  return out;
}

// This object is the earlier state; swapping the two would swap added and deleted. From {a:1, b:2,
// c:3} to {a:1, b:9, d:4} it gives modified b, deleted c and added d. A renamed file appears as
// one deletion and one addition.
CheckTamper CheckBaseline::diff_against(const CheckBaseline& now) const {
  CheckTamper tamper;
  for (const auto& [path, hash] : hashes) {
    auto it = now.hashes.find(path);
    if (it == now.hashes.end()) {
      tamper.deleted.push_back(path);
    } else if (it->second != hash) {
      tamper.modified.push_back(path);
    }
  }
  for (const auto& [path, hash] : now.hashes) {
    if (!hashes.contains(path)) tamper.added.push_back(path);
  }
  sort_unique(tamper.modified);
  sort_unique(tamper.deleted);
  sort_unique(tamper.added);
  return tamper;
}

CheckTamper CheckBaseline::diff(const fs::path& root) const { return diff_against(capture(root)); }

}  // namespace tolva_core::converge
