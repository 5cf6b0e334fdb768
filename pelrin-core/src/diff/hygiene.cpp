/*
 * Finds newly added files in a diff that may not belong in a repository: binaries other than
 * images and fonts, and files that add a thousand lines or more. diff_hygiene_with splits the text
 * into sections, builds one VendoredTest for all of them and hands each to check_section, which
 * gives at most one issue. Issues come out in section order, and hygiene_finding recasts one as a
 * review finding. Edited files, vendored files and sections without a path give nothing.
 */
#include "pelrin-core/src/diff/hygiene.hpp"

#include <fmt/format.h>

#include <optional>

#include "base/src/lines.hpp"
#include "base/src/unicode.hpp"
#include "pelrin-core/src/diff/globs.hpp"
#include "pelrin-core/src/diff/sections.hpp"

namespace pelrin_core::diff {
namespace {

// Images and fonts are binaries on purpose.
constexpr std::string_view kMediaSuffixes[] = {".png",   ".jpg",  ".jpeg", ".gif",  ".ico",
                                               ".webp",  ".avif", ".bmp",  ".tiff", ".woff",
                                               ".woff2", ".ttf",  ".otf",  ".eot"};

// Used when the caller gives no vendored patterns. Compared with whole path pieces,
// case-sensitively.
constexpr std::string_view kVendorFolders[] = {"vendor",     "vendored",    "external",
                                               "thirdparty", "third_party", "node_modules"};

// Inclusive: 999 added lines pass and 1000 are reported.
constexpr size_t kLargeNewFile = 1000;

// Lowering the path first makes "Logo.PNG" count as media too.
bool is_media(std::string_view path) {
  std::string lowered = base::ascii_lower(path);
  for (std::string_view suffix : kMediaSuffixes) {
    if (lowered.ends_with(suffix)) return true;
  }
  return false;
}

// Whether a line of `text` starts with `prefix`.
bool has_line_starting(std::string_view text, std::string_view prefix) {
  // Jumps from hit to hit instead of splitting the text, and accepts a hit just at the start or
  // after a newline. Content lines of a diff carry a leading "+", "-" or space, so the same words
  // inside a file's content do not count.
  for (size_t at = text.find(prefix); at != std::string_view::npos;
       at = text.find(prefix, at + 1)) {
    if (at == 0 || text[at - 1] == '\n') return true;
  }
  return false;
}

// Compares piece by piece, so "a/vendor/b.c" matches and "a/vendors/b.c" does not. The last piece
// is compared as well.
bool in_vendor_folder(std::string_view path) {
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view piece = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    for (std::string_view name : kVendorFolders) {
      if (piece == name) return true;
    }
    if (slash == std::string_view::npos) return false;
    // For a path ending in "/" this equals the path's size, which substr accepts and answers with
    // an empty piece.
    start = slash + 1;
  }
}

// is_vendored with the patterns compiled once for a whole diff.
struct VendoredTest {
  // Must stay declared before set: members are initialized in declaration order, and the
  // initializer of set reads this flag.
  bool by_patterns;
  std::optional<GlobSet> set;

  explicit VendoredTest(const std::vector<std::string>& vendored)
      : by_patterns(!vendored.empty()), set(by_patterns ? build_globset(vendored) : std::nullopt) {}
  bool operator()(std::string_view path) const {
    // Given patterns replace the folder names rather than add to them. If the list does not
    // compile, set is empty, no path counts as vendored and all sections go on to be checked.
    if (by_patterns) return set && set->matches(path);
    return in_vendor_folder(path);
  }
};

// The cheap tests come first, and the lines are split only for a new file. A binary is decided
// before any counting, so one file never gets both issues.
std::optional<HygieneIssue> check_section(const DiffSectionView& section,
                                          const VendoredTest& vendored) {
  if (section.path.empty() || vendored(section.path)) return std::nullopt;
  // Only the start of each line is looked at, which a line's "\r" does not change; an edited
  // file is passed over at its first search.
  if (!has_line_starting(section.text, "new file mode")) return std::nullopt;
  std::vector<std::string_view> lines = base::split_lines(section.text);
  for (std::string_view line : lines) {
    if (!line.starts_with("Binary files ")) continue;
    // Ends the check for this file altogether, without going on to the line count.
    if (is_media(section.path)) return std::nullopt;
    return HygieneIssue{
        section.path,
        fmt::format("A binary file `{}` was added in this change \u2014 binaries bloat the repo "
                    "permanently and are invisible in a normal diff view. Fix: drop it from the "
                    "commit (`.gitignore`, Git LFS, or a release asset) unless it is intentional.",
                    section.path),
        "MEDIUM"};
  }
  size_t count = 0;
  for (std::string_view line : lines) {
    // The "+++" header names the file and is not content, so it is left out of the count.
    if (line.starts_with("+") && !line.starts_with("+++")) ++count;
  }
  if (count < kLargeNewFile) return std::nullopt;
  return HygieneIssue{
      section.path,
      fmt::format("`{}` adds {} lines in a single new file. If this is generated or vendored "
                  "output it shouldn't be committed. Fix: confirm it's hand-written; otherwise "
                  "`.gitignore` or exclude it.",
                  section.path, count),
      "LOW"};
}

}  // namespace

// Prepares the test anew for a single path; a loop over many paths should keep one VendoredTest,
// as diff_hygiene_with does.
bool is_vendored(std::string_view path, const std::vector<std::string>& vendored) {
  return VendoredTest(vendored)(path);
}

std::vector<HygieneIssue> diff_hygiene_with(std::string_view diff,
                                            const std::vector<std::string>& vendored) {
  // A caller that already has the sections can use the other overload and avoid a second split.
  return diff_hygiene_with(diff_section_views(diff), vendored);
}

std::vector<HygieneIssue> diff_hygiene_with(const std::vector<DiffSectionView>& sections,
                                            const std::vector<std::string>& vendored) {
  std::vector<HygieneIssue> issues;
  VendoredTest vendored_test(vendored);
  for (const DiffSectionView& section : sections) {
    if (auto issue = check_section(section, vendored_test)) issues.push_back(std::move(*issue));
  }
  return issues;
}

llm::Finding hygiene_finding(const HygieneIssue& issue) {
  // Severity, path and message carry over unchanged; the empty third value and the 100 are the
  // same whichever check raised the issue.
  return llm::Finding{issue.severity, issue.path, std::nullopt, issue.message, 100};
}

}  // namespace pelrin_core::diff
