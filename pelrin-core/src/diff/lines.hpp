#pragma once
// text_lines: the lines of a text as the review engine reads diffs and git listings.

#include <string_view>
#include <vector>

namespace pelrin_core::diff {

// The text cut after each "\n", without that "\n" and a "\r" right before it. A final "\n" makes
// no empty last line; a last line without "\n" keeps a "\r" at its end. The views point into
// `text`.
std::vector<std::string_view> text_lines(std::string_view text);

}  // namespace pelrin_core::diff
