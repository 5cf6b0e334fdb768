/*
 * Runs git through base::run and shapes what it leaves behind. The run_git overloads all end in
 * the one that takes a folder and an environment, which throws only when the run itself fails and
 * otherwise reports the exit status. git_list goes its own way: it folds both kinds of failure
 * into an empty optional and keeps the output's raw bytes.
 */
#include "tolva-core/src/worktree/git.hpp"

#include "base/src/error.hpp"
#include "base/src/git_path.hpp"
#include "base/src/process.hpp"
#include "base/src/unicode.hpp"

namespace tolva_core::worktree {

std::string debug_args(const std::vector<std::string>& args) {
  std::string text = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text += ", ";
    text += base::debug_quote(args[i]);
  }
  return text + "]";
}

GitOutput run_git(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  return run_git(folder, args, {});
}

GitOutput run_git(const std::filesystem::path& folder, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env) {
  base::ProcessSpec spec;
  spec.argv = base::git_argv(args);
  spec.cwd = folder;
  for (const auto& [name, value] : env) spec.env[name] = value;
  // A git command that reads standard input meets its end at once instead of waiting on ours.
  spec.in = base::Stdio::Null;
  spec.out = base::Stdio::Pipe;
  spec.err = base::Stdio::Pipe;
  base::Output output;
  try {
    output = base::run(std::move(spec));
  } catch (base::Error& e) {
    throw std::move(e).context("Failed to run git " + debug_args(args));
  }
  return GitOutput{base::lossy_utf8(output.out), output.status.success(),
                   base::lossy_utf8(output.err)};
}

std::optional<std::vector<std::string>> git_list(const std::filesystem::path& folder,
                                                 const std::vector<std::string>& args) {
  base::ProcessSpec spec;
  spec.argv = base::git_argv(args);
  spec.cwd = folder;
  base::Output output;
  try {
    output = base::run(std::move(spec));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!output.status.success()) return std::nullopt;
  // Split from the raw output, not from lossy text: a replaced byte would make an entry name a
  // different file.
  return nul_entries(output.out);
}

// For a, NUL, NUL, b the ends found are 1, 2 and none: the second entry is empty and skipped, and
// the last runs to the end of the output, giving a and b.
std::vector<std::string> nul_entries(std::string_view output) {
  std::vector<std::string> entries;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t end = output.find('\0', pos);
    if (end == std::string_view::npos) end = output.size();
    if (end > pos) entries.emplace_back(output.substr(pos, end - pos));
    pos = end + 1;
  }
  return entries;
}

GitOutput run_git(const WorktreeGit& at, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env) {
  // These are options of git itself, so they must stand before the subcommand in args.
  std::vector<std::string> full = {"--git-dir=" + at.git_dir.native(),
                                   "--work-tree=" + at.work_tree.native()};
  full.insert(full.end(), args.begin(), args.end());
  return run_git(at.work_tree, full, env);
}

base::ScratchIndex scratch_index(const WorktreeGit& at) {
  return base::with_context("Failed to prepare the diff index", [&] {
    return base::ScratchIndex(at.work_tree, [&] {
      // A failed lookup throws git's own message, which with_context then wraps.
      GitOutput located = run_git(at, {"rev-parse", "--git-path", "index"});
      if (!located.success) throw base::Error(base::trim(located.err));
      return located.out;
    });
  });
}

}  // namespace tolva_core::worktree
