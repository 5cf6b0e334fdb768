#pragma once
// Reading git's diff and listing output whatever the user's git configuration: the arguments that
// fix its form, and the paths in it as bytes again.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// The whole argument list of a git run Tolva starts: "git", then `-c core.fsmonitor=false`, then
// `args`. A file-system monitor is a program named in git configuration that a worktree's own
// git folder can set; nothing of ours ever asks for one.
std::vector<std::string> git_argv(const std::vector<std::string>& args);

// The argument list (after "git") of a diff whose output is parsed: `subcommand` ("diff", "show")
// with colour, external diff drivers, textconv filters, diff.relative and custom or missing
// prefixes switched off, names printed as they are (core.quotePath=false) and pathspecs taken
// literally, then `args` (revisions, options, "--" and paths):
//   -c core.quotePath=false --literal-pathspecs <subcommand> --no-color --no-ext-diff
//   --no-textconv --no-relative --src-prefix=a/ --dst-prefix=b/ <args...>
std::vector<std::string> git_parsed_diff_args(std::string_view subcommand,
                                              const std::vector<std::string>& args);

// The same for a listing that is not a diff (ls-files, status): names as they are, pathspecs
// literal, no diff options:
//   -c core.quotePath=false --literal-pathspecs <subcommand> <args...>
std::vector<std::string> git_parsed_listing_args(std::string_view subcommand,
                                                 const std::vector<std::string>& args);

// A name as git prints it, C-quoted when it holds a double quote, a backslash or a control
// character ("a\"b", "tab\there", octal escapes for other bytes): the name's own bytes. Text that
// is not one whole quoted name is returned unchanged.
std::string git_unquote(std::string_view text);

// The new-side path of a "diff --git " header, given the text after that prefix: the name after
// " b/" (either side may be quoted), unquoted and trimmed. None when no b-side can be found.
std::optional<std::string> git_header_new_path(std::string_view rest);

// The path of a "+++ " or "--- " line, given the text after that prefix: trimmed (git ends a name
// with a blank in it with a tab), unquoted, and with one leading "b/" (or "a/") dropped when
// longer than the prefix. "/dev/null" stays as it is.
std::string git_patch_path(std::string_view rest, std::string_view prefix = "b/");

}  // namespace base
