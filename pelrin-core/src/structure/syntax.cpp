/*
 * Maps file names to languages and languages to tree-sitter grammars, then parses text and reads
 * nodes from the tree. A caller goes from language_for_path to SyntaxTree::parse, then passes
 * nodes under the root to the helpers. The tree holds offsets, not text, so node_text and
 * field_text need the same source that was parsed.
 */
#include "pelrin-core/src/structure/syntax.hpp"

#include <algorithm>
#include <limits>

namespace pelrin_core::structure {

std::string_view lang_name(Lang lang) {
  switch (lang) {
    case Lang::Rust:
      return "rust";
    case Lang::TypeScript:
      return "typescript";
    case Lang::Tsx:
      return "tsx";
    case Lang::JavaScript:
      return "javascript";
    case Lang::Python:
      return "python";
    case Lang::Go:
      return "go";
  }
  return "unknown";
}

std::optional<Lang> language_for_path(std::string_view path) {
  size_t dot = path.rfind('.');
  // A bare name counts as its own extension: "go" gives Go, while "Makefile" matches nothing
  // below.
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  if (ext.empty()) return std::nullopt;
  std::string lower(ext);
  std::ranges::transform(lower, lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  if (lower == "rs") return Lang::Rust;
  if (lower == "ts" || lower == "mts" || lower == "cts") return Lang::TypeScript;
  if (lower == "tsx") return Lang::Tsx;
  if (lower == "js" || lower == "jsx" || lower == "mjs" || lower == "cjs") return Lang::JavaScript;
  if (lower == "py" || lower == "pyi") return Lang::Python;
  if (lower == "go") return Lang::Go;
  return std::nullopt;
}

grammars::Grammar grammar_of(Lang lang) {
  switch (lang) {
    case Lang::Rust:
      return grammars::Grammar::Rust;
    case Lang::TypeScript:
      return grammars::Grammar::TypeScript;
    case Lang::Tsx:
      return grammars::Grammar::Tsx;
    case Lang::JavaScript:
      return grammars::Grammar::JavaScript;
    case Lang::Python:
      return grammars::Grammar::Python;
    case Lang::Go:
      return grammars::Grammar::Go;
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return grammars::Grammar::Rust;
}

std::optional<SyntaxTree> SyntaxTree::parse(Lang lang, std::string_view text) {
  // Checked before the cast below, which would otherwise cut the length short.
  if (text.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  const TSLanguage* language = grammars::language(grammar_of(lang));
  if (language == nullptr) return std::nullopt;
  // The parser is freed on every return; the tree does not depend on it and lives on.
  std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser(ts_parser_new(), ts_parser_delete);
  if (!parser || !ts_parser_set_language(parser.get(), language)) return std::nullopt;
  TSTree* tree = ts_parser_parse_string(parser.get(), nullptr, text.data(),
                                        static_cast<uint32_t>(text.size()));
  if (tree == nullptr) return std::nullopt;
  return SyntaxTree(tree);
}

std::string_view node_text(TSNode node, std::string_view source) {
  uint32_t start = ts_node_start_byte(node);
  uint32_t end = ts_node_end_byte(node);
  // Guards against a source other than the parsed one: bytes 4 to 12 of a 10-byte source give an
  // empty view.
  if (start > end || end > source.size()) return {};
  return source.substr(start, end - start);
}

std::optional<std::string_view> field_text(TSNode node, std::string_view field,
                                           std::string_view source) {
  TSNode child =
      ts_node_child_by_field_name(node, field.data(), static_cast<uint32_t>(field.size()));
  // Keeps an absent field (none) distinct from a present child with empty text.
  if (ts_node_is_null(child)) return std::nullopt;
  return node_text(child, source);
}

TSNode node_at_line_start(TSNode root, uint64_t line) {
  uint64_t row = std::min<uint64_t>(line == 0 ? 0 : line - 1, std::numeric_limits<uint32_t>::max());
  TSPoint point{static_cast<uint32_t>(row), 0};
  return ts_node_descendant_for_point_range(root, point, point);
}

}  // namespace pelrin_core::structure
