/*
 * Cuts a diff into one section per file and drops sections by path patterns. diff_section_views
 * does the cutting: it finds the line where each section starts, then takes the bytes between two
 * starts as a view, so line endings survive. split_diff_sections copies those views into owned
 * text, and filter_diff_by_globs matches their paths and joins the ones that pass. The views point
 * into the diff, which must outlive them.
 */
#include "pelrin-core/src/diff/sections.hpp"

#include <optional>

#include "base/src/git_path.hpp"
#include "base/src/lines.hpp"
#include "pelrin-core/src/diff/globs.hpp"

namespace pelrin_core::diff {
namespace {

constexpr std::string_view kGitHeader = "diff --git ";

// The bytes of lines [from, to) as the diff has them, carriage returns and all.
std::string_view section_bytes(std::string_view diff, const std::vector<std::string_view>& lines,
                               size_t from, size_t to) {
  // The pointer difference is valid only because the lines are views into this same diff. An index
  // past the last line stands for the end of the diff.
  auto offset = [&](size_t i) {
    return i < lines.size() ? static_cast<size_t>(lines[i].data() - diff.data()) : diff.size();
  };
  return diff.substr(offset(from), offset(to) - offset(from));
}

DiffSectionView section_view(std::string path, std::string_view text) {
  bool unterminated = !text.empty() && !text.ends_with('\n');
  return DiffSectionView{std::move(path), text, unterminated};
}

// The path a "+++ " line names: unquoted, "b/" dropped, "/dev/null" as no path.
std::string plus_path(std::string_view line) {
  std::string path = base::git_patch_path(line.substr(4));
  if (path == "/dev/null") return "";
  return path;
}

std::string section_path(const std::vector<std::string_view>& lines, size_t from, size_t to,
                         bool git_mode) {
  // The git header is asked first because binaries and pure renames have no "+++ " line. If it
  // yields no path, the first "+++ " line decides.
  if (git_mode && lines[from].starts_with(kGitHeader)) {
    if (std::optional<std::string> path =
            base::git_header_new_path(lines[from].substr(kGitHeader.size()))) {
      return std::move(*path);
    }
  }
  for (size_t i = from; i < to; ++i) {
    if (lines[i].starts_with("+++ ")) return plus_path(lines[i]);
  }
  return "";
}

}  // namespace

std::vector<DiffSectionView> diff_section_views(std::string_view diff) {
  std::vector<std::string_view> lines = base::split_lines(diff);
  std::vector<size_t> starts;
  // "+++ " lines are looked at only when this pass finds nothing, so in a git diff they never
  // start a section.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with(kGitHeader)) starts.push_back(i);
  }
  bool git_mode = !starts.empty();
  if (!git_mode) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!lines[i].starts_with("+++ ")) continue;
      // Stepping back one line keeps the "--- " and "+++ " pair in the same section.
      starts.push_back(i > 0 && lines[i - 1].starts_with("--- ") ? i - 1 : i);
    }
  }
  // The whole text as it is, even without a final "\n".
  if (starts.empty()) return {DiffSectionView{"", diff, false}};

  std::vector<DiffSectionView> sections;
  sections.reserve(starts.size() + 1);
  // Text before the first header becomes a pathless section, so the sections together cover the
  // whole diff.
  if (starts.front() != 0) {
    sections.push_back(section_view("", section_bytes(diff, lines, 0, starts.front())));
  }
  for (size_t s = 0; s < starts.size(); ++s) {
    size_t from = starts[s];
    size_t to = s + 1 < starts.size() ? starts[s + 1] : lines.size();
    sections.push_back(section_view(section_path(lines, from, to, git_mode),
                                    section_bytes(diff, lines, from, to)));
  }
  return sections;
}

std::vector<DiffSection> split_diff_sections(std::string_view diff) {
  std::vector<DiffSection> sections;
  for (DiffSectionView& view : diff_section_views(diff)) {
    std::string text(view.text);
    // Without this newline, a last section moved ahead of another would run into its first line.
    if (view.unterminated) text += '\n';
    sections.push_back({std::move(view.path), std::move(text)});
  }
  return sections;
}

FilteredDiff filter_diff_by_globs(std::string_view diff, const std::vector<std::string>& include,
                                  const std::vector<std::string>& exclude) {
  return filter_diff_by_globs(diff, diff_section_views(diff), include, exclude);
}

FilteredDiff filter_diff_by_globs(std::string_view diff,
                                  const std::vector<DiffSectionView>& sections,
                                  const std::vector<std::string>& include,
                                  const std::vector<std::string>& exclude) {
  std::optional<GlobSet> include_set = build_globset(include);
  std::optional<GlobSet> exclude_set = build_globset(exclude);
  // One list that does not compile turns off the other as well, and nothing is filtered.
  if (!include_set || !exclude_set) return {std::string(diff), {}};

  FilteredDiff result;
  std::vector<bool> passes(sections.size());
  for (size_t i = 0; i < sections.size(); ++i) {
    const std::string& path = sections[i].path;
    // An empty include list lets every path in, and exclude wins over include: a path matched by
    // both is skipped.
    passes[i] = path.empty() ||
                ((include.empty() || include_set->matches(path)) && !exclude_set->matches(path));
    if (!passes[i]) result.skipped.push_back(path);
  }
  // Only a diff with something left out is put together again.
  if (result.skipped.empty()) {
    result.diff = std::string(diff);
    return result;
  }
  for (size_t i = 0; i < sections.size(); ++i) {
    if (!passes[i]) continue;
    result.diff += sections[i].text;
    // Only the last section of the diff can lack its newline, so this can only add one at the very
    // end of the output.
    if (sections[i].unterminated) result.diff += '\n';
  }
  return result;
}

}  // namespace pelrin_core::diff
