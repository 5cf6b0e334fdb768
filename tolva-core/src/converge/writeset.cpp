#include "tolva-core/src/converge/writeset.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <system_error>
#include <thread>

#include "base/src/error.hpp"
#include "base/src/files.hpp"
#include "base/src/git_path.hpp"
#include "base/src/ids.hpp"
#include "base/src/lines.hpp"
#include "base/src/process.hpp"
#include "base/src/scratch_index.hpp"
#include "base/src/tasks.hpp"
#include "base/src/unicode.hpp"
#include "tolva-core/src/worktree/porcelain.hpp"

namespace tolva_core::converge {
namespace {

namespace fs = std::filesystem;

struct GitResult {
  bool success = false;
  std::string out;
  std::string err;  // trimmed
};

// How one git step runs: in the worktree, optionally against a scratch index, with input, or
// through a git folder named by the caller rather than the one the worktree's `.git` names.
struct GitStep {
  std::string_view what;  // for the messages: "could not run git <what>", "git <what> failed"
  std::vector<std::string> args;
  std::optional<fs::path> index_file;
  bool must_succeed = true;
  std::optional<std::string> input;
  std::optional<fs::path> git_dir;
};

// Runs git in the worktree. Throws base::Error "could not run git <what>: <system error>" when
// it cannot start, and "git <what> failed: <stderr>" when `must_succeed` and it fails.
GitResult run_git(const fs::path& worktree, const GitStep& step) {
  base::ProcessSpec spec;
  spec.argv = base::git_argv(step.args);
  spec.cwd = worktree;
  if (step.index_file) {
    for (auto& [name, value] : base::index_file_env(*step.index_file)) spec.env[name] = value;
  }
  if (step.git_dir) {
    spec.env["GIT_DIR"] = step.git_dir->string();
    spec.env["GIT_WORK_TREE"] = worktree.string();
  }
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

// The scratch index for one measurement, so neither the snapshot's tree (staging every changed
// file) nor marking new files for the diff writes the real one. When git must say where the
// index is, that step fails as the step `what` would.
base::ScratchIndex scratch_index(const fs::path& worktree, std::string_view what) {
  return base::ScratchIndex(worktree, [&] {
    return run_git(worktree, {what, {"rev-parse", "--git-path", "index"}}).out;
  });
}

// The paths whose entry differs between the two maps, one missing from either included.
std::vector<std::string> changed_entries(const std::map<std::string, std::string>& before,
                                         const std::map<std::string, std::string>& after) {
  std::vector<std::string> changed;
  for (const auto& [path, hash] : before) {
    auto now = after.find(path);
    if (now == after.end() || now->second != hash) changed.push_back(path);
  }
  for (const auto& [path, hash] : after) {
    if (!before.contains(path)) changed.push_back(path);
  }
  std::sort(changed.begin(), changed.end());
  return changed;
}

// The snapshot's steps fail under the name callers know the snapshot by.
constexpr std::string_view kSnapshotStep = "stash create";

// Threads hashing the untracked files, at most, and the files that make one worth starting.
constexpr size_t kHashThreads = 8;
constexpr size_t kFilesPerHashThread = 64;

// Above this many bytes of names, new files are diffed together with the tracked ones rather than
// named on a command line of their own.
constexpr size_t kMaxNamedBytes = 64 * 1024;

// A scratch index for a diff, or none: without a copy the diff still shows the tracked files,
// which is more than nothing. With `git_dir` it is a copy of that git folder's index: the one
// the worktree's `.git` leads to is not to be read.
std::optional<base::ScratchIndex> try_scratch_index(const fs::path& worktree,
                                                    const std::optional<fs::path>& git_dir) {
  try {
    if (!git_dir) return scratch_index(worktree, "diff");
    const fs::path index = *git_dir / "index";
    std::error_code ec;
    if (!fs::exists(index, ec)) return std::nullopt;
    return base::ScratchIndex::of_index(index);
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

// Records `paths` as intent-to-add in `index`, which makes them part of a diff of the worktree;
// outside a sparse checkout's cone too. A file git refuses fails the step: a write set without
// it would pass the file's writes over.
void mark_intent_to_add(const fs::path& worktree, const fs::path& index,
                        const std::vector<std::string>& paths,
                        const std::optional<fs::path>& git_dir) {
  std::string names;
  for (const std::string& path : paths) {
    names += path;
    names += '\0';
  }
  run_git(worktree,
          {"add -N",
           base::git_parsed_listing_args(
               "add", {"--sparse", "-N", "--pathspec-from-file=-", "--pathspec-file-nul"}),
           index, /*must_succeed=*/true, std::move(names), git_dir});
}

// `diff_args`' diff in a copy of the worktree's index in which `marked` files are intent-to-add
// first; in the worktree's own index (the tracked files only) when no copy can be made.
GitResult diff_in_index_copy(const fs::path& worktree, std::vector<std::string> diff_args,
                             const std::vector<std::string>& marked,
                             const std::optional<fs::path>& git_dir) {
  std::optional<base::ScratchIndex> index = try_scratch_index(worktree, git_dir);
  std::optional<fs::path> index_file;
  if (index) {
    index_file = index->path();
    if (!marked.empty()) mark_intent_to_add(worktree, *index_file, marked, git_dir);
  }
  return run_git(worktree, {"diff", std::move(diff_args), index_file, true, std::nullopt, git_dir});
}

// Whether the user's git looks for copies in a diff (diff.renames set to "copies"); yes when git
// cannot say.
bool finds_copies(const fs::path& worktree, const std::optional<fs::path>& git_dir) {
  try {
    GitResult renames = run_git(worktree, {"config",
                                           {"config", "--get", "diff.renames"},
                                           std::nullopt,
                                           /*must_succeed=*/false,
                                           std::nullopt,
                                           git_dir});
    // Unset, git exits with 1 and says nothing.
    if (!renames.success) return !renames.err.empty();
    std::string value = base::to_lower(base::trim(renames.out));
    return value == "copies" || value == "copy";
  } catch (const base::Error&) {
    return true;
  }
}

// Whether a diff deletes a file, alone or as the source of a rename.
bool shows_deletion(std::string_view diff) {
  for (std::string_view header : {"deleted file mode ", "rename from "}) {
    if (diff.starts_with(header) || diff.find("\n" + std::string(header)) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The untracked, not ignored files by path; an empty text when git cannot list them.
std::string list_untracked(const fs::path& worktree,
                           const std::optional<fs::path>& git_dir = std::nullopt) {
  try {
    return run_git(worktree,
                   {"ls-files",
                    base::git_parsed_listing_args("ls-files", {"--others", "--exclude-standard"}),
                    std::nullopt, /*must_succeed=*/false, std::nullopt, git_dir})
        .out;
  } catch (const base::Error&) {
    return "";
  }
}

// The paths git lists of the worktree's ignored files one by one, the rule that tells a user's
// ignored work from what a build or an install makes again; none when git cannot list them.
std::vector<std::string> list_ignored(const fs::path& worktree,
                                      const std::optional<fs::path>& git_dir = std::nullopt) {
  std::vector<std::string> args = worktree::work_status_args();
  args.insert(args.begin(), "--no-optional-locks");  // a status may not refresh the index
  try {
    GitResult listed = run_git(worktree, {"status", std::move(args), std::nullopt,
                                          /*must_succeed=*/false, std::nullopt, git_dir});
    if (listed.success) return worktree::ignored_files(listed.out);
  } catch (const base::Error&) {
  }
  return {};
}

std::map<std::string, std::string> hash_all(const fs::path& worktree,
                                            std::vector<std::string> paths);

}  // namespace

std::optional<std::string> WriteSet::hash_file(const fs::path& worktree,
                                               std::string_view relative) {
  try {
    return base::hash_worktree_file(worktree, relative);
  } catch (const std::exception&) {
    // A link that is not followed (it leads out of the worktree, or to no regular file) is
    // what git records of it: the text it points by.
    std::error_code ec;
    const fs::path target = fs::read_symlink(worktree / relative, ec);
    if (!ec) return base::sha256_hex24("symlink " + target.native());
    return std::nullopt;
  }
}

std::map<std::string, std::string> WriteSet::untracked_with_hashes(const fs::path& worktree,
                                                                   std::string_view listing) {
  std::vector<std::string> paths;
  for (std::string_view line : base::split_lines(listing)) {
    if (base::is_blank(line)) continue;
    // git still quotes a name with a double quote, a backslash or a control character.
    paths.push_back(base::git_unquote(line));
  }
  return hash_all(worktree, std::move(paths));
}

namespace {

// Each path by its content hash, "" for a file that cannot be read; a path twice keeps one.
std::map<std::string, std::string> hash_all(const fs::path& worktree,
                                            std::vector<std::string> paths) {
  // Reading and hashing thousands of small files is mostly waiting on the file system, so the
  // files are shared out over a few threads, each taking the next unclaimed one.
  std::vector<std::string> hashes(paths.size());
  std::atomic<size_t> next = 0;
  auto hash_some = [&] {
    for (size_t i = next++; i < paths.size(); i = next++) {
      hashes[i] = WriteSet::hash_file(worktree, paths[i]).value_or("");
    }
  };
  {
    base::TaskGroup helpers;
    size_t threads = std::min<size_t>({kHashThreads, paths.size() / kFilesPerHashThread,
                                       std::max(1u, std::thread::hardware_concurrency())});
    for (size_t t = 1; t < threads; ++t) helpers.spawn(hash_some);
    hash_some();
  }
  std::map<std::string, std::string> untracked;
  for (size_t i = 0; i < paths.size(); ++i) untracked[std::move(paths[i])] = std::move(hashes[i]);
  return untracked;
}

// The tracked files as they stand, staged or not, written as one tree from a copy of the index:
// all that a stash commit holds that the diff reads, without its commits, its index tree or its
// second look at every file. The index's blobs exist (or git's own checks would have failed long
// before), so write-tree need not look each one up again.
std::string tracked_tree(const fs::path& worktree) {
  const base::ScratchIndex index = scratch_index(worktree, kSnapshotStep);
  run_git(worktree, {kSnapshotStep, {"add", "-u"}, index.path()});
  return base::trim(
      run_git(worktree, {kSnapshotStep, {"write-tree", "--missing-ok"}, index.path()}).out);
}

// The untracked files are listed and hashed while the tree is written: the two read nothing the
// other writes. A listing that fails leaves the map empty or short.
std::future<std::map<std::string, std::string>> untracked_later(const fs::path& worktree) {
  return std::async(std::launch::async, [worktree] {
    return WriteSet::untracked_with_hashes(worktree, list_untracked(worktree));
  });
}

std::future<std::map<std::string, std::string>> ignored_later(
    const fs::path& worktree, const std::optional<fs::path>& git_dir = std::nullopt) {
  return std::async(std::launch::async, [worktree, git_dir] {
    return hash_all(worktree, list_ignored(worktree, git_dir));
  });
}

}  // namespace

Snapshot WriteSet::snapshot(const fs::path& worktree) {
  Snapshot snapshot;
  // Files missing from a short untracked listing may later count as written, which errs on the
  // side of reporting more.
  std::future<std::map<std::string, std::string>> untracked = untracked_later(worktree);
  std::future<std::map<std::string, std::string>> ignored = ignored_later(worktree);
  std::future<std::optional<std::string>> head_tree =
      std::async(std::launch::async, [&]() -> std::optional<std::string> {
        try {
          GitResult head = run_git(worktree, {kSnapshotStep,
                                              {"rev-parse", "--verify", "--quiet", "HEAD^{tree}"},
                                              std::nullopt,
                                              /*must_succeed=*/false});
          if (head.success) return base::trim(head.out);
        } catch (const base::Error&) {
        }
        return std::nullopt;
      });
  std::string tree = tracked_tree(worktree);
  std::optional<std::string> head = head_tree.get();
  // Nothing changed: the diff is taken against HEAD, as with no stash.
  if (!tree.empty() && tree != head) snapshot.stash = std::move(tree);
  snapshot.untracked = untracked.get();
  snapshot.ignored = ignored.get();
  return snapshot;
}

WorktreeState WriteSet::state(const fs::path& worktree) {
  std::future<std::map<std::string, std::string>> untracked = untracked_later(worktree);
  WorktreeState state;
  state.tree = tracked_tree(worktree);
  state.untracked = untracked.get();
  return state;
}

WriteSet WriteSet::since(const fs::path& worktree, const Snapshot& snapshot,
                         const std::optional<fs::path>& git_dir) {
  std::string base = snapshot.stash.value_or("HEAD");
  auto diff_args = [&](std::vector<std::string> paths) {
    std::vector<std::string> args = {"-U0", base};
    if (!paths.empty()) {
      args.push_back("--");
      args.insert(args.end(), std::make_move_iterator(paths.begin()),
                  std::make_move_iterator(paths.end()));
    }
    return base::git_parsed_diff_args("diff", args);
  };
  // The tracked files are diffed while the untracked ones are listed and hashed: most passes
  // write no new file, and then this diff is the whole answer.
  std::future<GitResult> tracked = std::async(
      std::launch::async, [&] { return diff_in_index_copy(worktree, diff_args({}), {}, git_dir); });
  std::future<std::map<std::string, std::string>> ignored_now = ignored_later(worktree, git_dir);
  std::map<std::string, std::string> untracked_now =
      untracked_with_hashes(worktree, list_untracked(worktree, git_dir));
  auto unchanged = [&](const std::string& path, const std::optional<std::string>& now) {
    auto was = snapshot.untracked.find(path);
    return was != snapshot.untracked.end() && !was->second.empty() && now && *now == was->second;
  };
  // Only files that are new or changed since the snapshot are marked for the diff: an untracked
  // file the pass left alone would otherwise be printed whole only to be dropped again.
  std::vector<std::string> marked;
  size_t marked_bytes = 0;
  for (const auto& [path, hash] : untracked_now) {
    if (unchanged(path, hash.empty() ? std::nullopt : std::optional(hash))) continue;
    marked.push_back(path);
    marked_bytes += path.size() + 1;
  }

  PerFileCounts counts;
  if (marked.empty()) {
    counts = parse_per_file(tracked.get().out);
  } else {
    // Whether git may pair a new file with a tracked one (as a copy of a changed file) is only
    // asked when there are new files.
    std::future<bool> copies =
        std::async(std::launch::async, [&] { return finds_copies(worktree, git_dir); });
    // The marked files alone, in an index that holds nothing else: marking them and diffing them
    // reads and writes no entry of the tracked files, while the tracked diff still runs.
    std::optional<GitResult> alone;
    if (marked_bytes <= kMaxNamedBytes) {
      base::ScratchIndex own = base::ScratchIndex::empty();
      mark_intent_to_add(worktree, own.path(), marked, git_dir);
      alone =
          run_git(worktree, {"diff", diff_args(marked), own.path(), true, std::nullopt, git_dir});
    }
    GitResult tracked_diff = tracked.get();
    // git pairs a new file with a deleted one as a rename, and with a changed one as a copy when
    // it looks for copies: two separate diffs cannot see those pairs, so then the new files are
    // diffed together with the tracked ones, exactly as one diff of everything shows them.
    if (alone && !copies.get() && !shows_deletion(tracked_diff.out)) {
      counts = parse_per_file(tracked_diff.out);
      counts.merge(parse_per_file(alone->out));
    } else {
      counts = parse_per_file(diff_in_index_copy(worktree, diff_args({}), marked, git_dir).out);
    }
  }
  // A file that was untracked and is unchanged still shows when the pass added it to the index.
  std::erase_if(counts, [&](const auto& entry) {
    return !untracked_now.contains(entry.first) && snapshot.untracked.contains(entry.first) &&
           unchanged(entry.first, hash_file(worktree, entry.first));
  });
  WriteSet set = from_per_file(counts);
  set.ignored = changed_entries(snapshot.ignored, ignored_now.get());
  return set;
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
