/*
 * Turns a raw diff into what a review sends: it splits the diff into sections, drops those the
 * globs reject, then packs the rest to the size limit. Hygiene findings come from the same
 * sections before any are dropped. What packing omits goes to the log, the note and the dropped
 * list.
 */
#include "pelrin-core/src/review/prepare.hpp"

#include <fmt/format.h>

#include "base/src/error.hpp"
#include "base/src/log.hpp"
#include "base/src/unicode.hpp"
#include "pelrin-core/src/diff/hygiene.hpp"
#include "pelrin-core/src/diff/pack.hpp"
#include "pelrin-core/src/diff/sections.hpp"

namespace pelrin_core::review {
namespace {

// ["a", "b"]
std::string quoted_list(const std::vector<std::string>& items) {
  std::string text = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += ", ";
    text += base::debug_quote(items[i]);
  }
  return text + "]";
}

// Unlike quoted_list, leaves the names unquoted, as the note shows them: "a, b".
std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += ", ";
    text += items[i];
  }
  return text;
}

}  // namespace

PreparedDiff prepare_diff(const config::Config& settings, std::string_view diff) {
  // Split once; the glob filter and the hygiene check both read these sections.
  std::vector<diff::DiffSectionView> sections = diff::diff_section_views(diff);
  diff::FilteredDiff filtered =
      diff::filter_diff_by_globs(diff, sections, settings.include_globs, settings.exclude_globs);
  if (!filtered.skipped.empty()) {
    base::logger().info("skipped {} file(s) by glob: {}", filtered.skipped.size(),
                        quoted_list(filtered.skipped));
  }
  PreparedDiff prepared;
  // Filled in before the early return below, so a diff whose files are all excluded still carries
  // its findings.
  for (const diff::HygieneIssue& issue :
       diff::diff_hygiene_with(sections, settings.vendored_globs)) {
    prepared.hygiene.push_back(diff::hygiene_finding(issue));
  }
  if (base::is_blank(filtered.diff)) {
    prepared.diff = std::move(filtered.diff);
    return prepared;
  }
  diff::PackedDiff packed =
      diff::pack_impl(filtered.diff, settings.max_diff_chars, settings.file_bundling);
  if (!packed.dropped.empty()) {
    base::logger().info("packed diff: omitted {} lower-priority file(s) to fit budget: {}",
                        packed.dropped.size(), quoted_list(packed.dropped));
    // Built while packed.dropped still holds the names, which are moved out below. With nothing
    // dropped the note stays unset.
    prepared.note = fmt::format(
        "{} file(s) were omitted to fit the size limit and were NOT "
        "reviewed: {}",
        packed.dropped.size(), joined(packed.dropped));
  }
  prepared.diff = std::move(packed.diff);
  prepared.dropped = std::move(packed.dropped);
  return prepared;
}

}  // namespace pelrin_core::review
