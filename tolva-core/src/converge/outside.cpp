#include "tolva-core/src/converge/outside.hpp"

#include <algorithm>
#include <system_error>

#include "base/src/files.hpp"
#include "base/src/ids.hpp"
#include "base/src/process.hpp"
#include "base/src/unicode.hpp"

namespace tolva_core::converge {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> git_out(const fs::path& cwd, std::vector<std::string> args) {
  base::ProcessSpec spec;
  spec.argv = {"git", "-c", "core.fsmonitor=false", "-c", "core.quotePath=false"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = cwd;
  try {
    base::Output out = base::run(std::move(spec));
    if (!out.status.success()) return std::nullopt;
    return std::move(out.out);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The NUL-separated fields of -z output.
std::vector<std::string> fields(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

fs::path canonical_or_self(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

}  // namespace

bool OutsideState::describe(Checkout& checkout) {
  std::optional<std::string> status =
      git_out(checkout.root, {"status", "--porcelain=v1", "-z", "--untracked-files=all",
                              "--no-renames", "--ignore-submodules=none"});
  if (!status) return false;
  for (const std::string& entry : fields(*status)) {
    // "XY path"
    if (entry.size() < 4) continue;
    std::string path = entry.substr(3);
    std::string hash = "absent";
    try {
      if (auto bytes = base::read_file_if_exists(checkout.root / path)) {
        hash = base::sha256_hex24(*bytes);
      }
    } catch (const std::exception&) {
      hash = "unreadable";
    }
    checkout.dirty[path] = entry.substr(0, 2) + " " + hash;
  }
  return true;
}

OutsideState OutsideState::capture(const fs::path& worktree) {
  OutsideState state;
  std::optional<std::string> listing = git_out(worktree, {"worktree", "list", "--porcelain", "-z"});
  if (!listing) return state;
  fs::path own = canonical_or_self(worktree);
  for (const std::string& field : fields(*listing)) {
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
