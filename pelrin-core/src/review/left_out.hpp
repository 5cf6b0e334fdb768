#pragma once
// The changed files a review did not give the reviewer, by reason, so that what it reports as
// reviewed is what the reviewer read.

#include <string>
#include <vector>

namespace pelrin_core::review {

struct LeftOut {
  std::vector<std::string> excluded;     // rejected by a glob pattern, in listing order
  std::vector<std::string> over_cap;     // cut by the file cap (--max-files), in listing order
  std::vector<std::string> over_budget;  // left out by packing to fit the size limit
  bool empty() const { return excluded.empty() && over_cap.empty() && over_budget.empty(); }
  bool operator==(const LeftOut&) const = default;
};

}  // namespace pelrin_core::review
