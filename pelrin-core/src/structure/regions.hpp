#pragma once
// Hunk-header context per file: the "Changed regions:" list of structural context.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelrin_core::structure {

// One file's hunk labels, in diff order and without repetition.
struct Region {
  std::string path;
  std::vector<std::string> labels;

  bool operator==(const Region&) const = default;
};

// The text after a hunk header's closing "@@", trimmed; none when empty or not a hunk header.
std::optional<std::string> hunk_trailing(std::string_view line);

// The hunk labels of every file a "+++ " line names, one entry per file in the order of their
// first label. A deleted file ("+++ /dev/null") collects nothing.
std::vector<Region> hunk_regions(std::string_view diff);

// "Changed regions:" and one "\n- {path}: {labels joined with "; "}" per entry.
std::string format_regions(const std::vector<Region>& regions);

}  // namespace pelrin_core::structure
