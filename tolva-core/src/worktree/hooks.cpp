#include "tolva-core/src/worktree/hooks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/src/error.hpp"
#include "base/src/files.hpp"
#include "base/src/git_path.hpp"
#include "base/src/unicode.hpp"
#include "tolva-core/src/worktree/git_dirs.hpp"

namespace tolva_core::worktree {

namespace fs = std::filesystem;

namespace {

// The hooks git runs for the gate's `git commit -m` and its `git merge --no-ff -m`, the index and
// ref updates of both included.
const std::vector<std::string> kCommitHooks = {"pre-commit",        "prepare-commit-msg",
                                               "commit-msg",        "post-commit",
                                               "post-index-change", "reference-transaction"};
const std::vector<std::string> kMergeHooks = {"pre-merge-commit",  "prepare-commit-msg",
                                              "commit-msg",        "post-merge",
                                              "post-index-change", "reference-transaction"};

[[noreturn]] void no_hooks_folder(const std::string& why) {
  throw base::Error(why).context("could not find the repository's hooks folder");
}

[[noreturn]] void cannot_list(const GitOutput& out) {
  throw base::Error(base::trim(out.err)).context("could not list the session's changes");
}

// The hooks path of the main checkout's own configuration, else its common git folder's hooks
// folder. Asked in the main checkout, so no worktree's `config.worktree` takes part.
std::string configured_hooks_path(const fs::path& repo_root) {
  GitOutput out = run_git(repo_root, {"config", "--type=path", "--get", "core.hooksPath"});
  if (out.success) {
    std::string value = out.out;
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    if (!value.empty()) return value;
  } else if (!base::trim(out.err).empty()) {
    no_hooks_folder(base::trim(out.err));
  }
  std::optional<fs::path> common = repo_common_git_dir(repo_root);
  if (!common) no_hooks_folder("no git folder for " + base::lossy_utf8(repo_root.native()));
  return base::lossy_utf8((*common / "hooks").native());
}

// `path` as a path of the tree whose top is `top` ("" for the top itself), both real; none
// outside it.
std::optional<std::string> in_tree(const fs::path& path, const fs::path& top) {
  fs::path rel = path.lexically_relative(top);
  std::string text = rel.generic_string();
  if (text.empty() || text == ".." || text.starts_with("../")) return std::nullopt;
  if (text == ".") return std::string();
  return text;
}

bool in_git_folder(std::string_view rel) { return rel == ".git" || rel.starts_with(".git/"); }

// Follows the absolute `path` one name at a time as the system would, links (and a ".." after
// one) included, to the folder it names, whether that exists or not; `visit` sees every path on
// the way, each made of real names.
fs::path resolve(const fs::path& path, const std::function<void(const fs::path&)>& visit) {
  std::deque<std::string> names;
  for (const fs::path& part : path) names.push_back(part.native());
  fs::path at = "/";
  int links = 0;
  while (!names.empty()) {
    std::string name = std::move(names.front());
    names.pop_front();
    if (name.empty() || name == "." || name == "/") continue;
    if (name == "..") {
      at = at.parent_path();
      continue;
    }
    fs::path next = at / name;
    visit(next);
    struct stat st;
    if (links < 40 && ::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      std::error_code ec;
      fs::path target = fs::read_symlink(next, ec);
      if (!ec) {
        ++links;
        std::vector<std::string> inner;
        for (const fs::path& part : target) inner.push_back(part.native());
        names.insert(names.begin(), inner.begin(), inner.end());
        if (target.is_absolute()) at = "/";
        continue;
      }
    }
    at = std::move(next);
  }
  return at;
}

// Whether the tree path `path` is, holds or lies inside the folder `folder` ("" is the whole tree).
bool under(std::string_view inner, std::string_view outer) {
  return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
}

bool touches(std::string_view path, std::string_view folder) {
  return folder.empty() || path == folder || under(path, folder) || under(folder, path);
}

// What of the checkouts' trees the hooks folders pass through and end in.
struct Reach {
  // Names on the way (a link, or a folder a link could take the place of): a change of that very
  // name, or of a folder above it, leads git elsewhere.
  std::set<std::string> entries;
  // The folders hooks run from: any change in them counts.
  std::set<std::string> folders;
};

// The folders the gate's commit (run in the worktree) and merge (run in the main checkout) take
// their hooks from, and what of either tree the way to them reaches. git runs hooks in the top of
// the checkout, so a relative hooks path starts from its real folder.
struct HookFolders {
  fs::path worktree_top, main_top;
  fs::path commit, merge;
  Reach reach;

  HookFolders(const std::string& hooks_path, const fs::path& worktree, const fs::path& repo_root)
      : worktree_top(base::canonical_or_same(worktree)),
        main_top(base::canonical_or_same(repo_root)) {
    commit = folder_of(hooks_path, worktree_top);
    merge = folder_of(hooks_path, main_top);
  }

  // `file` as the page shows it: a path in one of the trees, else the whole path.
  std::string shown(const fs::path& file) const {
    std::optional<std::string> rel = in_tree(file, worktree_top);
    if (!rel) rel = in_tree(file, main_top);
    return rel ? *rel : base::lossy_utf8(file.native());
  }

