#pragma once
// Languages by file name, and the tree-sitter helpers of structural context and complexity.

#include <tree_sitter/api.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "grammars/languages.hpp"

namespace pelrin_core::structure {

enum class Lang { Rust, TypeScript, Tsx, JavaScript, Python, Go };

std::string_view lang_name(Lang lang);

// The language of a path, from the text after its last "." (the whole path when there is none),
// ASCII lower-cased. An empty extension has no language.
std::optional<Lang> language_for_path(std::string_view path);

grammars::Grammar grammar_of(Lang lang);

// One file's text parsed with its language's grammar. The tree's nodes point into the tree, and
// their byte ranges into the text the caller parsed, which must outlive every use of them.
class SyntaxTree {
 public:
  // None when this build has no grammar for the language, the grammar cannot be set, the text is
  // beyond tree-sitter's 32-bit offsets, or no tree results.
  static std::optional<SyntaxTree> parse(Lang lang, std::string_view text);

  TSNode root() const { return ts_tree_root_node(tree_.get()); }

 private:
  explicit SyntaxTree(TSTree* tree) : tree_(tree, ts_tree_delete) {}

  std::unique_ptr<TSTree, decltype(&ts_tree_delete)> tree_;
};

// The node's bytes in the source; empty when they do not lie inside it.
std::string_view node_text(TSNode node, std::string_view source);

// The text of the node's child in the field, or none without such a child.
std::optional<std::string_view> field_text(TSNode node, std::string_view field,
                                           std::string_view source);

// The smallest node under root covering column 0 of the 1-based line (rows past tree-sitter's
// range are clamped to its last row, which no node covers).
TSNode node_at_line_start(TSNode root, uint64_t line);

}  // namespace pelrin_core::structure
