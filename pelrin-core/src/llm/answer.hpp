#pragma once
// Cutting JSON out of a model's answer, and small text helpers for quoting answers.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pelrin_core::llm {

// From the first "{" to the last "}" of the whole text, when that "}" comes after the "{".
// Nothing else is checked: the slice may hold two objects and still fail to parse.
std::optional<std::string_view> extract_json(std::string_view text);
// The same with "[" and "]", for a critique's answer.
std::optional<std::string_view> extract_json_array(std::string_view text);

// How many times the quoted key "severity" occurs (non-overlapping): a guess at the number of
// findings in a text that did not parse.
size_t count_findings_hint(std::string_view text);

// The first n characters of the text (never a split character), or all of it when shorter.
std::string clip(std::string_view text, size_t n);

}  // namespace pelrin_core::llm
