#pragma once
// Splitting text into lines.

#include <string_view>
#include <vector>

namespace base {

// What a "\r" at the very end of the text, with no "\n" after it, is.
enum class FinalCarriageReturn {
  Kept,     // part of the last line (only "\r\n" ends a line with a "\r")
  Dropped,  // not part of the last line either, as a "\r" before a "\n" never is
};

// The lines of `text`, split at "\n", each without its "\n" and without a "\r" just before it.
// A last line without a "\n" still counts; a final "\n" starts no further line, so an empty
// text has no lines. The views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text,
                                          FinalCarriageReturn final_cr = FinalCarriageReturn::Kept);

}  // namespace base
