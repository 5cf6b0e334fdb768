#include "pelrin-core/src/syntax/syntax.hpp"

#include <algorithm>
#include <limits>

#include "base/src/unicode.hpp"

namespace pelrin_core::syntax {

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
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  if (ext.empty()) return std::nullopt;
  const std::string lower = base::ascii_lower(ext);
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
  return grammars::Grammar::Rust;
}

std::optional<SyntaxTree> SyntaxTree::parse(Lang lang, std::string_view text) {
  if (text.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  const TSLanguage* language = grammars::language(grammar_of(lang));
  if (language == nullptr) return std::nullopt;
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
  if (start > end || end > source.size()) return {};
  return source.substr(start, end - start);
}

std::optional<std::string_view> field_text(TSNode node, std::string_view field,
                                           std::string_view source) {
  TSNode child =
      ts_node_child_by_field_name(node, field.data(), static_cast<uint32_t>(field.size()));
  if (ts_node_is_null(child)) return std::nullopt;
  return node_text(child, source);
}

namespace {

bool point_lt(TSPoint a, TSPoint b) {
  return a.row < b.row || (a.row == b.row && a.column < b.column);
}

TSPoint line_start(uint64_t line) {
  uint64_t row = std::min<uint64_t>(line == 0 ? 0 : line - 1, std::numeric_limits<uint32_t>::max());
  return TSPoint{static_cast<uint32_t>(row), 0};
}

// The node's range holds the point, as the descent of ts_node_descendant_for_point_range asks.
bool covers(TSNode node, TSPoint point) {
  return !point_lt(point, ts_node_start_point(node)) && point_lt(point, ts_node_end_point(node));
}

}  // namespace

TSNode node_at_line_start(TSNode root, uint64_t line) {
  TSPoint point = line_start(line);
  return ts_node_descendant_for_point_range(root, point, point);
}

LinePath::LinePath(TSNode root) : cursor_(ts_tree_cursor_new(root)), nodes_{root} {}

LinePath::~LinePath() { ts_tree_cursor_delete(&cursor_); }

// The cursor stands on nodes().back(), or, when parked, on one of its children: the one a scan
// for the last point stopped at (it starts after that point) or the last one (it ended before).
// A later point then goes on from there, and moving to a later line climbs only as far as needed
// and goes on through the siblings after the node it left, so a node with thousands of children
// (a file of many functions) is scanned once for all its lines, not once a line.
void LinePath::seek(uint64_t line) {
  TSPoint point = line_start(line);
  bool forward = !point_lt(point, last_);
  last_ = point;
  if (park_ != Park::None && (!forward || (nodes_.size() > 1 && !covers(nodes_.back(), point)))) {
    ts_tree_cursor_goto_parent(&cursor_);
    park_ = Park::None;
  }
  Park from = park_;  // None: from the first child
  park_ = Park::None;
  // Siblings never overlap, so an ancestor that still holds the point is one the descent from
  // the root would pass through again.
  while (nodes_.size() > 1 && !covers(nodes_.back(), point)) {
    TSNode left = nodes_.back();
    nodes_.pop_back();
    bool top = nodes_.size() == 1 || covers(nodes_.back(), point);
    if (top && !point_lt(point, ts_node_end_point(left))) {
      from = Park::After;  // the point lies after `left`: the siblings before it end earlier still
      break;
    }
    ts_tree_cursor_goto_parent(&cursor_);
  }
  kept_ = nodes_.size();
  // The same choice as ts_node_descendant_for_point_range: the first child that ends past the
  // point, when it does not start after it. The cursor steps through hidden nodes by itself.
  bool at_child = from == Park::At      ? true
                  : from == Park::After ? ts_tree_cursor_goto_next_sibling(&cursor_)
                                        : ts_tree_cursor_goto_first_child(&cursor_);
  if (!at_child && from == Park::After) {
    park_ = Park::After;  // still on the last child
    return;
  }
  while (at_child) {
    bool descended = false;
    bool stopped = false;
    do {
      TSNode child = ts_tree_cursor_current_node(&cursor_);
      if (!point_lt(point, ts_node_end_point(child))) continue;
      if (point_lt(point, ts_node_start_point(child))) {
        stopped = true;
        break;
      }
      nodes_.push_back(child);
      descended = true;
      break;
    } while (ts_tree_cursor_goto_next_sibling(&cursor_));
    if (!descended) {
      park_ = stopped ? Park::At : Park::After;
      return;
    }
    at_child = ts_tree_cursor_goto_first_child(&cursor_);
  }
}

}  // namespace pelrin_core::syntax
