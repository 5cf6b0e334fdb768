/*
 * Maps grammars to their names and tree-sitter entry points through one constant table, indexed by
 * enum value in one direction and searched by name in the other.
 */
#include "grammars/languages.hpp"

#include <array>
#include <utility>

namespace grammars {
namespace {

struct Entry {
  Grammar grammar;
  std::string_view name;
  const TSLanguage* (*language)();
};

// Rows must stay in the order of the enumerators, because entry() uses the enum value as index:
// Tsx is 4, so its row is the fifth.
constexpr std::array<Entry, 6> kEntries{{
    {Grammar::Go, "go", tree_sitter_go},
    {Grammar::Python, "python", tree_sitter_python},
    {Grammar::JavaScript, "javascript", tree_sitter_javascript},
    {Grammar::TypeScript, "typescript", tree_sitter_typescript},
    {Grammar::Tsx, "tsx", tree_sitter_tsx},
    {Grammar::Rust, "rust", tree_sitter_rust},
}};

const Entry& entry(Grammar grammar) {
  return kEntries[static_cast<std::size_t>(std::to_underlying(grammar))];
}

}  // namespace

std::string_view grammar_name(Grammar grammar) { return entry(grammar).name; }

// The match is exact and case-sensitive, so "Rust" finds nothing.
std::optional<Grammar> grammar_named(std::string_view name) {
  for (const Entry& e : kEntries) {
    if (e.name == name) return e.grammar;
  }
  return std::nullopt;
}

const TSLanguage* language(Grammar grammar) { return entry(grammar).language(); }

}  // namespace grammars
