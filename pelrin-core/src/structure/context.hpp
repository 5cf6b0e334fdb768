#pragma once
// Structural context of a review: definitions around changed lines, hunk regions, complexity.

#include <tree_sitter/api.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelrin-core/src/config/config.hpp"
#include "pelrin-core/src/syntax/syntax.hpp"

namespace pelrin_core::structure {

// The languages and their parsing are shared with complexity, which the context reports too.
using Lang = syntax::Lang;

// A changed file worth parsing: its new-side path, the new-side lines the diff shows of it, and
// its language.
struct ChangedFile {
  std::string path;
  std::set<uint64_t> lines;
  Lang lang = Lang::Rust;

  bool operator==(const ChangedFile&) const = default;
};

// A definition containing changed lines; lines count from 1.
struct Sym {
  std::string name;
  std::string label;
  uint64_t start = 0;
  uint64_t end = 0;

  bool operator==(const Sym&) const = default;
};

// Files larger than this are not parsed.
inline constexpr size_t kMaxStructuralFileBytes = 400000;

// The label ("fn", "class", "type"...) of a definition node kind, none for other kinds.
std::optional<std::string_view> def_label(Lang lang, std::string_view kind);

// The innermost named definition around column 0 of each changed line, once each, in the order of
// the lines that found them.
std::vector<Sym> symbols_in_tree(Lang lang, TSNode root, std::string_view text,
                                 const std::set<uint64_t>& lines);

// The diff's file paths in order, each once, without the pathless sections.
std::vector<std::string> diff_file_order(std::string_view diff);

// The first structural_max_files files of the diff that have a language and shown lines.
std::vector<ChangedFile> attemptable_files(const config::Config& settings, std::string_view diff);

// The structural context text for files already read (possibly empty).
std::string build_context(const config::Config& settings, std::string_view diff,
                          const std::vector<std::pair<ChangedFile, std::string>>& files);

// Reads the attemptable files from the checkout at root and builds their context. A file is
// skipped when its path leaves the checkout (absolute, a ".." component, or a link resolving
// outside root), when it is no readable regular UTF-8 file, or when it exceeds
// kMaxStructuralFileBytes; a skipped file still takes its place under structural_max_files.
std::string structural_context_local(const config::Config& settings,
                                     const std::filesystem::path& root, std::string_view diff);

}  // namespace pelrin_core::structure
