#include "pelrin-core/src/diff/sections.hpp"

#include <optional>

#include "base/src/git_path.hpp"
#include "base/src/lines.hpp"
#include "pelrin-core/src/diff/globs.hpp"

namespace pelrin_core::diff {
namespace {

constexpr std::string_view kGitHeader = "diff --git ";

// The bytes of lines [from, to) as the diff has them, carriage returns and all. Only a last line
// without its "\n" gets one, so that sections can follow one another in any order.
std::string section_text(std::string_view diff, const std::vector<std::string_view>& lines,
                         size_t from, size_t to) {
  auto offset = [&](size_t i) {
    return i < lines.size() ? static_cast<size_t>(lines[i].data() - diff.data()) : diff.size();
  };
  std::string text(diff.substr(offset(from), offset(to) - offset(from)));
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  return text;
}

// The path a "+++ " line names: unquoted, "b/" dropped, "/dev/null" as no path.
std::string plus_path(std::string_view line) {
  std::string path = base::git_patch_path(line.substr(4));
  if (path == "/dev/null") return "";
  return path;
}

std::string section_path(const std::vector<std::string_view>& lines, size_t from, size_t to,
                         bool git_mode) {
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

std::vector<DiffSection> split_diff_sections(std::string_view diff) {
  std::vector<std::string_view> lines = base::split_lines(diff);
  std::vector<size_t> starts;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with(kGitHeader)) starts.push_back(i);
  }
  bool git_mode = !starts.empty();
  if (!git_mode) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!lines[i].starts_with("+++ ")) continue;
      starts.push_back(i > 0 && lines[i - 1].starts_with("--- ") ? i - 1 : i);
    }
  }
  if (starts.empty()) return {DiffSection{"", std::string(diff)}};

  std::vector<DiffSection> sections;
  if (starts.front() != 0) sections.push_back({"", section_text(diff, lines, 0, starts.front())});
  for (size_t s = 0; s < starts.size(); ++s) {
    size_t from = starts[s];
    size_t to = s + 1 < starts.size() ? starts[s + 1] : lines.size();
    sections.push_back(
        {section_path(lines, from, to, git_mode), section_text(diff, lines, from, to)});
  }
  return sections;
}

FilteredDiff filter_diff_by_globs(std::string_view diff, const std::vector<std::string>& include,
                                  const std::vector<std::string>& exclude) {
  std::optional<GlobSet> include_set = build_globset(include);
  std::optional<GlobSet> exclude_set = build_globset(exclude);
  if (!include_set || !exclude_set) return {std::string(diff), {}};

  FilteredDiff result;
  std::string kept;
  for (DiffSection& section : split_diff_sections(diff)) {
    bool passes =
        section.path.empty() || ((include.empty() || include_set->matches(section.path)) &&
                                 !exclude_set->matches(section.path));
    if (passes) {
      kept += section.text;
    } else {
      result.skipped.push_back(std::move(section.path));
    }
  }
  result.diff = result.skipped.empty() ? std::string(diff) : std::move(kept);
  return result;
}

}  // namespace pelrin_core::diff