 private:
  fs::path folder_of(const std::string& hooks_path, const fs::path& top) {
    const fs::path configured(hooks_path);
    fs::path end = resolve(configured.is_absolute() ? configured : top / configured,
                           [&](const fs::path& path) { note(path, false); });
    note(end, true);
    return end;
  }

  void note(const fs::path& path, bool end) {
    for (const fs::path& top : {worktree_top, main_top}) {
      std::optional<std::string> rel = in_tree(path, top);
      if (!rel || in_git_folder(*rel)) continue;
      if (!end) {
        if (!rel->empty()) reach.entries.insert(*rel);
        continue;
      }
      // husky's own folder (`.husky/_`) calls the hooks of the `.husky` around it.
      if (*rel == "_") rel->clear();
      if (rel->ends_with("/_")) rel->resize(rel->size() - 2);
      reach.folders.insert(*rel);
    }
  }
};

// The files the session changed since `merge_base` (since nothing without one), as its index
// holds them.
std::vector<std::string> staged_changes(const WorktreeGit& at,
                                        const std::optional<std::string>& merge_base,
                                        const std::map<std::string, std::string>& env) {
  std::string from;
  if (merge_base) {
    from = *merge_base;
  } else {
    GitOutput empty = run_git(at, {"hash-object", "-t", "tree", "/dev/null"}, env);
    if (!empty.success) cannot_list(empty);
    from = base::trim(empty.out);
  }
  GitOutput changed = run_git(at,
                              base::git_parsed_diff_args("diff", {"--cached", "--name-only", "-z",
                                                                  "--no-renames", from, "--"}),
                              env);
  if (!changed.success) cannot_list(changed);
  return nul_entries(changed.out);
}

// The ignored files and links in what the hooks folders reach. A hooks folder inside the worktree
// starts out as the base branch has it, so an ignored file there (or an ignored link on the way)
// is the session's too: git would run it all the same.
std::vector<std::string> ignored_in_reach(const WorktreeGit& at, const Reach& reach,
                                          const std::map<std::string, std::string>& env) {
  std::vector<std::string> args = {"--others", "--ignored", "--exclude-standard", "-z", "--"};
  bool whole_tree = false;
  for (const auto* names : {&reach.entries, &reach.folders}) {
    for (const std::string& name : *names) {
      if (name.empty()) whole_tree = true;
      args.push_back(name);
    }
  }
  if (whole_tree) args.resize(5);
  GitOutput ignored = run_git(at, base::git_parsed_listing_args("ls-files", args), env);
  if (!ignored.success) cannot_list(ignored);
  return nul_entries(ignored.out);
}

// The session's files, changed or ignored, that reach the hooks folders or the way to them, in
// order.
std::vector<std::string> changes_in_reach(const WorktreeGit& at, const Reach& reach,
                                          const std::optional<std::string>& merge_base,
                                          const std::map<std::string, std::string>& env) {
  if (reach.entries.empty() && reach.folders.empty()) return {};
  std::vector<std::string> paths = staged_changes(at, merge_base, env);
  for (std::string& path : ignored_in_reach(at, reach, env)) paths.push_back(std::move(path));
  std::set<std::string> found;
  for (const std::string& path : paths) {
    bool hit = false;
    for (const std::string& folder : reach.folders) hit = hit || touches(path, folder);
    for (const std::string& entry : reach.entries) {
      hit = hit || path == entry || under(entry, path);
    }
    if (hit) found.insert(path);
  }
  return {found.begin(), found.end()};
}

// The hooks of the gate's steps that are there to run, as the page shows them, in order.
std::vector<std::string> hooks_to_run(const HookFolders& folders, bool commits) {
  std::set<std::string> running;
  auto add = [&](const fs::path& folder, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      const fs::path file = folder / name;
      std::error_code ec;
      if (!fs::is_regular_file(file, ec) || ::access(file.c_str(), X_OK) != 0) continue;
      running.insert(folders.shown(file));
    }
  };
  if (commits) add(folders.commit, kCommitHooks);
  add(folders.merge, kMergeHooks);
  return {running.begin(), running.end()};
}

}  // namespace

std::vector<std::string> with_hooks_path(const std::string& path, std::vector<std::string> args) {
  args.insert(args.begin(), {"-c", "core.hooksPath=" + path});
  return args;
}

GateHooks gate_hooks(const WorktreeGit& at, const fs::path& repo_root,
                     const std::optional<std::string>& merge_base, bool commits,
                     const std::map<std::string, std::string>& env) {
  GateHooks hooks;
  hooks.path = configured_hooks_path(repo_root);
  const HookFolders folders(hooks.path, at.work_tree, repo_root);
  hooks.not_run = changes_in_reach(at, folders.reach, merge_base, env);
  if (!hooks.not_run.empty()) {
    hooks.path = kNoHooksPath;
    return hooks;
  }
  hooks.will_run = hooks_to_run(folders, commits);
  return hooks;
}

}  // namespace tolva_core::worktree
