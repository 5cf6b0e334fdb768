#pragma once
// Packing a diff under a character budget: the most useful files are kept whole, the rest named.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelrin_core::diff {

// 2 for ordinary code (reviewed first), 1 for tests, specs, snapshots and fixtures, 0 for
// documentation, lock files and top-level JSON files.
uint8_t file_priority(std::string_view path);

// Sections with equal keys are packed together: a file with its tests, specs and translations
// in the same folder ("src/widget" for src/widget.rs, src/widget_test.rs, src/Widget.spec.ts).
// A pathless section gets a key of its own, made from its position.
std::string bundle_key(std::string_view path, size_t position);

struct PackedDiff {
  std::string diff;
  std::vector<std::string> dropped;  // paths left out, in output order (pathless ones unnamed)
};

// A diff within `budget` characters comes back unchanged. Over it, whole file sections are kept
// by priority and then size, with a file's tests and translations bundled with it when
// `bundling` is on; at least one section is always kept, even one larger than the budget.
PackedDiff pack_impl(std::string_view diff, uint64_t budget, bool bundling);

}  // namespace pelrin_core::diff
