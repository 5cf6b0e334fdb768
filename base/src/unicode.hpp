#pragma once
// Unicode helpers over UTF-8 text (ICU's character properties).

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// Decodes the code point at text[i] and advances i; invalid bytes decode as U+FFFD, one byte each.
char32_t next_code_point(std::string_view text, size_t& i);
void append_code_point(std::string& out, char32_t cp);
// Length of the valid UTF-8 sequence that starts at text[i], or 0 when it is not valid there.
size_t utf8_sequence_length(std::string_view text, size_t i);

bool is_white_space(char32_t cp);             // Unicode White_Space
bool is_alphanumeric(char32_t cp);            // Alphabetic or Numeric
std::string to_lower(std::string_view text);  // full lower-casing
// Only A-Z lowered, byte by byte: for names matched without regard to the locale.
std::string ascii_lower(std::string_view text);
std::string to_upper(std::string_view text);  // full upper-casing ("ß" becomes "SS")
std::string trim(std::string_view text);      // White_Space trimmed from both ends
// Whether the text is empty or White_Space only; stops at the first other character.
bool is_blank(std::string_view text);

size_t char_count(std::string_view text);
// The first `max_chars` characters (never a split character).
std::string_view take_chars(std::string_view text, size_t max_chars);
// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view take_bytes(std::string_view text, size_t max_bytes);

bool is_valid_utf8(std::string_view text);
// Invalid sequences replaced by U+FFFD, as a lossy conversion of outside output.
std::string lossy_utf8(std::string_view bytes);

}  // namespace base
