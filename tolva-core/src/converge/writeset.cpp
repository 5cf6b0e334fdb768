#include "tolva-core/src/converge/writeset.hpp"

#include <fmt/format.h>

#include <future>
#include <system_error>

#include "base/src/error.hpp"
#include "base/src/files.hpp"
#include "base/src/git_path.hpp"
#include "base/src/ids.hpp"
#include "base/src/lines.hpp"
#include "base/src/process.hpp"
#include "base/src/scratch_index.hpp"
#include "base/src/unicode.hpp"

namespace tolva_core::converge {
namespace {

namespace fs = std::filesystem;

struct GitResult {
  bool success = false;
  std::string out;
  std::string err;  // trimmed
};

// How one git step runs: in the worktree, optionally against a scratch index and with input.
struct GitStep {
  std::string_view what;  // for the messages: "could not run git <what>", "git <what> failed"
  std::vector<std::string> args;
  std::optional<fs::path> index_file;
  bool must_succeed = true;
  std::optional<std::string> input;
};

// Runs git in the worktree. Throws base::Error "could not run git <what>: <system error>" when
// it cannot start, and "git <what> failed: <stderr>" when `must_succeed` and it fails.
GitResult run_git(const fs::path& worktree, const GitStep& step) {
  base::ProcessSpec spec;
  spec.argv = {"git"};
  spec.argv.insert(spec.argv.end(), step.args.begin(), step.args.end());
  spec.cwd = worktree;
  if (step.index_file) spec.env["GIT_INDEX_FILE"] = step.index_file->string();
  if (step.input) spec.in = base::Stdio::Pipe;
  base::Output output;
  try {
    output = base::run(std::move(spec), {}, step.input.value_or(""));
  } catch (const std::exception& e) {
    throw base::Error(fmt::format("could not run git {}: {}", step.what, e.what()));
  }
  GitResult result{output.status.success(), base::lossy_utf8(output.out),
                   base::trim(base::lossy_utf8(output.err))};
  if (step.must_succeed && !result.success) {
    throw base::Error(fmt::format("git {} failed: {}", step.what, result.err));
  }
  return result;
}

// The scratch index for one measurement, so neither the stash commit (which refreshes the index
// it reads) nor marking new files for the diff writes the real one. When git must say where the
// index is, that step fails as the step `what` would.
base::ScratchIndex scratch_index(const fs::path& worktree, std::string_view what) {
  return base::ScratchIndex(worktree, [&] {
    return run_git(worktree, {what, {"rev-parse", "--git-path", "index"}}).out;
  });
}

// The untracked, not ignored files by path; an empty text when git cannot list them.
std::string list_untracked(const fs::path& worktree) {
  try {
    return run_git(worktree,
                   {"ls-files",
                    base::git_parsed_listing_args("ls-files", {"--others", "--exclude-standard"}),
                    std::nullopt, /*must_succeed=*/false})
        .out;
  } catch (const base::Error&) {
    return "";
  }
}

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
    if (base::is_blank(line)) continue;
    // git still quotes a name with a double quote, a backslash or a control character.
    std::string path = base::git_unquote(line);
    std::string hash = hash_file(worktree, path).value_or("");
    untracked[std::move(path)] = std::move(hash);
  }
  return untracked;
}

Snapshot WriteSet::snapshot(const fs::path& worktree) {
  Snapshot snapshot;
  // The untracked files are listed and hashed while the stash commit is made: the two read
  // nothing the other writes. A listing that fails leaves the map empty or short: files that
  // were untracked then may later count as written, which errs on the side of reporting more.
  std::future<std::map<std::string, std::string>> untracked = std::async(std::launch::async, [&] {
    return untracked_with_hashes(worktree, list_untracked(worktree));
  });
  const base::ScratchIndex index = scratch_index(worktree, "stash create");
  GitResult stash = run_git(worktree, {"stash create", {"stash", "create"}, index.path()});
  std::string id = base::trim(stash.out);
  if (!id.empty()) snapshot.stash = std::move(id);
  snapshot.untracked = untracked.get();
  return snapshot;
}

WriteSet WriteSet::since(const fs::path& worktree, const Snapshot& snapshot) {
  // Only files that are new or changed since the snapshot are marked for the diff: an untracked
  // file the pass left alone would otherwise be printed whole only to be dropped again.
  std::future<std::map<std::string, std::string>> listed = std::async(std::launch::async, [&] {
    return untracked_with_hashes(worktree, list_untracked(worktree));
  });
  std::optional<base::ScratchIndex> index;
  try {
    index = scratch_index(worktree, "diff");
  } catch (const base::Error&) {
    // Without a copy the diff still shows the tracked files, which is more than nothing.
  }
  std::map<std::string, std::string> untracked_now = listed.get();
  auto unchanged = [&](const std::string& path, const std::optional<std::string>& now) {
    auto was = snapshot.untracked.find(path);
    return was != snapshot.untracked.end() && !was->second.empty() && now && *now == was->second;
  };
  std::string marks;
  for (const auto& [path, hash] : untracked_now) {
    if (unchanged(path, hash.empty() ? std::nullopt : std::optional(hash))) continue;
    marks += path;
    marks += '\0';
  }

  if (index && !marks.empty()) {
    // Intent-to-add marks make new files part of the diff below. When marking fails the diff
    // still shows the tracked files.
    try {
      run_git(worktree, {"add -N",
                         base::git_parsed_listing_args(
                             "add", {"-N", "--pathspec-from-file=-", "--pathspec-file-nul"}),
                         index->path(), /*must_succeed=*/false, std::move(marks)});
    } catch (const base::Error&) {
    }
  }
  std::string base = snapshot.stash.value_or("HEAD");
  std::optional<fs::path> index_file;
  if (index) index_file = index->path();
  GitResult diff =
      run_git(worktree, {"diff", base::git_parsed_diff_args("diff", {"-U0", base}), index_file});
  PerFileCounts counts = parse_per_file(diff.out);
  // A file that was untracked and is unchanged still shows when the pass added it to the index.
  std::erase_if(counts, [&](const auto& entry) {
    return !untracked_now.contains(entry.first) && snapshot.untracked.contains(entry.first) &&
           unchanged(entry.first, hash_file(worktree, entry.first));
  });
  return from_per_file(counts);
}

PerFileCounts WriteSet::parse_per_file(std::string_view diff) {
  PerFileCounts counts;
  std::optional<std::string> current;
  for (std::string_view line : base::split_lines(diff)) {
    if (line.size() >= 11 && line.starts_with("diff --git ")) {
      current = base::git_header_new_path(line.substr(11));
      continue;
    }
    if (line.size() >= 4 && line.starts_with("+++ ")) {
      std::string rest = base::git_patch_path(line.substr(4));
      if (rest == "/dev/null") continue;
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
