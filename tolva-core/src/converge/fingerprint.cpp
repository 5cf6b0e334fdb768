#include "tolva-core/src/converge/fingerprint.hpp"

#include <tree_sitter/api.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#include "base/src/ids.hpp"
#include "base/src/unicode.hpp"
#include "grammars/languages.hpp"

namespace tolva_core::converge::fingerprint {
namespace {

// Node kinds that count as definitions, whatever the grammar. Anything else (a variable holding a
// function, an arrow function, a decorated Python definition, a closure) is walked past.
constexpr std::array<std::string_view, 15> kDefinitionKinds{
    "mod_item",
    "impl_item",
    "enum_item",
    "trait_item",
    "struct_item",
    "function_item",
    "macro_definition",
    "class_definition",
    "function_definition",
    "method_definition",
    "class_declaration",
    "function_declaration",
    "generator_function_declaration",
    "interface_declaration",
    "type_alias_declaration",
};

// Fields tried in turn for a definition's name; an impl block is named by its "type".
constexpr std::array<std::string_view, 3> kNameFields{"name", "type", "declarator"};

bool is_definition_kind(std::string_view kind) {
  return std::ranges::find(kDefinitionKinds, kind) != kDefinitionKinds.end();
}

// The extension of the path's file name: what follows its last ".", none for a name without one
// or for one whose only "." is its first character.
std::optional<std::string_view> extension(std::string_view file) {
  while (!file.empty() && file.back() == '/') file.remove_suffix(1);
  std::string_view name = file.substr(file.rfind('/') + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

std::optional<grammars::Grammar> grammar_for(std::string_view file) {
  std::optional<std::string_view> ext = extension(file);
  if (!ext || !base::is_valid_utf8(*ext)) return std::nullopt;
  std::string lower = base::to_lower(*ext);
  if (lower == "rs") return grammars::Grammar::Rust;
  if (lower == "js" || lower == "jsx" || lower == "mjs" || lower == "cjs") {
    return grammars::Grammar::JavaScript;
  }
  if (lower == "ts") return grammars::Grammar::TypeScript;
  if (lower == "tsx") return grammars::Grammar::Tsx;
  if (lower == "py") return grammars::Grammar::Python;
  return std::nullopt;
}

// The node's source text, when its bytes lie inside the source and form valid UTF-8.
std::optional<std::string_view> node_text(TSNode node, std::string_view source) {
  uint32_t start = ts_node_start_byte(node);
  uint32_t end = ts_node_end_byte(node);
  if (start > end || end > source.size()) return std::nullopt;
  std::string_view text = source.substr(start, end - start);
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> definition_name(TSNode node, std::string_view source) {
  for (std::string_view field : kNameFields) {
    TSNode child =
        ts_node_child_by_field_name(node, field.data(), static_cast<uint32_t>(field.size()));
    if (ts_node_is_null(child)) continue;
    std::optional<std::string_view> text = node_text(child, source);
    if (!text) continue;
    std::string name = base::trim(*text);
    if (!name.empty()) return name;
  }
  return std::nullopt;
}

// The line-th line (1-based) without its terminator; empty for line 0 or past the last line.
std::string_view source_line(std::string_view source, uint64_t line) {
  if (line == 0) return {};
  size_t start = 0;
  for (uint64_t n = 1; n < line; ++n) {
    size_t nl = source.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  // A final "\n" ends the last line rather than starting an empty one; either way the text is
  // empty.
  std::string_view rest = source.substr(start);
  std::string_view text = rest.substr(0, rest.find('\n'));
  if (text.ends_with('\r') && text.size() < rest.size()) text.remove_suffix(1);
  return text;
}

std::string hex24(std::string_view bytes) { return base::sha256_hex24(bytes); }

using TreeHandle = std::unique_ptr<TSTree, decltype(&ts_tree_delete)>;

// The parse of `source` with the grammar the extension of `file` names; null for an unknown
// language, a source too large for tree-sitter's 32-bit offsets, or a failed parse.
TreeHandle parse(std::string_view file, std::string_view source) {
  TreeHandle none(nullptr, ts_tree_delete);
  std::optional<grammars::Grammar> grammar = grammar_for(file);
  if (!grammar || source.size() > std::numeric_limits<uint32_t>::max()) return none;
  const TSLanguage* language = grammars::language(*grammar);
  if (language == nullptr) return none;
  std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser(ts_parser_new(), ts_parser_delete);
  if (!ts_parser_set_language(parser.get(), language)) return none;
  return TreeHandle(ts_parser_parse_string(parser.get(), nullptr, source.data(),
                                           static_cast<uint32_t>(source.size())),
                    ts_tree_delete);
}

// The innermost definition of the parse `tree` of `source` around the 1-based `line`.
std::optional<Definition> definition_at(const TSTree* tree, std::string_view source,
                                        uint64_t line) {
  if (tree == nullptr || line == 0) return std::nullopt;
  // Column 0, not the first non-blank column: on the first line of an indented method the point
  // lies before the method, so the walk starts in the body around it.
  uint64_t row = std::min<uint64_t>(line - 1, std::numeric_limits<uint32_t>::max());
  TSPoint point{static_cast<uint32_t>(row), 0};
  TSNode node = ts_node_descendant_for_point_range(ts_tree_root_node(tree), point, point);
  for (; !ts_node_is_null(node); node = ts_node_parent(node)) {
    if (!is_definition_kind(ts_node_type(node))) continue;
    std::optional<std::string> name = definition_name(node, source);
    if (!name) continue;
    std::optional<std::string_view> text = node_text(node, source);
    if (!text) return std::nullopt;
    return Definition{.name = std::move(*name), .text = std::string(*text)};
  }
  return std::nullopt;
}

// identify's rule, with `find` giving the definition around the line of a present source.
template <class Find>
Identity identify_with(std::string_view file, std::optional<uint64_t> line,
                       std::optional<std::string_view> source, Find&& find) {
  Identity identity{.file = std::string(file), .symbol = std::nullopt, .hash = {}};
  if (!source || !line) return identity;
  if (std::optional<Definition> def = find()) {
    identity.symbol = std::move(def->name);
    identity.hash = hash_normalised(def->text);
  } else {
    identity.hash = hash_normalised(source_line(*source, *line));
  }
  return identity;
}

}  // namespace

std::string hash_normalised(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  bool pending_space = false;
  size_t i = 0;
  while (i < text.size()) {
    size_t at = i;
    char32_t cp = base::next_code_point(text, i);
    // A byte that is not UTF-8 decodes as U+FFFD, which is not white space; it is kept as it was.
    if (base::is_white_space(cp)) {
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined.push_back(' ');
    pending_space = false;
    joined.append(text.substr(at, i - at));
  }
  return hex24(joined);
}

std::optional<Definition> enclosing_definition(std::string_view file, std::string_view source,
                                               uint64_t line) {
  if (line == 0) return std::nullopt;
  TreeHandle tree = parse(file, source);
  return definition_at(tree.get(), source, line);
}

Identity identify(std::string_view file, std::optional<uint64_t> line,
                  std::optional<std::string_view> source) {
  return identify_with(file, line, source,
                       [&] { return enclosing_definition(file, *source, *line); });
}

Fingerprint Identity::fingerprint() const {
  std::string bytes;
  bytes.reserve(file.size() + (symbol ? symbol->size() : 0) + hash.size() + 2);
  bytes.append(file);
  bytes.push_back('\0');
  if (symbol) bytes.append(*symbol);
  bytes.push_back('\0');
  bytes.append(hash);
  return hex24(bytes);
}

Fingerprint fingerprint(std::string_view file, std::optional<uint64_t> line,
                        std::optional<std::string_view> source) {
  return identify(file, line, source).fingerprint();
}

struct ParsedSource::Tree {
  TreeHandle handle;
};

ParsedSource::ParsedSource(std::string file, std::optional<std::string> source)
    : file_(std::move(file)), source_(std::move(source)) {}

Identity ParsedSource::identify(std::optional<uint64_t> line) const {
  std::optional<std::string_view> source;
  if (source_) source = *source_;
  return identify_with(file_, line, source, [&] { return enclosing_definition(*line); });
}

std::optional<Definition> ParsedSource::enclosing_definition(uint64_t line) const {
  if (!source_ || line == 0) return std::nullopt;
  if (!tree_) tree_ = std::make_shared<const Tree>(Tree{parse(file_, *source_)});
  return definition_at(tree_->handle.get(), *source_, line);
}

}  // namespace tolva_core::converge::fingerprint
