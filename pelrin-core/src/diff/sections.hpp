#pragma once
// Unified diff text cut into one section per file, and sections dropped by glob patterns.

#include <string>
#include <string_view>
#include <vector>

namespace pelrin_core::diff {

// One file's part of a diff. path is empty for text that names no file (the text before the
// first file header, or a plain diff's deleted file). text is the section's bytes as the diff
// has them ("\r\n" endings stay), its last line ending with "\n" even where the diff's did not.
struct DiffSection {
  std::string path;
  std::string text;

  bool operator==(const DiffSection&) const = default;
};

// A section as a view into the diff it was cut from: its text lacks the final "\n" only when
// the diff's last line did (then `unterminated`).
struct DiffSectionView {
  std::string path;
  std::string_view text;
  bool unterminated = false;
};

// The sections of split_diff_sections, their texts not copied; valid while the diff is.
std::vector<DiffSectionView> diff_section_views(std::string_view diff);

// The sections in diff order. With any "diff --git " line, each such line starts a section;
// otherwise "+++ " lines do (from the "--- " line before them, when there is one). A text with
// no file header at all is one pathless section holding the text unchanged.
std::vector<DiffSection> split_diff_sections(std::string_view diff);

struct FilteredDiff {
  std::string diff;
  std::vector<std::string> skipped;  // paths of the sections left out, in diff order
};

// Leaves out the sections whose path the patterns reject (pathless sections always stay). When
// nothing is left out, or a pattern list does not compile, the diff comes back byte for byte.
FilteredDiff filter_diff_by_globs(std::string_view diff, const std::vector<std::string>& include,
                                  const std::vector<std::string>& exclude);
// The same over the diff's sections, already cut from `diff`.
FilteredDiff filter_diff_by_globs(std::string_view diff,
                                  const std::vector<DiffSectionView>& sections,
                                  const std::vector<std::string>& include,
                                  const std::vector<std::string>& exclude);

}  // namespace pelrin_core::diff
