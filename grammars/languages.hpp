// The tree-sitter languages compiled into Tolva, by grammar.
#pragma once

#include <tree_sitter/api.h>

#include <optional>
#include <string_view>

extern "C" {
// The grammars' own entry points. In a build without grammars they exist but return null.
const TSLanguage* tree_sitter_go(void);
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_tsx(void);
const TSLanguage* tree_sitter_rust(void);
}

namespace grammars {

enum class Grammar { Go, Python, JavaScript, TypeScript, Tsx, Rust };

// Lower-case name of a grammar, as in "typescript" or "tsx".
std::string_view grammar_name(Grammar grammar);

// The grammar with the given lower-case name, if there is one.
std::optional<Grammar> grammar_named(std::string_view name);

// The language of a grammar, or null when this build was made without grammars. The language is
// static data: never freed, safe to share between threads and parsers.
const TSLanguage* language(Grammar grammar);

}  // namespace grammars
