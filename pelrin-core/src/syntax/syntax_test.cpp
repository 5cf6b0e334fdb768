/*
 * Checks the path of syntax nodes kept for a source line against a slow reference, which climbs
 * from the node at the line's start through its parents to the root. One path object is moved over
 * many lines in several orders, so what it keeps between two seeks is tested along with the lookup
 * itself. A second test covers a search on that path that holds on to its earlier answer.
 */
#include "pelrin-core/src/syntax/syntax.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace pelrin_core::syntax {
namespace {

// The Rust sample leaves the parameter list of `broken` unclosed, so the tree also covers source
// the parser must recover from. The TypeScript one has a line of two blanks.
constexpr std::string_view kSources[][2] = {
    {"a.rs",
     "use std::io;\n"
     "\n"
     "impl Engine {\n"
     "    pub fn step(&mut self, x: u32) -> u32 {\n"
     "        if x > 1 { match x { 0 => 1, _ => 2 } } else { 3 }\n"
     "    }\n"
     "\n"
     "    // a comment\n"
     "    fn broken(&self {\n"
     "}\n"},
    {"b.ts",
     "export function f(a: number) {\n"
     "  return a > 1\n"
     "    ? () => a\n"
     "    : (b: number) => { if (b) { return b; } return 0; };\n"
     "}\n"
     "  \n"
     "export type U =\n"
     "  | \"one\"\n"
     "  | \"two\";\n"
     "class C { m() { return `x${1}`; } }\n"},
    {"c.py",
     "class A:\n"
     "    def m(self):\n"
     "        if self.x and self.y:\n"
     "            return [i for i in range(3)]\n"
     "\n"
     "        return None\n"
     "def g(): pass\n"},
};

// The path the cursor builds is exactly the climb ts_node_parent would make from the node that
// node_at_line_start finds, whatever order the lines come in.
// Many siblings, indented lines that start in white space before their node, blank lines
// between and after, for the paths that resume where the last line left off.
std::string many_functions() {
  std::string text = "impl Engine {\n";
  for (int i = 0; i < 30; ++i) {
    text += "    fn step" + std::to_string(i) + "(&self) -> u32 {\n        if " +
            std::to_string(i) + " > 1 { 1 } else { 2 }\n    }\n\n";
  }
  return text + "}\n\n\n";
}

TEST(LinePathTest, SameNodesAsTheParentClimb) {
  std::string generated = many_functions();
  // The pair holds a view into `generated`, so that string has to outlive the loop.
  std::vector<std::pair<std::string_view, std::string_view>> sources = {{"gen.rs", generated}};
  for (const auto& [path, text] : kSources) sources.emplace_back(path, text);
  for (const auto& [path, text] : sources) {
    std::optional<Lang> lang = language_for_path(path);
    ASSERT_TRUE(lang) << path;
    std::optional<SyntaxTree> tree = SyntaxTree::parse(*lang, text);
    ASSERT_TRUE(tree) << path;
    size_t line_count = static_cast<size_t>(std::ranges::count(text, '\n'));
    std::vector<uint64_t> lines;
    // Lines count from 1, so 0 lies before the text and line_count + 2 beyond its end; there too
    // the path must match the reference.
    for (uint64_t n = 0; n <= line_count + 2; ++n) lines.push_back(n);
    std::vector<uint64_t> shuffled = lines;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    std::vector<uint64_t> twice;
    for (uint64_t n : lines) twice.insert(twice.end(), {n, n});
    for (const auto& order : {lines, shuffled, twice}) {
      LinePath climb(tree->root());
      for (uint64_t line : order) {
        climb.seek(line);
        std::vector<TSNode> expected;
        for (TSNode node = node_at_line_start(tree->root(), line); !ts_node_is_null(node);
             node = ts_node_parent(node)) {
          // Inserting at the front turns the leaf-to-root climb into the root-first order of
          // nodes().
          expected.insert(expected.begin(), node);
        }
        // Fatal, because the loop below indexes both lists up to the same size.
        ASSERT_EQ(climb.nodes().size(), expected.size()) << path << " line " << line;
        for (size_t i = 0; i < expected.size(); ++i) {
          EXPECT_TRUE(ts_node_eq(climb.nodes()[i], expected[i]))
              << path << " line " << line << " level " << i;
        }
      }
    }
  }
}

TEST(LinePathTest, NearestRemembersAnswersOnlyWhileTheLevelStays) {
  std::string_view text = "fn a() {\n    1;\n}\nfn b() {\n    2;\n}\n";
  std::optional<SyntaxTree> tree = SyntaxTree::parse(Lang::Rust, text);
  ASSERT_TRUE(tree);
  LinePath climb(tree->root());
  NearestOnPath nearest;
  auto is_fn = [](TSNode node) { return std::string_view(ts_node_type(node)) == "function_item"; };
  for (uint64_t line : {2, 5, 2, 3}) {
    climb.seek(line);
    int level = nearest.find(climb, is_fn);
    ASSERT_GE(level, 0) << line;
    TSNode fn = climb.nodes()[level];
    EXPECT_EQ(ts_node_start_point(fn).row, line == 5 ? 3u : 0u) << line;
  }
  climb.seek(7);  // past the end: the root alone
  EXPECT_EQ(nearest.find(climb, is_fn), -1);
}

}  // namespace
}  // namespace pelrin_core::syntax
