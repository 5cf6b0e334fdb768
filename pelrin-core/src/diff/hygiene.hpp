#pragma once
// Hygiene checks of the files a change adds: stray binaries and very large new text files.

#include <string>
#include <string_view>
#include <vector>

#include "pelrin-core/src/diff/sections.hpp"
#include "pelrin-core/src/llm/finding.hpp"

namespace pelrin_core::diff {

// One problem of an added file.
struct HygieneIssue {
  std::string path;
  std::string message;
  std::string severity;  // "MEDIUM" for a binary, "LOW" for a large new file

  bool operator==(const HygieneIssue&) const = default;
};

// With patterns, whether one matches the path (none when they do not compile); without, whether
// a path component is one of the usual vendor folder names.
bool is_vendored(std::string_view path, const std::vector<std::string>& vendored);

// At most one issue per new, non-vendored file of the diff, in diff order: a binary that is not
// an image or a font, or a new file of 1000 added lines or more.
std::vector<HygieneIssue> diff_hygiene_with(std::string_view diff,
                                            const std::vector<std::string>& vendored);
// The same over the diff's sections, already cut.
std::vector<HygieneIssue> diff_hygiene_with(const std::vector<DiffSectionView>& sections,
                                            const std::vector<std::string>& vendored);

// The finding a hygiene issue is reported as: no line, full confidence.
llm::Finding hygiene_finding(const HygieneIssue& issue);

}  // namespace pelrin_core::diff
