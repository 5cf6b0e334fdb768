#include "tolva-core/src/converge/outside.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "base/src/files.hpp"
#include "base/src/ids.hpp"
#include "base/src/unicode.hpp"
#include "tolva-core/src/worktree/git.hpp"

namespace tolva_core::converge {
namespace {

namespace fs = std::filesystem;
using worktree::git_list;

fs::path canonical_or_self(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

// What is known of a file that is not read (a link out of the checkout, a FIFO, one over the
// size cap): a write to it still changes its size or its time.
std::string unreadable_mark(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "unreadable";
  return fmt::format("unreadable {} {} {}.{}", st.st_mode, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec);
}

}  // namespace

bool OutsideState::describe(Checkout& checkout) {
  std::optional<std::vector<std::string>> status = git_list(
      checkout.root, {"-c", "core.quotePath=false", "status", "--porcelain=v1", "-z",
                      "--untracked-files=all", "--no-renames", "--ignore-submodules=none"});
  if (!status) return false;
  for (const std::string& entry : *status) {
    // "XY path"
    if (entry.size() < 4) continue;
    std::string path = entry.substr(3);
    std::string hash = "absent";
    try {
      if (auto hashed = base::hash_worktree_file(checkout.root, path)) hash = std::move(*hashed);
    } catch (const std::exception&) {
      hash = unreadable_mark(checkout.root / path);
    }
    checkout.dirty[path] = entry.substr(0, 2) + " " + hash;
  }
  return true;
}

OutsideState OutsideState::capture(const fs::path& worktree) {
  OutsideState state;
  std::optional<std::vector<std::string>> listing =
      git_list(worktree, {"-c", "core.quotePath=false", "worktree", "list", "--porcelain", "-z"});
  if (!listing) return state;
  fs::path own = canonical_or_self(worktree);
  for (const std::string& field : *listing) {
    if (!field.starts_with("worktree ")) continue;
    fs::path root = canonical_or_self(field.substr(9));
    if (root == own) continue;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;  // a bare main folder or a pruned worktree
    Checkout checkout{root, {}};
    if (describe(checkout)) state.checkouts_.push_back(std::move(checkout));
  }
  return state;
}

std::vector<std::string> OutsideState::changed_since() const {
  std::vector<std::string> changed;
  for (const Checkout& before : checkouts_) {
    Checkout now{before.root, {}};
    if (!describe(now)) continue;
    auto report = [&](const std::string& path) {
      changed.push_back(base::lossy_utf8((before.root / path).native()));
    };
    for (const auto& [path, was] : before.dirty) {
      auto it = now.dirty.find(path);
      if (it == now.dirty.end() || it->second != was) report(path);
    }
    for (const auto& [path, is] : now.dirty) {
      if (!before.dirty.contains(path)) report(path);
    }
  }
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  return changed;
}

}  // namespace tolva_core::converge
