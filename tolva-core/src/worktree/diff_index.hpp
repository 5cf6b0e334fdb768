#pragma once
// A worktree's diff cut into files for a page that draws a few of them at a time: each file's
// path, line counts, drawn rows and shown new lines (the index), and the text of any run of files.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/record.hpp"

namespace tolva_core::worktree {

// The new line numbers [start, start + count) a hunk shows (its context and added lines).
struct DiffLines {
  uint64_t start = 0;
  uint64_t count = 0;
};

// One file of a diff as the review panel reads it, to the letter of its own parser: the path
// (the "diff --git " line's b-side, replaced by a "+++ b/" line), the added and removed lines,
// how many rows it is drawn in (a gap row before a hunk that skips unchanged lines, the hunk's
// header, its lines) and the key of its own text, which tells an unchanged file in a new diff.
struct DiffFileEntry {
  std::string path;
  uint64_t added = 0;
  uint64_t removed = 0;
  uint64_t rows = 0;
  std::vector<DiffLines> shown;
  std::string key;
};

// The files of a diff and the key of its whole text (reviews are stored under it).
struct DiffIndex {
  std::string diff_key;
  std::vector<DiffFileEntry> files;
};

// A diff text with its index and where each file's text lies in it.
class SplitDiff {
 public:
  // Reads `text` as the page's parser does: a file starts at a "diff --git " line outside a
  // hunk's counted lines; text before the first file belongs to none.
  explicit SplitDiff(std::string text);

  const DiffIndex& index() const { return index_; }
  const std::string& key() const { return index_.diff_key; }

  // The text of files [from, to), clamped to the files there are; empty when the range is.
  std::string_view files_text(uint64_t from, uint64_t to) const;

 private:
  std::string text_;
  DiffIndex index_;
  std::vector<std::pair<size_t, size_t>> spans_;  // [begin, end) of each file in text_
};

// The key a page stores a review of `text` under: the length of the text in UTF-16 code units,
// in base 36, ".", and the 32-bit FNV-1a hash of those code units in base 36. `text` is UTF-8
// (invalid bytes count as U+FFFD, as the page receives them).
std::string diff_key(std::string_view text);

}  // namespace tolva_core::worktree

template <>
struct base::json::Record<tolva_core::worktree::DiffLines> {
  using T = tolva_core::worktree::DiffLines;
  static constexpr std::string_view name = "DiffLines";
  static inline const auto fields = std::tuple{
      required("start", &T::start),
      required("count", &T::count),
  };
};

template <>
struct base::json::Record<tolva_core::worktree::DiffFileEntry> {
  using T = tolva_core::worktree::DiffFileEntry;
  static constexpr std::string_view name = "DiffFileEntry";
  static inline const auto fields = std::tuple{
      required("path", &T::path), required("added", &T::added), required("removed", &T::removed),
      required("rows", &T::rows), required("shown", &T::shown), required("key", &T::key),
  };
};

template <>
struct base::json::Record<tolva_core::worktree::DiffIndex> {
  using T = tolva_core::worktree::DiffIndex;
  static constexpr std::string_view name = "DiffIndex";
  static inline const auto fields = std::tuple{
      required("diff_key", &T::diff_key),
      required("files", &T::files),
  };
};
