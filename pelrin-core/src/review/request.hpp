#pragma once
// The review request: a branch range, the staged changes or a session worktree turned into a diff
// to review, with its label, title and file counts.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "pelrin-core/src/config/config.hpp"
#include "pelrin-core/src/review/left_out.hpp"

namespace pelrin_core::review {

// What the caller asks of one review; default-constructed options are the defaults.
struct ReviewOptions {
  std::optional<uint64_t> max_files;      // cap on the files whose diff is fetched
  std::vector<std::string> include;       // replace the settings' include list (normalised)
  std::vector<std::string> exclude;       // appended to the settings' exclude list (normalised)
  bool replace_default_excludes = false;  // empty the settings' exclude list first
};

// The counts every road reports: files listed, selected, rejected by globs, cut by the cap.
struct FileCounts {
  uint64_t selected = 0;
  uint64_t total = 0;
  uint64_t excluded = 0;
  uint64_t over = 0;
  uint64_t over_budget = 0;  // of the selected files, those packing left out
};

struct ReviewRequest {
  std::string diff;   // exactly as git printed it
  std::string label;  // "Reviewing: main → feature (4 files)"
  std::string title;  // "main → feature" or "staged changes"
  uint64_t selected = 0;
  uint64_t total = 0;
  uint64_t excluded = 0;
  uint64_t over = 0;
  LeftOut left_out;  // the names of the excluded and the capped files
};

struct CollectedDiff {
  std::string diff;
  uint64_t selected = 0;
  uint64_t total = 0;
  uint64_t excluded = 0;
  uint64_t over = 0;
  LeftOut left_out;
};

struct Selection {
  std::vector<std::string> files;  // in listing order
  uint64_t total = 0;
  uint64_t excluded = 0;
  uint64_t over = 0;
  LeftOut left_out;  // the rejected and the capped names
};

// The review settings of one review: the environment's, with the include list replaced by the
// options' (so INCLUDE_GLOBS never reaches a review), the excludes emptied when asked, and the
// options' excludes appended.
config::Config engine_config(const ReviewOptions& options);

// Trims each entry, drops empty ones, turns a trailing "/*" into "/**" and prefixes "**/" to an
// entry without "/".
std::vector<std::string> normalize_globs(const std::vector<std::string>& globs);

// Selects the listed paths (one per line, C-quoted names unquoted) that the settings' globs
// accept, then applies the cap.
Selection select_files(std::string_view listing, const config::Config& settings,
                       std::optional<uint64_t> max_files);

// The changed files of a diff as `git diff --name-only` of the same range and settings lists
// them, in diff order: each file section's new-side name with git's quoting undone, a file whose
// type changed (printed as a deletion and a creation) once. None when the diff holds anything
// but the file sections of two trees (an unmerged path, a submodule shown as its log), or a
// header this cannot read; the caller then asks git for the listing.
std::optional<std::vector<std::string>> changed_files_of_patch(std::string_view diff);

// Lists the changed paths of `range` (none: the staged changes), selects them and fetches their
// diff, with GIT_INDEX_FILE set to `index` when given. Without a cap the files are read from the
// whole diff's own headers when it allows (changed_files_of_patch), else listed by git. Every git
// run has a fixed form whatever the user's git configuration (base::git_parsed_diff_args), and
// listed names are unquoted. A listing or diff git could not produce is an error (never "no
// changes").
CollectedDiff collect_diff_with_index(const std::filesystem::path& dir,
                                      const std::optional<std::string>& range,
                                      std::optional<uint64_t> max_files,
                                      const config::Config& settings,
                                      const std::optional<std::filesystem::path>& index);

// 1 to 256 bytes of letters, digits and "-._/" of any script, without ".." or "//", not starting
// with "-" or ".".
bool is_valid_branch_name(std::string_view name);
// The name when git knows it, else "origin/<name>" when that exists, else the name unchanged.
std::string resolve_branch(std::string_view name, const std::filesystem::path& repo);
// "main" when it exists, else "master".
std::string detect_base_branch(const std::filesystem::path& repo);
// The checked-out branch ("HEAD" when detached or git cannot start; empty when git fails).
std::string get_current_branch(const std::filesystem::path& repo);

// "4 files", or "3 of 10 files, 5 excluded, 2 over --max-files", or, once packing left files out,
// "1 of 10 files, 5 excluded, 2 over --max-files, 2 over the size limit": the first figure is
// always the files the reviewer is given.
std::string file_note(const FileCounts& counts);
// The request's label with the files packing left out counted: "Reviewing: main → feature (...)"
// or, for the staged changes, "Reviewing staged changes (...)".
std::string review_label(const ReviewRequest& request, uint64_t over_budget);

// What the prepare functions throw when there is nothing to review: no changes at all, or none
// left once the filters have chosen. Callers that take an empty change for a clean result catch
// this type; its text is the one users see.
class NothingToReview : public base::Error {
 public:
  using base::Error::Error;
};

// The changes of `head` (default: the current branch) since it forked from `base` (default:
// main or master). Throws NothingToReview when there are none to review, base::Error otherwise.
ReviewRequest prepare_branch_review(const std::filesystem::path& repo,
                                    const std::optional<std::string>& head,
                                    const std::optional<std::string>& base,
                                    const ReviewOptions& options = {});
// The staged changes; NothingToReview when there are none to review.
ReviewRequest prepare_staged_review(const std::filesystem::path& repo,
                                    const ReviewOptions& options = {});
// Everything the worktree changed against its merge base with `base`, untracked files included;
// the worktree's own index and files are never written. NothingToReview when there are none to
// review. `head` is the worktree's branch as `git rev-parse --abbrev-ref HEAD` there gives it,
// for the title, when the caller has asked git already.
ReviewRequest prepare_worktree_review(const std::filesystem::path& worktree,
                                      const std::optional<std::string>& base,
                                      const ReviewOptions& options = {},
                                      const std::optional<std::string>& head = std::nullopt);

}  // namespace pelrin_core::review
