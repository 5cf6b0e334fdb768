/*
 * Groups the text after a diff's hunk headers by file and renders it as a list. hunk_regions walks
 * the diff once, keeping the path of the latest "+++ " line and handing hunk headers to
 * hunk_trailing. format_regions prints what it is given, so order and uniqueness are settled
 * before it.
 */
#include "pelrin-core/src/structure/regions.hpp"

#include <unordered_map>
#include <unordered_set>

#include "base/src/git_path.hpp"
#include "base/src/lines.hpp"
#include "base/src/unicode.hpp"

namespace pelrin_core::structure {

std::optional<std::string> hunk_trailing(std::string_view line) {
  if (!line.starts_with("@@")) return std::nullopt;
  size_t close = line.find("@@", 2);
  if (close == std::string_view::npos) return std::nullopt;
  std::string label = base::trim(line.substr(close + 2));
  if (label.empty()) return std::nullopt;
  return label;
}

std::vector<Region> hunk_regions(std::string_view diff) {
  std::vector<Region> regions;
  // Each path's entry, and the labels it holds, so a diff of many files and hunks stays linear.
  std::unordered_map<std::string, size_t> entry_of;
  std::vector<std::unordered_set<std::string>> seen;
  std::optional<std::string> current;
  for (std::string_view line : base::split_lines(diff)) {
    if (line.starts_with("+++ ")) {
      std::string path = base::git_patch_path(line.substr(4));
      // Cleared first, so hunks under "+++ /dev/null" are not credited to the preceding file.
      current.reset();
      if (path != "/dev/null") current = std::move(path);
      continue;
    }
    if (!current || !line.starts_with("@@")) continue;
    std::optional<std::string> label = hunk_trailing(line);
    if (!label) continue;
    // The stored index is that of the entry about to be pushed, and regions and seen must grow
    // together because it serves both. A file whose hunks have no label never gets here.
    auto [entry, added] = entry_of.try_emplace(*current, regions.size());
    if (added) {
      regions.push_back(Region{.path = *current, .labels = {}});
      seen.emplace_back();
    }
    // The set takes a copy, which leaves the label free to be moved below.
    if (seen[entry->second].insert(*label).second) {
      regions[entry->second].labels.push_back(std::move(*label));
    }
  }
  return regions;
}

std::string format_regions(const std::vector<Region>& regions) {
  std::string out = "Changed regions:";
  for (const Region& region : regions) {
    out += "\n- ";
    out += region.path;
    out += ": ";
    for (size_t i = 0; i < region.labels.size(); ++i) {
      if (i > 0) out += "; ";
      out += region.labels[i];
    }
  }
  return out;
}

}  // namespace pelrin_core::structure
