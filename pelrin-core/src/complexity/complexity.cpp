/*
 * Scores the functions that a set of changed lines falls in. For each line, the nearest enclosing
 * function is looked up on the path of tree nodes over that line, named, and then measured by two
 * separate walks: one counts branches, the other adds up nesting weight. Per-language tables of
 * tree-sitter node kinds drive the walks and the lookup, so a kind missing from a table silently
 * counts for nothing. Both walks start at a function's children and skip functions found below it,
 * which keeps each score to its own function.
 */
#include "pelrin-core/src/complexity/complexity.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>

namespace pelrin_core::complexity {
namespace {

using syntax::field_text;
using syntax::node_text;

bool one_of(std::string_view kind, std::initializer_list<std::string_view> kinds) {
  return std::ranges::find(kinds, kind) != kinds.end();
}

// Only "&&" and "||" make a binary expression a branch; "??" and the rest do not.
bool is_logical_binary(TSNode node, std::string_view source) {
  // A node without an operator field counts as no branch.
  std::optional<std::string_view> op = field_text(node, "operator", source);
  return op && (*op == "&&" || *op == "||");
}

// Multi-way constructs count by arm, not by the construct: a Rust match with three arms adds 3 and
// the match node itself adds nothing.
bool is_decision_point(Lang lang, TSNode node, std::string_view source) {
  std::string_view kind = ts_node_type(node);
  switch (lang) {
    case Lang::Rust:
      if (kind == "binary_expression") return is_logical_binary(node, source);
      return one_of(kind, {"if_expression", "for_expression", "loop_expression", "while_expression",
                           "while_let_expression", "match_arm"});
    case Lang::TypeScript:
    case Lang::Tsx:
    case Lang::JavaScript:
      if (kind == "binary_expression") return is_logical_binary(node, source);
      return one_of(kind,
                    {"if_statement", "do_statement", "catch_clause", "for_statement",
                     "for_in_statement", "while_statement", "switch_case", "ternary_expression"});
    case Lang::Python:
      // Python has a node kind of its own for and/or, so no operator text needs checking here.
      return one_of(kind, {"if_statement", "elif_clause", "for_statement", "except_clause",
                           "while_statement", "boolean_operator", "conditional_expression"});
    case Lang::Go:
      if (kind == "binary_expression") return is_logical_binary(node, source);
      return one_of(kind, {"if_statement", "for_statement", "expression_case", "type_case",
                           "communication_case"});
  }
  return false;
}

// Kinds that deepen the cognitive score. Ternaries, logical operators and single switch arms are
// left out, so they raise only the cyclomatic count. Python's elif_clause is absent too, while an
// else-if in JavaScript is an if_statement inside the first one and so weighs more.
bool is_nesting(Lang lang, std::string_view kind) {
  switch (lang) {
    case Lang::Rust:
      return one_of(kind, {"if_expression", "for_expression", "loop_expression", "while_expression",
                           "while_let_expression", "match_expression"});
    case Lang::TypeScript:
    case Lang::Tsx:
    case Lang::JavaScript:
      return one_of(kind, {"if_statement", "do_statement", "catch_clause", "for_statement",
                           "for_in_statement", "while_statement", "switch_statement"});
    case Lang::Python:
      return one_of(kind, {"if_statement", "for_statement", "except_clause", "while_statement"});
    case Lang::Go:
      return one_of(kind, {"if_statement", "for_statement", "select_statement",
                           "type_switch_statement", "expression_switch_statement"});
  }
  return false;
}

std::string_view kind_label(Lang lang, std::string_view kind) {
  switch (lang) {
    case Lang::Rust:
      return "fn";
    case Lang::Python:
      return "def";
    case Lang::Go:
      return "func";
    case Lang::TypeScript:
    case Lang::Tsx:
    case Lang::JavaScript:
      if (kind == "method_definition") return "method";
      if (kind == "function_declaration" || kind == "generator_function_declaration") {
        return "function";
      }
      return "fn";
  }
  return "fn";
}

// The function's own name, or for an anonymous function expression the name it is bound to in
// its parent (a null node for the root).
std::optional<std::string_view> function_name(TSNode fn, TSNode parent, std::string_view source) {
  // A function expression's own name wins over its binding: const a = function b() {} is reported
  // as b.
  if (std::optional<std::string_view> name = field_text(fn, "name", source)) return name;
  std::string_view kind = ts_node_type(fn);
  if (kind != "arrow_function" && kind != "function_expression") return std::nullopt;
  if (ts_node_is_null(parent)) return std::nullopt;
  std::string_view parent_kind = ts_node_type(parent);
  if (parent_kind == "pair") return field_text(parent, "key", source);
  if (one_of(parent_kind, {"variable_declarator", "field_definition", "public_field_definition"})) {
    return field_text(parent, "name", source);
  }
  if (parent_kind == "assignment_expression") return field_text(parent, "left", source);
  // Other parents, such as a call's argument list, give no name.
  return std::nullopt;
}

// Children are visited through a cursor: asking a node for its i-th child walks its siblings
// from the first each time.
template <typename Visit>
void for_each_child(TSNode node, Visit&& visit) {
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      visit(ts_tree_cursor_current_node(&cursor));
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  // The cursor owns memory that is released only here.
  ts_tree_cursor_delete(&cursor);
}

// Starts at 1 for the straight path and adds 1 per decision point, so a lone if (a && b) gives 3.
// Only children are tested, never fn itself, or the walk would stop at once. Visiting order does
// not matter for a sum.
uint32_t cyclomatic(TSNode fn, Lang lang, std::string_view source) {
  uint32_t count = 1;
  std::vector<TSNode> stack{fn};
  while (!stack.empty()) {
    TSNode node = stack.back();
    stack.pop_back();
    for_each_child(node, [&](TSNode child) {
      if (is_function(lang, ts_node_type(child))) return;
      if (is_decision_point(lang, child, source)) ++count;
      stack.push_back(child);
    });
  }
  return count;
}

}  // namespace

// Rust closures, Python lambdas and Go function literals are not listed, so their branches belong
// to the function around them.
bool is_function(Lang lang, std::string_view kind) {
  switch (lang) {
    case Lang::Rust:
      return kind == "function_item";
    case Lang::TypeScript:
    case Lang::Tsx:
    case Lang::JavaScript:
      return one_of(kind, {"function_declaration", "generator_function_declaration",
                           "method_definition", "function_expression", "arrow_function"});
    case Lang::Python:
      return kind == "function_definition";
    case Lang::Go:
      return kind == "function_declaration" || kind == "method_declaration";
  }
  return false;
}

namespace cognitive {

uint32_t walk(TSNode node, Lang lang, uint32_t depth) {
  // An explicit stack, not recursion: a change can nest blocks as deep as it likes.
  struct Pending {
    TSNode node;
    // Nesting structures around this node's children, counting the node itself.
    uint32_t depth;
  };
  uint32_t score = 0;
  std::vector<Pending> stack{{node, depth}};
  while (!stack.empty()) {
    Pending at = stack.back();
    stack.pop_back();
    for_each_child(at.node, [&](TSNode child) {
      std::string_view kind = ts_node_type(child);
      if (is_function(lang, kind)) return;
      if (is_nesting(lang, kind)) {
        // At depth 2 a further if adds 3, and its children are walked at depth 3.
        score += at.depth + 1;
        stack.push_back({child, at.depth + 1});
      } else {
        stack.push_back({child, at.depth});
      }
    });
  }
  return score;
}

}  // namespace cognitive

std::vector<FnComplexity> changed_fn_complexity_in(std::string_view path, TSNode root,
                                                   std::string_view text,
                                                   const std::set<uint64_t>& lines) {
  std::vector<FnComplexity> out;
  std::optional<Lang> lang = syntax::language_for_path(path);
  // Returns before root is touched, so a null node will do for such a path.
  if (!lang) return out;
  std::set<std::pair<uint32_t, uint32_t>> measured;  // start and end rows
  // The climb to the enclosing function runs over a path the changed lines share (see
  // syntax::LinePath), so it costs about one walk over the tree for all of them.
  syntax::LinePath climb(root);
  syntax::NearestOnPath nearest;
  for (uint64_t line : lines) {
    if (line == 0) continue;
    climb.seek(line);
    int level =
        nearest.find(climb, [&](TSNode node) { return is_function(*lang, ts_node_type(node)); });
    if (level < 0) continue;
    TSNode fn = climb.nodes()[level];
    TSNode parent = level > 0 ? climb.nodes()[level - 1] : TSNode{};
    std::pair rows{ts_node_start_point(fn).row, ts_node_end_point(fn).row};
    // Several changed lines in one function give the same rows, so it is scored once.
    if (!measured.insert(rows).second) continue;
    std::optional<std::string_view> name = function_name(fn, parent, text);
    // No outer function is tried instead: a line in an unnamed callback is dropped even when a
    // named function surrounds the callback.
    if (!name) continue;
    out.push_back(FnComplexity{
        .name = std::string(*name),
        .kind = std::string(kind_label(*lang, ts_node_type(fn))),
        .start = static_cast<uint64_t>(rows.first) + 1,
        .cyclomatic = cyclomatic(fn, *lang, text),
        .cognitive = cognitive::walk(fn, *lang, 0),
    });
  }
  std::ranges::stable_sort(out, {}, &FnComplexity::start);
  return out;
}

std::string_view grade(uint32_t cyclomatic) {
  if (cyclomatic <= 5) return "A";
  if (cyclomatic <= 10) return "B";
  if (cyclomatic <= 15) return "C";
  if (cyclomatic <= 25) return "D";
  return "F";
}

// The grade follows the cyclomatic score alone; the cognitive one is only shown.
std::string format_complexity_line(std::string_view path, const FnComplexity& fn) {
  return fmt::format("- {} {} ({}): cyclomatic {}, cognitive {} \u2014 grade {}", fn.kind, fn.name,
                     path, fn.cyclomatic, fn.cognitive, grade(fn.cyclomatic));
}

}  // namespace pelrin_core::complexity
