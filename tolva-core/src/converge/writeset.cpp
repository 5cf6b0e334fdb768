#include "tolva-core/src/converge/writeset.hpp"

#include <fmt/format.h>

#include <system_error>

#include "base/src/error.hpp"
#include "base/src/files.hpp"
#include "base/src/ids.hpp"
#include "base/src/lines.hpp"
#include "base/src/process.hpp"
#include "base/src/unicode.hpp"

namespace tolva_core::converge {
namespace {

namespace fs = std::filesystem;

struct GitResult {
  bool success = false;
  std::string out;
  std::string err;  // trimmed
};

// Runs git in the worktree. Throws base::Error "could not run git <what>: <system error>" when
// it cannot start, and "git <what> failed: <stderr>" when `must_succeed` and it fails.
GitResult run_git(const fs::path& worktree, std::string_view what,
                  const std::vector<std::string>& args,
                  const std::optional<fs::path>& index_file = std::nullopt,
                  bool must_succeed = true) {
  base::ProcessSpec spec;
  spec.argv = {"git"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = worktree;
  if (index_file) spec.env["GIT_INDEX_FILE"] = index_file->string();
  base::Output output;
  try {
    output = base::run(std::move(spec));
  } catch (const std::exception& e) {
    throw base::Error(fmt::format("could not run git {}: {}", what, e.what()));
  }
  GitResult result{output.status.success(), base::lossy_utf8(output.out),
                   base::trim(base::lossy_utf8(output.err))};
  if (must_succeed && !result.success) {
    throw base::Error(fmt::format("git {} failed: {}", what, result.err));
  }
  return result;
}

// A private copy of the worktree's index for one measurement, removed when it goes out of scope,
// so marking new files for the diff never touches the index the user and the agent work with.
// None when the copy cannot be made; the diff then shows tracked files only.
class ScratchIndex {
 public:
  static std::optional<fs::path> make(const fs::path& worktree) {
    GitResult where;
    try {
      where = run_git(worktree, "rev-parse", {"rev-parse", "--git-path", "index"});
    } catch (const base::Error&) {
      return std::nullopt;
    }
    fs::path real = base::trim(where.out);
    if (real.empty()) return std::nullopt;
    if (real.is_relative()) real = worktree / real;
    fs::path scratch = real;
    scratch += ".tolva-writeset-" + base::uuid_v4().substr(0, 8);
    std::error_code ec;
    bool exists = fs::exists(real, ec);
    if (ec) return std::nullopt;
    if (exists && !fs::copy_file(real, scratch, ec)) {
      fs::remove(scratch, ec);
      return std::nullopt;
    }
    return scratch;
  }

  explicit ScratchIndex(const fs::path& worktree) : path_(make(worktree)) {}
  ~ScratchIndex() {
    std::error_code ec;
    if (path_) fs::remove(*path_, ec);
  }
  ScratchIndex(const ScratchIndex&) = delete;
  ScratchIndex& operator=(const ScratchIndex&) = delete;

  const std::optional<fs::path>& path() const { return path_; }

 private:
  std::optional<fs::path> path_;
};

}  // namespace

std::optional<std::string> WriteSet::hash_file(const fs::path& worktree,
                                               std::string_view relative) {
  try {
    auto bytes = base::read_file_if_exists(worktree / relative);
    if (!bytes) return std::nullopt;
    return base::sha256_hex24(*bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::map<std::string, std::string> WriteSet::untracked_with_hashes(const fs::path& worktree,
                                                                   std::string_view listing) {
  std::map<std::string, std::string> untracked;
  for (std::string_view line : base::split_lines(listing)) {
    if (base::trim(line).empty()) continue;
    untracked[std::string(line)] = hash_file(worktree, line).value_or("");
  }
  return untracked;
}

Snapshot WriteSet::snapshot(const fs::path& worktree) {
  Snapshot snapshot;
  GitResult stash = run_git(worktree, "stash create", {"stash", "create"});
  std::string id = base::trim(stash.out);
  if (!id.empty()) snapshot.stash = std::move(id);
  // A listing that fails leaves the map empty or short: files that were untracked then may later
  // count as written, which errs on the side of reporting more.
  try {
    GitResult listing =
        run_git(worktree, "ls-files", {"ls-files", "--others", "--exclude-standard"}, std::nullopt,
                /*must_succeed=*/false);
    snapshot.untracked = untracked_with_hashes(worktree, listing.out);
  } catch (const base::Error&) {
  }
  return snapshot;
}

WriteSet WriteSet::since(const fs::path& worktree, const Snapshot& snapshot) {
  ScratchIndex index(worktree);
  if (index.path()) {
    // Intent-to-add marks make new files part of the diff below. When marking fails the diff
    // still shows the tracked files, which is more than nothing.
    try {
      run_git(worktree, "add -A -N", {"add", "-A", "-N"}, index.path(), /*must_succeed=*/false);
    } catch (const base::Error&) {
    }
  }
  std::string base = snapshot.stash.value_or("HEAD");
  // Fixed output form whatever the user's diff settings (colour, external tools, prefixes).
  GitResult diff = run_git(
      worktree, "diff",
      {"diff", "--no-color", "--no-ext-diff", "--src-prefix=a/", "--dst-prefix=b/", "-U0", base},
      index.path());
  PerFileCounts counts = parse_per_file(diff.out);
  for (auto it = counts.begin(); it != counts.end();) {
    auto was = snapshot.untracked.find(it->first);
    bool unchanged = false;
    if (was != snapshot.untracked.end() && !was->second.empty()) {
      auto now = hash_file(worktree, it->first);
      unchanged = now && *now == was->second;
    }
    it = unchanged ? counts.erase(it) : std::next(it);
  }
  return from_per_file(counts);
}

PerFileCounts WriteSet::parse_per_file(std::string_view diff) {
  PerFileCounts counts;
  std::optional<std::string> current;
  for (std::string_view line : base::split_lines(diff)) {
    if (line.size() >= 11 && line.starts_with("diff --git ")) {
      size_t b = line.find(" b/", 11);
      if (b == std::string_view::npos) {
        current.reset();
      } else {
        current = base::trim(line.substr(b + 3));
      }
      continue;
    }
    if (line.size() >= 4 && line.starts_with("+++ ")) {
      std::string rest = base::trim(line.substr(4));
      if (rest == "/dev/null") continue;
      if (rest.starts_with("b/")) rest.erase(0, 2);
      current = std::move(rest);
      continue;
    }
    if (line.empty() || !current || current->empty()) continue;
    if (line.starts_with('-') && !line.starts_with("---")) {
      ++counts[*current].second;
    } else if (line.starts_with('+') && !line.starts_with("+++")) {
      ++counts[*current].first;
    }
  }
  return counts;
}

WriteSet WriteSet::from_per_file(const PerFileCounts& counts) {
  WriteSet set;
  for (const auto& [path, pair] : counts) {
    set.paths.push_back(path);
    set.added += pair.first;
    set.removed += pair.second;
  }
  return set;
}

}  // namespace tolva_core::converge
