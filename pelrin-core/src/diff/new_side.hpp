#pragma once
// The new-side lines a diff shows, per file: for anchoring findings and for structural context.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace pelrin_core::diff {

using NewSideVisitor =
    std::function<void(std::string_view path, uint64_t line, std::string_view text)>;

// Calls the visitor for every added or context line of a file named by a "+++ " line, with its
// new-side line number (from the hunk headers) and its text without the diff prefix. Files
// without a "+++ " line (binaries, pure renames, mode changes) contribute nothing.
void for_each_new_side_line(std::string_view diff, const NewSideVisitor& visitor);

// File path to the new-side line numbers the diff shows.
std::map<std::string, std::set<uint64_t>> parse_valid_lines(std::string_view diff);

// File path to line number to that line's text (a later duplicate replaces an earlier one).
std::map<std::string, std::map<uint64_t, std::string>> diff_line_texts(std::string_view diff);

// What the diff shows of one file's new side: its line numbers and, when asked for, their texts
// (a later duplicate replaces an earlier one).
struct NewSide {
  std::set<uint64_t> lines;
  std::map<uint64_t, std::string> texts;
};

// The new sides of the files in `wanted` only, read as for_each_new_side_line reads them; a file
// with no line shown has no entry. The lines of other files are passed over, not collected.
std::map<std::string, NewSide, std::less<>> new_sides_of(
    std::string_view diff, const std::set<std::string, std::less<>>& wanted, bool with_texts);

}  // namespace pelrin_core::diff
