/*
 * Turns a diff into a short text that tells a reviewer which definitions, regions and complex
 * functions it touches. Control runs from choosing files by language and shown lines, through
 * reading them from the checkout, to parsing each one and climbing its syntax tree from the
 * changed lines. A file that can't be read or parsed drops out without an error, and its hunk
 * regions, taken from the diff alone, stand in for its symbols. The parts are joined in a fixed
 * order, and an empty part leaves no heading behind.
 */
#include "pelrin-core/src/structure/context.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <map>
#include <system_error>
#include <tuple>

#include "base/src/files.hpp"
#include "base/src/unicode.hpp"
#include "pelrin-core/src/complexity/complexity.hpp"
#include "pelrin-core/src/diff/new_side.hpp"
#include "pelrin-core/src/diff/sections.hpp"
#include "pelrin-core/src/structure/regions.hpp"

namespace pelrin_core::structure {

using syntax::field_text;
using syntax::language_for_path;
using syntax::LinePath;
using syntax::NearestOnPath;
using syntax::SyntaxTree;

namespace {

// These three languages share one table of definition kinds in def_label, and only their export
// statements are unwrapped by symbol_of.
bool is_script(Lang lang) {
  return lang == Lang::TypeScript || lang == Lang::Tsx || lang == Lang::JavaScript;
}

// Most definitions carry a "name" field. A Rust impl block has none, so its "type" field serves:
// "impl<T: Clone> From<T> for Server" is named Server, not From.
std::optional<std::string> symbol_name(Lang lang, TSNode node, std::string_view text) {
  std::optional<std::string_view> name = field_text(node, "name", text);
  if (!name && lang == Lang::Rust && std::string_view(ts_node_type(node)) == "impl_item") {
    name = field_text(node, "type", text);
  }
  if (!name) return std::nullopt;
  return std::string(*name);
}

// The first named child with a label, for an export statement wrapping a definition.
TSNode exported_definition(Lang lang, TSNode export_statement) {
  uint32_t count = ts_node_named_child_count(export_statement);
  for (uint32_t i = 0; i < count; ++i) {
    TSNode child = ts_node_named_child(export_statement, i);
    if (def_label(lang, ts_node_type(child))) return child;
  }
  // Handing back the statement itself means "no definition here": its kind has no label, so
  // symbol_of gives nothing and the climb goes on to the parent.
  return export_statement;
}

// The definition a node of the climb from a changed line names, if any.
std::optional<Sym> symbol_of(Lang lang, TSNode node, std::string_view text) {
  TSNode candidate = node;
  if (is_script(lang) && std::string_view(ts_node_type(node)) == "export_statement") {
    candidate = exported_definition(lang, node);
  }
  std::optional<std::string_view> label = def_label(lang, ts_node_type(candidate));
  if (!label) return std::nullopt;
  std::optional<std::string> name = symbol_name(lang, candidate, text);
  // A labelled node without a name is no symbol either, so an enclosing definition can still be
  // found.
  if (!name) return std::nullopt;
  // Tree rows count from 0 and diff lines from 1, hence the + 1 at both ends. The range is that of
  // the candidate, not of the export statement around it.
  return Sym{.name = std::move(*name),
             .label = std::string(*label),
             .start = static_cast<uint64_t>(ts_node_start_point(candidate).row) + 1,
             .end = static_cast<uint64_t>(ts_node_end_point(candidate).row) + 1};
}

// Judges the path by its text alone, before the disk is touched, so links are beyond it. Whole
// components are compared: "a..b/c.rs" passes, while "src/../a.rs" is refused although it would
// resolve inside the checkout.
bool leaves_checkout(std::string_view path) {
  if (path.starts_with('/')) return true;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    // For the last component slash is npos, which makes the count huge; substr cuts it at the end
    // of the path.
    std::string_view component = path.substr(start, slash - start);
    if (component == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

// The file's text when it is a regular file inside root, at most kMaxStructuralFileBytes long and
// valid UTF-8. Read without blocking, so a named pipe in the checkout cannot stall the review.
std::optional<std::string> read_checkout_file(const std::filesystem::path& root,
                                              std::string_view path) {
  if (leaves_checkout(path)) return std::nullopt;
  std::optional<std::string> text;
  // An exception here costs only this file; let through, it would end the context of all the
  // others.
  try {
    text = base::read_worktree_file(root, path, kMaxStructuralFileBytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

std::string format_symbol(const Sym& sym) {
  return fmt::format("{} {} (lines {}\u2013{})", sym.label, sym.name, sym.start, sym.end);
}

// Puts sep between items only, so one item gives no separator and an empty vector gives an empty
// string.
template <typename T, typename Format>
std::string join(const std::vector<T>& items, std::string_view sep, Format&& format) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += format(items[i]);
  }
  return out;
}

}  // namespace

// The language has to be chosen first, because kinds repeat across grammars:
// "function_declaration" is "function" in a script but "func" in Go. The tables are static and
// hold literals, so the returned view stays valid after the call.
std::optional<std::string_view> def_label(Lang lang, std::string_view kind) {
  struct Entry {
    std::string_view kind;
    std::string_view label;
  };
  static constexpr Entry kRust[] = {
      {"function_item", "fn"},   {"struct_item", "struct"},     {"enum_item", "enum"},
      {"union_item", "union"},   {"trait_item", "trait"},       {"impl_item", "impl"},
      {"mod_item", "mod"},       {"type_item", "type"},         {"const_item", "const"},
      {"static_item", "static"}, {"macro_definition", "macro"},
  };
  static constexpr Entry kScript[] = {
      {"function_declaration", "function"},    {"generator_function_declaration", "function"},
      {"method_definition", "method"},         {"class_declaration", "class"},
      {"abstract_class_declaration", "class"}, {"interface_declaration", "interface"},
      {"type_alias_declaration", "type"},      {"enum_declaration", "enum"},
  };
  static constexpr Entry kPython[] = {
      {"function_definition", "function"},
      {"class_definition", "class"},
  };
  static constexpr Entry kGo[] = {
      {"function_declaration", "func"},
      {"method_declaration", "func"},
      {"type_spec", "type"},
  };
  auto find = [&](const auto& table) -> std::optional<std::string_view> {
    for (const Entry& entry : table) {
      if (entry.kind == kind) return entry.label;
    }
    return std::nullopt;
  };
  switch (lang) {
    case Lang::Rust:
      return find(kRust);
    case Lang::TypeScript:
    case Lang::Tsx:
    case Lang::JavaScript:
      return find(kScript);
    case Lang::Python:
      return find(kPython);
    case Lang::Go:
      return find(kGo);
  }
  return std::nullopt;
}

std::vector<Sym> symbols_in_tree(Lang lang, TSNode root, std::string_view text,
                                 const std::set<uint64_t>& lines) {
  std::vector<Sym> out;
  // Every line of a new file may be changed, so repeats are found through an ordered index.
  std::set<std::tuple<uint64_t, uint64_t, std::string, std::string>> seen;
  // The climb from each line to the first node that names a definition, over a path that
  // consecutive lines share, so a deep tree (a long generated union) is climbed once, not once a
  // line.
  LinePath path(root);
  NearestOnPath nearest;
  for (uint64_t line : lines) {
    // Lines count from 1, so 0 names no row of the tree.
    if (line == 0) continue;
    path.seek(line);
    int level =
        nearest.find(path, [&](TSNode node) { return symbol_of(lang, node, text).has_value(); });
    if (level < 0) continue;
    // The search only reports the level at which a symbol exists, so the symbol itself is built
    // again from that node.
    std::optional<Sym> sym = symbol_of(lang, path.nodes()[level], text);
    if (!sym || !seen.emplace(sym->start, sym->end, sym->label, sym->name).second) continue;
    out.push_back(std::move(*sym));
  }
  return out;
}

std::vector<std::string> diff_file_order(std::string_view diff) {
  std::vector<std::string> paths;
  std::set<std::string, std::less<>> seen;
  for (diff::DiffSectionView& section : diff::diff_section_views(diff)) {
    // The set takes its copy before the path is moved out below; in the other order it would
    // record an emptied string.
    if (section.path.empty() || !seen.insert(section.path).second) continue;
    paths.push_back(std::move(section.path));
  }
  return paths;
}

std::vector<ChangedFile> attemptable_files(const config::Config& settings, std::string_view diff) {
  std::vector<std::string> candidates;  // the diff's files with a language, in its order
  std::vector<Lang> langs;
  for (std::string& path : diff_file_order(diff)) {
    if (std::optional<Lang> lang = language_for_path(path)) {
      candidates.push_back(std::move(path));
      // Kept index for index with candidates, so that one position picks both path and language.
      langs.push_back(*lang);
    }
  }
  // Only as many files' lines are read as could still be taken; a file with none shown gives its
  // place to the files after it, read in a next pass over twice as many.
  std::vector<ChangedFile> files;
  size_t next = 0;
  size_t batch = settings.structural_max_files;
  // With a limit of 2 and candidates x, y, z, a, b, c of which the first three show no lines, pass
  // one reads x and y, and pass two reads the next four and takes a and b. A limit of 0 fails the
  // first test, so a batch of 0 can't loop forever.
  for (; files.size() < settings.structural_max_files && next < candidates.size(); batch *= 2) {
    size_t end = next + std::min(candidates.size() - next, batch);
    // The set copies the names, since the loop below moves them out of candidates.
    std::set<std::string, std::less<>> wanted(candidates.begin() + static_cast<ptrdiff_t>(next),
                                              candidates.begin() + static_cast<ptrdiff_t>(end));
    std::map<std::string, diff::NewSide, std::less<>> sides =
        diff::new_sides_of(diff, wanted, false);
    for (; next < end && files.size() < settings.structural_max_files; ++next) {
      auto side = sides.find(candidates[next]);
      // Skipping still advances next, so a file without lines isn't looked at again and uses up no
      // place.
      if (side == sides.end() || side->second.lines.empty()) continue;
      // Moving the lines out of the map is fine because candidates holds each path once.
      files.push_back(ChangedFile{.path = std::move(candidates[next]),
                                  .lines = std::move(side->second.lines),
                                  .lang = langs[next]});
    }
  }
  return files;
}

std::string build_context(const config::Config& settings, std::string_view diff,
                          const std::vector<std::pair<ChangedFile, std::string>>& files) {
  std::vector<std::string> symbol_blocks;
  std::vector<std::string> complexity_lines;
  std::set<std::string, std::less<>> covered;
  for (const auto& [file, text] : files) {
    std::optional<SyntaxTree> tree = SyntaxTree::parse(file.lang, text);
    // The file isn't marked as covered, so its regions are still listed.
    if (!tree) continue;
    std::vector<Sym> symbols = symbols_in_tree(file.lang, tree->root(), text, file.lines);
    if (!symbols.empty()) {
      // Only a file that yielded a symbol counts as covered; one that parsed without any keeps its
      // regions.
      covered.insert(file.path);
      symbol_blocks.push_back(
          fmt::format("- {}: {}", file.path, join(symbols, ", ", format_symbol)));
    }
    // Complexity is reported whether or not the file gave symbols, and it reuses the tree parsed
    // above.
    if (settings.complexity_metrics) {
      for (const complexity::FnComplexity& fn :
           complexity::changed_fn_complexity_in(file.path, tree->root(), text, file.lines)) {
        // The threshold is inclusive: at 7, a function of cyclomatic 7 is listed.
        if (fn.cyclomatic >= settings.complexity_min_cyclomatic) {
          complexity_lines.push_back(complexity::format_complexity_line(file.path, fn));
        }
      }
    }
  }

  std::string out;
  if (!symbol_blocks.empty()) {
    out += "Changed symbols:\n";
    out += join(symbol_blocks, "\n", [](const std::string& s) { return s; });
  }
  std::vector<Region> regions = hunk_regions(diff);
  // Regions come from the whole diff, including files that were never parsed; those already
  // described by symbols are removed to avoid telling the same change twice.
  std::erase_if(regions, [&](const Region& r) { return covered.contains(r.path); });
  if (!regions.empty()) {
    // The blank line separates parts, so it is added only when an earlier part was written.
    if (!out.empty()) out += "\n\n";
    out += format_regions(regions);
  }
  if (!complexity_lines.empty()) {
    if (!out.empty()) out += "\n\n";
    out += "Complexity of changed functions (cyclomatic / cognitive; grade A best, F worst):\n";
    out += join(complexity_lines, "\n", [](const std::string& s) { return s; });
  }
  return out;
}

std::string structural_context_local(const config::Config& settings,
                                     const std::filesystem::path& root, std::string_view diff) {
  std::vector<std::pair<ChangedFile, std::string>> files;
  for (ChangedFile& file : attemptable_files(settings, diff)) {
    std::optional<std::string> text = read_checkout_file(root, file.path);
    if (!text) continue;
    files.emplace_back(std::move(file), std::move(*text));
  }
  // Runs even when no file could be read, since the regions need only the diff.
  return build_context(settings, diff, files);
}

}  // namespace pelrin_core::structure
