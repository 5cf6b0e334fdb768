#include "tolva-desktop/src/commands/support/worktree_upkeep.hpp"

#include <fmt/format.h>

#include <set>
#include <system_error>

#include "base/src/error.hpp"
#include "base/src/files.hpp"
#include "base/src/git_path.hpp"
#include "base/src/process.hpp"
#include "base/src/unicode.hpp"
#include "tolva-core/src/session/id.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-core/src/worktree/git.hpp"
#include "tolva-core/src/worktree/layout.hpp"
#include "tolva-core/src/worktree/porcelain.hpp"

namespace tolva_desktop::commands {

namespace fs = std::filesystem;
using tolva_core::worktree::GitOutput;
using tolva_core::worktree::run_git;

namespace {

// The session, other than the one whose adoption marker is `own_marker`, that `folder` (canonical)
// already belongs to: a worktree this application made for it under the worktrees root, or one
// its adoption marker names. None when the folder is no other session's.
std::optional<std::string> owning_session(const fs::path& folder, const fs::path& own_marker) {
  fs::path root = tolva_core::worktree::worktrees_root();
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;  // no worktrees root yet: nothing belongs to any session
  const fs::path own_folder = own_marker.parent_path() / own_marker.stem();
  if (folder.parent_path().parent_path() == canonical_root &&
      folder != base::canonical_or_same(own_folder)) {
    return base::lossy_utf8(folder.filename().native());
  }
  fs::directory_iterator repos(canonical_root, ec);
  for (; !ec && repos != fs::directory_iterator(); repos.increment(ec)) {
    std::error_code entry_ec;
    if (!repos->is_directory(entry_ec)) continue;
    fs::directory_iterator entries(repos->path(), entry_ec);
    for (; !entry_ec && entries != fs::directory_iterator(); entries.increment(entry_ec)) {
      const fs::path& marker = entries->path();
      if (marker.extension() != ".adopted" || marker.filename() == own_marker.filename()) {
        continue;
      }
      auto named = tolva_core::worktree::read_adoption_marker(marker);
      if (named && base::canonical_or_same(*named) == folder) {
        return base::lossy_utf8(marker.stem().native());
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::string adopt_worktree(const tolva_core::worktree::WorktreeManager& manager,
                           std::string_view session_id, const std::string& path) {
  base::refuse_nul(path, "a worktree path");
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) {
    throw base::Error(base::os_error_text(ec.value()))
        .context(fmt::format("No such worktree: {}", path));
  }
  if (tolva_core::worktree::same_components(canonical, manager.repo_root())) {
    throw base::Error(
        "That is the repository itself, not a worktree. An agent working there would edit your "
        "live checkout.");
  }
  std::string text = base::lossy_utf8(canonical.native());
  if (!fs::exists(fs::symlink_status(canonical / ".git", ec))) {
    throw base::Error(fmt::format("{} is not a git worktree", text));
  }
  // A checkout of another repository would have the merge gate commit that repository's edits
  // and merge into this one's base: only worktrees that share the repository's git folder.
  auto theirs = tolva_core::worktree::common_git_dir(canonical);
  auto ours = tolva_core::worktree::common_git_dir(manager.repo_root());
  if (!theirs || !ours || !tolva_core::worktree::same_components(*theirs, *ours)) {
    throw base::Error(fmt::format("{} is not a worktree of {}", text,
                                  base::lossy_utf8(manager.repo_root().native())));
  }
  fs::path marker = manager.adoption_marker(session_id);
  if (auto owner = owning_session(canonical, marker)) {
    throw base::Error(fmt::format(
        "{} is the worktree of another session ({}); a merge from here would commit that "
        "session's work",
        text, *owner));
  }
  if ((ec = base::create_private_dirs(marker.parent_path()))) {
    throw base::Error(base::os_error_text(ec.value()))
        .context("Failed to create worktrees directory");
  }
  // The worktrees folder holds the session worktrees themselves, which agents write in.
  try {
    base::write_file_atomic_no_follow(marker, text);
  } catch (base::Error& e) {
    throw std::move(e).context("Failed to record the adopted worktree");
  }
  return text;
}

bool is_clean_worktree(const fs::path& folder) {
  base::ProcessSpec spec;
  spec.argv = base::git_argv(tolva_core::worktree::work_status_args());
  spec.cwd = folder;
  // Asking must not rewrite the worktree's index.
  spec.env["GIT_OPTIONAL_LOCKS"] = std::string("0");
  try {
    base::Output out = base::run(std::move(spec));
    return out.status.success() && !tolva_core::worktree::holds_work(out.out);
  } catch (const base::Error&) {
    return false;
  }
}

IgnoredFiles ignored_files(const tolva_core::worktree::WorktreeManager& manager,
                           std::string_view session_id) {
  IgnoredFiles answer;
  answer.files = manager.ignored_files(session_id);
  answer.total = answer.files.size();
  if (answer.files.size() > IgnoredFiles::kShown) answer.files.resize(IgnoredFiles::kShown);
  return answer;
}

namespace {

// A `.git` file holds one path; anything near this size is not one.
constexpr uint64_t kMaxPointerFileBytes = 65536;

// The repository a worktree's `.git` file points into, when it names one.
std::optional<fs::path> owning_repository(const fs::path& entry) {
  std::optional<std::string> text;
  try {
    // The agent's own folder: what it put there is not read through a link or a FIFO, nor whole.
    text = base::read_worktree_file(entry, ".git", kMaxPointerFileBytes);
  } catch (const base::Error&) {
    return std::nullopt;
  }
  if (!text || !text->starts_with("gitdir: ")) return std::nullopt;
  std::string_view gitdir = std::string_view(*text).substr(8);
  size_t cut = gitdir.find("/.git/worktrees/");
  std::string rest = base::trim(cut == std::string_view::npos ? gitdir : gitdir.substr(0, cut));
  std::error_code ec;
  if (rest.empty() || !fs::is_directory(rest, ec)) return std::nullopt;
  return fs::path(rest);
}

// Removes one orphaned worktree; whether it is gone.
bool remove_orphan(const fs::path& entry) {
  if (auto repo = owning_repository(entry)) {
    bool removed = false;
    try {
      removed = run_git(*repo, {"worktree", "remove", "--force", entry.native()}).success;
    } catch (const base::Error&) {
    }
    try {
      run_git(*repo, {"worktree", "prune"});
    } catch (const base::Error&) {
    }
    if (removed) return true;
  }
  std::error_code ec;
  fs::remove_all(entry, ec);
  return !ec;
}

}  // namespace

CleanupReport clean_orphan_worktrees() {
  // Every stored session is live, however many there are, under the folder name its id gives.
  std::set<std::string> live;
  for (const auto& session : tolva_core::session::SessionManager().load_index().sessions) {
    if (tolva_core::session::is_session_id(session.id)) {
      live.insert(tolva_core::worktree::sanitize(session.id));
    }
  }
  CleanupReport report;
  fs::path root = tolva_core::worktree::worktrees_root();
  std::error_code ec;
  fs::directory_iterator repos(root, ec);
  if (ec) return report;
  for (; repos != fs::directory_iterator(); repos.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (repos->is_symlink(entry_ec) || !repos->is_directory(entry_ec)) continue;
    fs::directory_iterator entries(repos->path(), entry_ec);
    if (entry_ec) continue;
    for (; entries != fs::directory_iterator(); entries.increment(entry_ec)) {
      if (entry_ec) break;
      const fs::path entry = entries->path();
      if (live.contains(entry.filename().string())) continue;
      std::error_code probe;
      // A link is not a folder we made: whatever it points to is left alone.
      bool worktree = !fs::is_symlink(fs::symlink_status(entry, probe)) &&
                      fs::is_regular_file(entry / ".git", probe);
      if (!worktree) {
        fmt::print(stderr, "tolva: {} is not a worktree; left alone\n",
                   base::lossy_utf8(entry.native()));
        ++report.failed;
      } else if (!is_clean_worktree(entry)) {
        ++report.kept_with_changes;
      } else if (remove_orphan(entry)) {
        ++report.removed;
      } else {
        ++report.failed;
      }
    }
  }
  return report;
}

}  // namespace tolva_desktop::commands
