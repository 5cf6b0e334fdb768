#pragma once
// Cyclomatic and cognitive complexity of the functions that contain changed lines.

#include <tree_sitter/api.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pelrin-core/src/syntax/syntax.hpp"

namespace pelrin_core::complexity {

// The same six languages, by the same file extensions, as structural context.
using Lang = syntax::Lang;

// One function containing a changed line.
struct FnComplexity {
  std::string name;
  std::string kind;    // "fn", "def", "func", "method" or "function"
  uint64_t start = 0;  // first line, from 1
  uint32_t cyclomatic = 1;
  uint32_t cognitive = 0;

  bool operator==(const FnComplexity&) const = default;
};

// Whether nodes of this kind are functions of the language; the walks stop at them, so nested
// functions count for themselves only.
bool is_function(Lang lang, std::string_view kind);

// Every function containing one of the changed lines, measured once each, ordered by first line.
// The language comes from the path; a path without one gives the empty list. A function with no
// name of its own or from where it is assigned is left out.
std::vector<FnComplexity> changed_fn_complexity_in(std::string_view path, TSNode root,
                                                   std::string_view text,
                                                   const std::set<uint64_t>& lines);

// "A" (up to 5) through "F" (26 and more); there is no "E".
std::string_view grade(uint32_t cyclomatic);

// "- {kind} {name} ({path}): cyclomatic {c}, cognitive {g} — grade {grade}".
std::string format_complexity_line(std::string_view path, const FnComplexity& fn);

namespace cognitive {

// The nesting-weighted score of the node's children: each nesting structure adds 1 plus the
// number of nesting structures around it (depth), functions inside add nothing.
uint32_t walk(TSNode node, Lang lang, uint32_t depth);

}  // namespace cognitive

}  // namespace pelrin_core::complexity
