#include "pelrin-core/src/review/request.hpp"

#include <fmt/format.h>

#include <future>

#include "base/src/error.hpp"
#include "base/src/git_path.hpp"
#include "base/src/lines.hpp"
#include "base/src/unicode.hpp"
#include "pelrin-core/src/diff/globs.hpp"
#include "pelrin-core/src/review/git.hpp"

namespace pelrin_core::review {
namespace {

constexpr std::string_view kArrow = " \u2192 ";

using base::is_blank;

// Whether a git command started and succeeded; a git that cannot start counts as failure.
std::optional<GitRun> try_git(const std::filesystem::path& dir,
                              const std::vector<std::string>& args) {
  try {
    return run_git(dir, args);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool git_succeeds(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  std::optional<GitRun> run = try_git(dir, args);
  return run && run->success;
}

constexpr std::string_view kStagedTitle = "staged changes";

// The request of a collected diff, labelled with its counts.
ReviewRequest make_request(CollectedDiff collected, std::string title) {
  ReviewRequest request{.diff = std::move(collected.diff),
                        .title = std::move(title),
                        .selected = collected.selected,
                        .total = collected.total,
                        .excluded = collected.excluded,
                        .over = collected.over,
                        .left_out = std::move(collected.left_out)};
  request.label = review_label(request, 0);
  return request;
}

// Whether git's listing would show `name` as a blank line, which the selection skips: a name
// with a control character is printed quoted, so only one of plain blanks is.
bool listed_blank(std::string_view name) {
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
  }
  return is_blank(name);
}

// Applies the settings' globs, then the cap, to the changed files in listing order.
Selection select_names(std::vector<std::string> names, const config::Config& settings,
                       std::optional<uint64_t> max_files) {
  Selection selection;
  selection.total = names.size();
  // Compile once for the whole listing; an invalid list accepts every path.
  std::optional<diff::GlobSet> include = diff::build_globset(settings.include_globs);
  std::optional<diff::GlobSet> exclude = diff::build_globset(settings.exclude_globs);
  bool permissive = !include || !exclude;
  for (std::string& path : names) {
    bool accepted = permissive || ((settings.include_globs.empty() || include->matches(path)) &&
                                   !exclude->matches(path));
    if (accepted) {
      selection.files.push_back(std::move(path));
    } else {
      selection.left_out.excluded.push_back(std::move(path));
    }
  }
  selection.excluded = selection.total - selection.files.size();
  if (max_files && *max_files < selection.files.size()) {
    selection.over = selection.files.size() - *max_files;
    auto cut = selection.files.begin() + static_cast<std::ptrdiff_t>(*max_files);
    selection.left_out.over_cap.assign(std::make_move_iterator(cut),
                                       std::make_move_iterator(selection.files.end()));
    selection.files.erase(cut, selection.files.end());
  }
  return selection;
}

// The name of a "diff --git " header without a rename, given the text after that prefix:
// "a/<name> b/<name>", both sides quoted alike, so the blank between them sits in the middle.
std::optional<std::string> unmoved_header_name(std::string_view rest) {
  if (rest.size() % 2 == 0) return std::nullopt;
  size_t side = rest.size() / 2;
  if (rest[side] != ' ') return std::nullopt;
  std::string a = base::git_unquote(rest.substr(0, side));
  std::string b = base::git_unquote(rest.substr(side + 1));
  if (a.size() <= 2 || !a.starts_with("a/") || !b.starts_with("b/") ||
      std::string_view(a).substr(2) != std::string_view(b).substr(2)) {
    return std::nullopt;
  }
  return b.substr(2);
}

// The lines git prints between a "diff --git " header and the file's first hunk.
bool is_extended_header(std::string_view line) {
  static constexpr std::string_view kHeaders[] = {"index ",
                                                  "--- ",
                                                  "+++ ",
                                                  "new file mode ",
                                                  "deleted file mode ",
                                                  "old mode ",
                                                  "new mode ",
                                                  "rename from ",
                                                  "rename to ",
                                                  "copy from ",
                                                  "copy to ",
                                                  "similarity index ",
                                                  "dissimilarity index ",
                                                  "Binary files "};
  for (std::string_view header : kHeaders) {
    if (line.starts_with(header)) return true;
  }
  return false;
}

}  // namespace

config::Config engine_config(const ReviewOptions& options) {
  config::Config settings = config::Config::from_env();
  settings.include_globs = normalize_globs(options.include);
  if (options.replace_default_excludes) settings.exclude_globs.clear();
  for (std::string& glob : normalize_globs(options.exclude)) {
    settings.exclude_globs.push_back(std::move(glob));
  }
  return settings;
}

std::vector<std::string> normalize_globs(const std::vector<std::string>& globs) {
  std::vector<std::string> normalized;
  for (const std::string& entry : globs) {
    std::string glob = base::trim(entry);
    if (glob.empty()) continue;
    if (glob.ends_with("/*")) glob += "*";
    if (glob.find('/') == std::string::npos) glob = "**/" + glob;
    normalized.push_back(std::move(glob));
  }
  return normalized;
}

Selection select_files(std::string_view listing, const config::Config& settings,
                       std::optional<uint64_t> max_files) {
  std::vector<std::string> names;
  for (std::string_view line : base::split_lines(listing)) {
    if (is_blank(line)) continue;
    // git still quotes a name with a double quote, a backslash or a control character.
    names.push_back(base::git_unquote(line));
  }
  return select_names(std::move(names), settings, max_files);
}

std::optional<std::vector<std::string>> changed_files_of_patch(std::string_view diff) {
  constexpr std::string_view kGitHeader = "diff --git ";
  std::vector<std::string> files;
  std::optional<std::string_view> header;  // the current file's, after kGitHeader
  std::optional<std::string> moved_to;     // its "rename to" or "copy to" name
  bool in_hunks = false;
  auto finish_file = [&]() -> bool {
    if (!header) return true;
    std::optional<std::string> name = moved_to ? std::move(moved_to) : unmoved_header_name(*header);
    if (!name) return false;
    if (listed_blank(*name)) return true;
    // A type change is printed as the deletion and the creation of one name, listed once.
    if (files.empty() || files.back() != *name) files.push_back(std::move(*name));
    return true;
  };
  for (std::string_view line : base::split_lines(diff)) {
    if (line.starts_with(kGitHeader)) {
      if (!finish_file()) return std::nullopt;
      header = line.substr(kGitHeader.size());
      moved_to.reset();
      in_hunks = false;
      continue;
    }
    if (!header) return std::nullopt;  // text before the first file
    if (in_hunks || line.starts_with("@@")) {
      in_hunks = true;
      // Context, added and removed lines, "\ No newline", the next hunk's range; an empty
      // context line when the user's git prints those bare.
      if (line.empty() || std::string_view(" +-\\@").find(line.front()) != std::string_view::npos) {
        continue;
      }
      return std::nullopt;
    }
    if (line.starts_with("rename to ")) {
      moved_to = base::git_unquote(line.substr(10));
    } else if (line.starts_with("copy to ")) {
      moved_to = base::git_unquote(line.substr(8));
    } else if (!is_extended_header(line)) {
      return std::nullopt;
    }
  }
  if (!finish_file()) return std::nullopt;
  return files;
}

namespace {

// The whole diff's result for a selection the cap did not cut.
CollectedDiff whole_diff(std::string diff, const Selection& selection) {
  if (selection.total == 0) return CollectedDiff{};
  if (selection.files.empty()) {
    return CollectedDiff{"", 0, selection.total, selection.excluded, 0, selection.left_out};
  }
  return CollectedDiff{
      std::move(diff),   selection.files.size(), selection.total, selection.excluded, 0,
      selection.left_out};
}

}  // namespace

CollectedDiff collect_diff_with_index(const std::filesystem::path& dir,
                                      const std::optional<std::string>& range,
                                      std::optional<uint64_t> max_files,
                                      const config::Config& settings,
                                      const std::optional<std::filesystem::path>& index) {
  std::string revision = range ? *range : "--cached";
  // "--" keeps a range from being read as a file name when it names no revision.
  std::vector<std::string> whole_args = base::git_parsed_diff_args("diff", {revision, "--"});
  std::vector<std::string> listing_args =
      base::git_parsed_diff_args("diff", {revision, "--name-only", "--"});
  // A listing git could not produce is an error: reading it as "no changes" would pass a
  // broken review off as a clean one.
  if (!max_files) {
    // Without a cap the whole diff is the result, and its headers name the files, which saves
    // git computing the same diff a second time for the listing.
    std::string diff = git_with_index(dir, whole_args, index);
    std::optional<std::vector<std::string>> files = changed_files_of_patch(diff);
    Selection selection =
        files ? select_names(std::move(*files), settings, std::nullopt)
              : select_files(git_with_index(dir, listing_args, index), settings, std::nullopt);
    return whole_diff(std::move(diff), selection);
  }

  // Unless the cap cuts the selection, the diff fetched is the whole range's, so it runs beside the
  // listing instead of after it; it is stopped when it is not wanted after all.
  GitJob whole(dir, whole_args, index);
  std::string listing = git_with_index(dir, listing_args, index);
  Selection selection = select_files(listing, settings, max_files);
  if (selection.files.empty()) return whole_diff("", selection);
  if (selection.over == 0) return whole_diff(git_with_index(whole), selection);
  whole.cancel();
  // Literal pathspecs: a kept name with "*" or ":(" in it names only itself.
  std::vector<std::string> diff_args = {revision, "--"};
  diff_args.insert(diff_args.end(), selection.files.begin(), selection.files.end());
  std::string diff = git_with_index(dir, base::git_parsed_diff_args("diff", diff_args), index);
  return CollectedDiff{std::move(diff),    selection.files.size(), selection.total,
                       selection.excluded, selection.over,         std::move(selection.left_out)};
}

bool is_valid_branch_name(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  if (name.find("..") != std::string_view::npos || name.find("//") != std::string_view::npos) {
    return false;
  }
  if (name.front() == '-' || name.front() == '.') return false;
  for (size_t i = 0; i < name.size();) {
    // Invalid UTF-8 decodes as U+FFFD, which is not alphanumeric.
    char32_t c = base::next_code_point(name, i);
    if (c == U'-' || c == U'.' || c == U'/' || c == U'_') continue;
    if (!base::is_alphanumeric(c)) return false;
  }
  return true;
}

std::string resolve_branch(std::string_view name, const std::filesystem::path& repo) {
  std::string branch(name);
  if (git_succeeds(repo, {"rev-parse", "--verify", branch})) return branch;
  if (git_succeeds(repo, {"rev-parse", "--verify", "origin/" + branch})) return "origin/" + branch;
  return branch;
}

std::string detect_base_branch(const std::filesystem::path& repo) {
  return git_succeeds(repo, {"rev-parse", "--verify", "main"}) ? "main" : "master";
}

std::string get_current_branch(const std::filesystem::path& repo) {
  std::optional<GitRun> run = try_git(repo, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!run) return "HEAD";
  return base::trim(run->out);
}

std::string file_note(const FileCounts& counts) {
  if (counts.excluded == 0 && counts.over == 0 && counts.over_budget == 0) {
    return fmt::format("{} files", counts.selected);
  }
  uint64_t reviewed = counts.selected - std::min(counts.over_budget, counts.selected);
  std::string note = fmt::format("{} of {} files", reviewed, counts.total);
  if (counts.excluded != 0) note += fmt::format(", {} excluded", counts.excluded);
  if (counts.over != 0) note += fmt::format(", {} over --max-files", counts.over);
  if (counts.over_budget != 0) note += fmt::format(", {} over the size limit", counts.over_budget);
  return note;
}

std::string review_label(const ReviewRequest& request, uint64_t over_budget) {
  FileCounts counts{request.selected, request.total, request.excluded, request.over, over_budget};
  if (request.title == kStagedTitle) {
    return fmt::format("Reviewing staged changes ({})", file_note(counts));
  }
  return fmt::format("Reviewing: {} ({})", request.title, file_note(counts));
}

ReviewRequest prepare_branch_review(const std::filesystem::path& repo,
                                    const std::optional<std::string>& head,
                                    const std::optional<std::string>& base,
                                    const ReviewOptions& options) {
  if (head && !is_valid_branch_name(*head)) {
    throw base::Error("Invalid branch name: '" + *head +
                      "'. Use only alphanumeric, slashes, hyphens, underscores, dots.");
  }
  if (base && !is_valid_branch_name(*base)) {
    throw base::Error("Invalid base branch name: '" + *base +
                      "'. Use only alphanumeric, slashes, hyphens, underscores, dots.");
  }
  config::Config settings = engine_config(options);
  auto collect = [&](const std::string& base_name, const std::string& head_name) {
    return collect_diff_with_index(repo, base_name + "..." + head_name, options.max_files, settings,
                                   std::nullopt);
  };
  // A name git knows is what the lookups would return, and the range's diff only succeeds when
  // both names are known: so the names as given ("main" for no base) are tried first, and the
  // lookups, each one or two short git runs, are paid only when that diff fails.
  std::string base_name = base ? *base : "main";
  std::string head_name = head ? *head : get_current_branch(repo);
  CollectedDiff collected;
  try {
    collected = collect(base_name, head_name);
  } catch (const base::Error&) {
    // Looked up side by side; neither lookup fails.
    std::future<std::string> head_lookup = std::async(
        std::launch::async, [&] { return head ? resolve_branch(*head, repo) : head_name; });
    std::string base_found = base ? resolve_branch(*base, repo) : detect_base_branch(repo);
    std::string head_found = head_lookup.get();
    // The same range again would fail the same way.
    if (base_found == base_name && head_found == head_name) throw;
    base_name = std::move(base_found);
    head_name = std::move(head_found);
    collected = collect(base_name, head_name);
  }
  if (collected.total == 0) {
    throw NothingToReview(fmt::format("No changes found between {} and {}", base_name, head_name));
  }
  if (collected.selected == 0) {
    throw NothingToReview(
        fmt::format("All {} files were excluded by filters. Adjust --filter or --exclude options.",
                    collected.total));
  }
  if (is_blank(collected.diff)) {
    throw NothingToReview(
        fmt::format("No changes found in filtered files between {} and {}", base_name, head_name));
  }
  std::string title = base_name + std::string(kArrow) + head_name;
  return make_request(std::move(collected), std::move(title));
}

ReviewRequest prepare_staged_review(const std::filesystem::path& repo,
                                    const ReviewOptions& options) {
  config::Config settings = engine_config(options);
  CollectedDiff collected =
      collect_diff_with_index(repo, std::nullopt, options.max_files, settings, std::nullopt);
  if (collected.total == 0) throw NothingToReview("No staged changes to review");
  if (collected.selected == 0) {
    throw NothingToReview(fmt::format(
        "All {} staged files were excluded by filters. Adjust --filter or --exclude options.",
        collected.total));
  }
  if (is_blank(collected.diff)) throw NothingToReview("No changes found in filtered staged files");
  return make_request(std::move(collected), std::string(kStagedTitle));
}

ReviewRequest prepare_worktree_review(const std::filesystem::path& worktree,
                                      const std::optional<std::string>& base,
                                      const ReviewOptions& options,
                                      const std::optional<std::string>& head) {
  if (base && !is_valid_branch_name(*base)) {
    throw base::Error("Invalid base branch name: '" + *base + "'.");
  }
  config::Config settings = engine_config(options);
  auto merge_base_with = [&](const std::string& name) -> std::optional<std::string> {
    std::optional<GitRun> run = try_git(worktree, {"merge-base", name, "HEAD"});
    if (!run || !run->success || is_blank(run->out)) return std::nullopt;
    return base::trim(run->out);
  };
  // git finds a merge base only with a name it resolves, which is what the lookup would give:
  // so the name as given ("main" for none) is tried first, and the lookup, one or two short git
  // runs, is paid only when there is no merge base with it.
  std::string base_name = base ? *base : "main";
  std::optional<std::string> merge_base = merge_base_with(base_name);
  if (!merge_base) {
    std::string found = base ? resolve_branch(*base, worktree) : detect_base_branch(worktree);
    if (found != base_name) {
      base_name = std::move(found);
      merge_base = merge_base_with(base_name);
    }
  }
  std::string start = merge_base.value_or(base_name);

  CollectedDiff collected;
  {
    // Deleted when this block ends, whether collecting succeeded or threw.
    base::ScratchIndex scratch = scratch_index_with_untracked(worktree);
    collected =
        collect_diff_with_index(worktree, start, options.max_files, settings, scratch.path());
  }
  if (collected.total == 0) {
    throw NothingToReview(fmt::format("No changes found against {}", base_name));
  }
  if (collected.selected == 0) {
    throw NothingToReview(
        fmt::format("All {} files were excluded by filters. Adjust --filter or --exclude options.",
                    collected.total));
  }
  if (is_blank(collected.diff)) throw NothingToReview("No changes found in filtered files");
  std::string head_name = head ? *head : get_current_branch(worktree);
  std::string title = base_name + std::string(kArrow) + head_name;
  return make_request(std::move(collected), std::move(title));
}

}  // namespace pelrin_core::review
