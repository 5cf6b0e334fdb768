#include "pelrin-core/src/structure/regions.hpp"

#include <algorithm>

#include "base/src/unicode.hpp"
#include "pelrin-core/src/diff/lines.hpp"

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
  std::optional<std::string> current;
  for (std::string_view line : diff::text_lines(diff)) {
    if (line.starts_with("+++ ")) {
      std::string path = base::trim(line.substr(4));
      if (path.starts_with("b/")) path.erase(0, 2);
      current.reset();
      if (path != "/dev/null") current = std::move(path);
      continue;
    }
    if (!current || !line.starts_with("@@")) continue;
    std::optional<std::string> label = hunk_trailing(line);
    if (!label) continue;
    auto entry = std::ranges::find(regions, *current, &Region::path);
    if (entry == regions.end()) {
      regions.push_back(Region{.path = *current, .labels = {std::move(*label)}});
    } else if (std::ranges::find(entry->labels, *label) == entry->labels.end()) {
      entry->labels.push_back(std::move(*label));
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
