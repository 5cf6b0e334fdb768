/*
 * Finds JSON in a longer answer by its outermost brackets, without parsing it, and offers two
 * helpers for answers shown or counted as plain text.
 */
#include "pelrin-core/src/llm/answer.hpp"

#include "base/src/unicode.hpp"

namespace pelrin_core::llm {
namespace {

std::optional<std::string_view> between(std::string_view text, char open, char close) {
  size_t first = text.find(open);
  size_t last = text.rfind(close);
  // For "} {" the last "}" is at 0 and the first "{" at 2, so there is no span.
  if (first == std::string_view::npos || last == std::string_view::npos || last <= first) {
    return std::nullopt;
  }
  // The slice points into the caller's text and must not outlive it.
  return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<std::string_view> extract_json(std::string_view text) {
  return between(text, '{', '}');
}

std::optional<std::string_view> extract_json_array(std::string_view text) {
  return between(text, '[', ']');
}

size_t count_findings_hint(std::string_view text) {
  constexpr std::string_view key = "\"severity\"";
  size_t count = 0;
  for (size_t at = text.find(key); at != std::string_view::npos;
       at = text.find(key, at + key.size())) {
    ++count;
  }
  return count;
}

std::string clip(std::string_view text, size_t n) { return std::string(base::take_chars(text, n)); }

}  // namespace pelrin_core::llm
