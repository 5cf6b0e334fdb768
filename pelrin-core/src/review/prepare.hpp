#pragma once
// prepare_diff: the diff a review sends, filtered by the settings' globs and packed under budget,
// with the hygiene findings of the whole change.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelrin-core/src/config/config.hpp"
#include "pelrin-core/src/llm/finding.hpp"

namespace pelrin_core::review {

struct PreparedDiff {
  std::string diff;
  std::vector<llm::Finding> hygiene;  // one per hygiene issue of the unfiltered diff
  std::optional<std::string> note;    // names the files packing left out, for the model
  std::vector<std::string> dropped;   // the files packing left out, in diff order
};

// Never fails. Hygiene is checked on the diff before filtering, so excluded files are examined
// too; an empty filtered diff is returned as it is, without packing.
PreparedDiff prepare_diff(const config::Config& settings, std::string_view diff);

}  // namespace pelrin_core::review
