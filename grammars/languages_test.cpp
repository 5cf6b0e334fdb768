/*
 * Takes each grammar along the path a caller would use: name lookup in both directions, the entry
 * point, the version range and a parse of a small program, whose root kind and error flag are then
 * checked.
 */
#include "grammars/languages.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace grammars {
namespace {

struct Sample {
  Grammar grammar;
  std::string_view name;
  std::string_view source;
  std::string_view root_kind;
};

// Every pinned grammar loads into this tree-sitter library and parses a small program cleanly.
TEST(Languages, EveryGrammarLoadsAndParses) {
  // Some sources tell close grammars apart. The cast <number>x is valid TypeScript but would start
  // a tag in TSX, and the <div> element is not valid in plain TypeScript, so swapping the two
  // languages would fail here.
  const Sample samples[] = {
      {Grammar::Go, "go", "package main\n\nfunc main() {}\n", "source_file"},
      {Grammar::Python, "python", "def f(x):\n    return x\n", "module"},
      {Grammar::JavaScript, "javascript", "function f(a) { return <b>{a}</b>; }\n", "program"},
      {Grammar::TypeScript, "typescript", "let n: number = <number>x;\n", "program"},
      {Grammar::Tsx, "tsx", "const e = <div id=\"a\">{x as number}</div>;\n", "program"},
      {Grammar::Rust, "rust", "fn main() { let r#x = r\"raw\"; }\n", "source_file"},
  };
  for (const Sample& s : samples) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(grammar_name(s.grammar), s.name);
    EXPECT_EQ(grammar_named(s.name), s.grammar);
    const TSLanguage* lang = language(s.grammar);
    // A build without grammars returns null; stopping here keeps it from reaching the version
    // calls.
    ASSERT_NE(lang, nullptr);
    // A parser refuses a language whose version is outside this range.
    EXPECT_GE(ts_language_version(lang), TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION);
    EXPECT_LE(ts_language_version(lang), TREE_SITTER_LANGUAGE_VERSION);

    std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser(ts_parser_new(),
                                                                  ts_parser_delete);
    ASSERT_TRUE(ts_parser_set_language(parser.get(), lang));
    // No earlier tree is passed, so this is a full parse. The length is needed because a
    // string_view need not end in a nul.
    std::unique_ptr<TSTree, decltype(&ts_tree_delete)> tree(
        ts_parser_parse_string(parser.get(), nullptr, s.source.data(),
                               static_cast<uint32_t>(s.source.size())),
        ts_tree_delete);
    ASSERT_NE(tree, nullptr);
    TSNode root = ts_tree_root_node(tree.get());
    EXPECT_EQ(std::string(ts_node_type(root)), s.root_kind);
    // Tree-sitter recovers from syntax errors and still returns a tree, so a non-null tree alone
    // does not show that the source was accepted.
    EXPECT_FALSE(ts_node_has_error(root)) << ts_node_string(root);
  }
  EXPECT_EQ(grammar_named("Rust"), std::nullopt);
  EXPECT_EQ(grammar_named(""), std::nullopt);
}

}  // namespace
}  // namespace grammars
