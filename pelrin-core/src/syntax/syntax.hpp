#pragma once
// Languages by file name, and the tree-sitter helpers of structural context and complexity.

#include <tree_sitter/api.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "grammars/languages.hpp"

namespace pelrin_core::syntax {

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

// The nodes from the root down to node_at_line_start of a line, found with a tree cursor. Climbing
// this chain costs nothing per step, where ts_node_parent walks down from the root on every call;
// and moving to another line keeps the ancestors both lines share, so the changed lines of a file
// (ascending) cost about one walk over the tree in all.
class LinePath {
 public:
  explicit LinePath(TSNode root);
  ~LinePath();
  LinePath(const LinePath&) = delete;
  LinePath& operator=(const LinePath&) = delete;

  void seek(uint64_t line);
  // nodes()[0] is the root, nodes().back() the node at the line's start, each the parent of the
  // next.
  const std::vector<TSNode>& nodes() const { return nodes_; }
  // How many of nodes() the last seek kept from the line before; facts about them still hold.
  size_t kept() const { return kept_; }

 private:
  enum class Park { None, At, After };
  TSTreeCursor cursor_;
  std::vector<TSNode> nodes_;
  size_t kept_ = 0;
  Park park_ = Park::None;
  TSPoint last_{0, 0};
};

// The deepest level of a LinePath whose node passes a test, or -1 when none does. Answers are
// remembered per level for as long as the path keeps that level, so a chain shared by many lines
// is tested once. Call once after each seek.
class NearestOnPath {
 public:
  template <typename Test>
  int find(const LinePath& path, Test&& test) {
    known_.resize(std::min(known_.size(), path.kept()));
    size_t depth = path.nodes().size();
    known_.resize(depth, kUnknown);
    // Climb to the first level already answered (or one that passes), then fill in below it.
    size_t top = depth;
    int answer = -1;
    while (top > 0) {
      int known = known_[top - 1];
      if (known != kUnknown) {
        answer = known;
        break;
      }
      if (test(path.nodes()[top - 1])) {
        answer = static_cast<int>(top - 1);
        known_[top - 1] = answer;
        break;
      }
      --top;
    }
    for (size_t level = top; level < depth; ++level) known_[level] = answer;
    return answer;
  }

 private:
  static constexpr int kUnknown = -2;
  std::vector<int> known_;
};

}  // namespace pelrin_core::syntax
