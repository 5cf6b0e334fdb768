// Stable identities of review findings: file, enclosing definition and its normalised text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolva_core::converge::fingerprint {

// 24 lower-case hex digits (the first 12 bytes of a SHA-256). Compared and ordered as text, and
// written to JSON as a plain string, so it is just the text.
using Fingerprint = std::string;

// What a fingerprint is computed from. Line numbers and messages are deliberately not part of
// it: a finding keeps its identity while its line moves or its wording changes.
struct Identity {
  std::string file;                   // exactly as the finding gives it
  std::optional<std::string> symbol;  // name of the enclosing definition, if one was found
  std::string hash;                   // 24 hex digits, or empty without a source or a line

  Fingerprint fingerprint() const;
};

// The innermost definition (function, method, type, impl block, module...) around a line.
struct Definition {
  std::string name;  // never empty, trimmed
  std::string text;  // the definition's whole source text
};

// SHA-256 (first 12 bytes, hex) of the text with every run of white space made one space and
// none at either end, so re-indenting or re-wrapping leaves it unchanged.
std::string hash_normalised(std::string_view text);

// The innermost definition enclosing the 1-based `line` of `source`, parsed with the grammar
// that the extension of `file` names. Parses afresh on every call and never fails: an unknown
// language, line 0, a failed parse or text that is not UTF-8 all give no definition.
std::optional<Definition> enclosing_definition(std::string_view file, std::string_view source,
                                               uint64_t line);

// The identity of a finding. Without a source or a line the file alone identifies it; outside
// every definition the normalised text of its own line stands in for the definition.
Identity identify(std::string_view file, std::optional<uint64_t> line,
                  std::optional<std::string_view> source);

// identify(...).fingerprint().
Fingerprint fingerprint(std::string_view file, std::optional<uint64_t> line,
                        std::optional<std::string_view> source);

// One file's source, parsed on the first question and never again: identify and
// enclosing_definition answer as the free functions do for the same file and text, for any
// number of lines. Copies share the parse; it is only read once made.
class ParsedSource {
 public:
  ParsedSource(std::string file, std::optional<std::string> source);

  const std::string& file() const { return file_; }
  const std::optional<std::string>& source() const { return source_; }
  Identity identify(std::optional<uint64_t> line) const;
  std::optional<Definition> enclosing_definition(uint64_t line) const;

 private:
  struct Tree;
  std::string file_;
  std::optional<std::string> source_;
  // Made on the first question that needs it; holds no tree when the file has no grammar or
  // its parse failed.
  mutable std::shared_ptr<const Tree> tree_;
};

}  // namespace tolva_core::converge::fingerprint

namespace tolva_core::converge {
using fingerprint::Fingerprint;
}  // namespace tolva_core::converge
