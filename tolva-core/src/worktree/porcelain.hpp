#pragma once
// Readers of git's porcelain output: `worktree list --porcelain` and `status --porcelain`.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tolva-core/src/worktree/records.hpp"

namespace tolva_core::worktree {

// The entries of `git worktree list --porcelain` run in `listed`. An entry is completed by an
// empty line or by the end of the output, so a missing final blank line loses nothing; an entry
// without a "worktree " line is dropped. is_main compares the path with `listed` component by
// component.
std::vector<ExistingWorktree> parse_worktree_list(std::string_view output,
                                                  const std::filesystem::path& listed);

// The changed entries of `git status --porcelain`, in git's order: each non-blank line without
// its two status columns and the blank, trimmed. git's quoting and rename notation stay as git
// wrote them.
std::vector<std::string> parse_status_porcelain(std::string_view output);

// The arguments of the `git status` whose output (-z) the two readers below take: every changed,
// untracked and ignored entry, a folder that an ignore rule matches as a whole listed as that
// folder ("node_modules/") and nothing inside it, whatever the user's status settings.
std::vector<std::string> work_status_args();

// The ignored files of work_status_args' output, in git's order: every ignored entry except the
// folders listed whole. An ignored file is work the user keeps out of git (`.env`,
// `notes.local`), while a whole ignored folder is what a build or an install makes again.
std::vector<std::string> ignored_files(std::string_view status_z);

// Whether work_status_args' output lists anything that removing the worktree would lose: a
// changed, untracked or ignored entry other than an ignored folder listed whole.
bool holds_work(std::string_view status_z);

// Whether two paths name the same components ("a/b/" and "a//b" equal "a/b"); nothing is
// resolved on disk.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tolva_core::worktree
