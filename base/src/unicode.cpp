/*
 * Decodes, encodes, measures, cuts and classifies UTF-8 text. utf8_sequence_length decides what is
 * valid, and next_code_point builds on it: a byte that starts no valid sequence becomes U+FFFD and
 * moves the position by one, so loops over arbitrary bytes still end. Scans step over ASCII
 * without decoding it, and ICU supplies character properties and full case mapping. The views
 * returned by take_chars and take_bytes point into the caller's text and live no longer than it
 * does.
 */
#include "base/src/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <cstring>

namespace base {

// Returns 0 for an invalid or cut-off sequence. The byte at i is read unchecked, so i must be
// below s.size().
size_t utf8_sequence_length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The top bits of the first byte give the length: 0xE2 is 1110 0010, hence 3. A continuation
  // byte such as 0x82 fits no pattern and gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  }
  // 0xC0 and 0xC1 could only encode values below 0x80, which already have a one-byte form.
  if (n == 2 && c < 0xC2) return 0;
  if (n == 3) {
    unsigned cp = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    // Refuses values that fit in two bytes, and the surrogates, which are no characters of their
    // own.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  }
  if (n == 4) {
    unsigned cp = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                  (b(i + 3) & 0x3F);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
  }
  return n;
}

char32_t next_code_point(std::string_view text, size_t& i) {
  size_t n = utf8_sequence_length(text, i);
  // Only one byte is skipped, not the length the first byte claims, so the text behind it
  // survives: E2 82 41 reads as U+FFFD, U+FFFD, "A".
  if (n == 0) {
    ++i;
    return 0xFFFD;
  }
  auto b = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  char32_t cp;
  switch (n) {
    case 1:
      cp = b(0);
      break;
    case 2:
      cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
      break;
    case 3:
      // For E2 82 AC this is 0x2000 | 0x80 | 0x2C, which is U+20AC.
      cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      break;
    default:
      cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
  i += n;
  return cp;
}

// Nothing checks cp here: a surrogate would be written as three bytes that utf8_sequence_length
// refuses.
void append_code_point(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_white_space(char32_t cp) { return u_hasBinaryProperty(cp, UCHAR_WHITE_SPACE); }

bool is_alphanumeric(char32_t cp) {
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(cp, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of longer sequences are 0x80 or above and never match, so UTF-8 text stays intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string to_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  // The root locale keeps the result the same whatever language the machine is set to; Turkish
  // rules, for one, map "I" differently.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string to_upper(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  // The result can have more characters than the input: "ß" becomes "SS".
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

namespace {

bool is_ascii_white(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// White_Space without asking ICU for the ASCII characters, which are nearly all of the text.
bool white_at(std::string_view text, size_t& i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    ++i;
    return is_ascii_white(static_cast<char>(c));
  }
  return is_white_space(next_code_point(text, i));
}

}  // namespace

bool is_blank(std::string_view text) {
  // Empty text never enters the loop and counts as blank.
  for (size_t i = 0; i < text.size();) {
    if (!white_at(text, i)) return false;
  }
  return true;
}

std::string trim(std::string_view text) {
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t before = i;
    if (!white_at(text, i)) {
      start = before;
      break;
    }
    // Text that is all white space pushes start to its end, so the result is empty.
    start = i;
  }
  // Text that ends in ASCII is trimmed from the back; only a non-ASCII end needs the forward scan
  // (a UTF-8 sequence cannot be told apart from invalid bytes when read backwards).
  size_t back = text.size();
  while (back > start && is_ascii_white(text[back - 1])) --back;
  if (back > start && static_cast<unsigned char>(text[back - 1]) < 0x80) {
    return std::string(text.substr(start, back - start));
  }
  size_t end = start;
  i = start;
  while (i < text.size()) {
    // end moves only past characters that are not white, so white space inside the text is kept
    // and only the final run is lost.
    if (!white_at(text, i)) end = i;
  }
  return std::string(text.substr(start, end - start));
}

namespace {

// Where the run of ASCII bytes from i ends, looked at eight at a time (most text is ASCII) and
// taking at most `limit` of them.
size_t ascii_run_end(std::string_view text, size_t i, size_t limit = SIZE_MAX) {
  // Compared by subtraction because i + limit would wrap around with the default limit.
  size_t end = text.size() - i > limit ? i + limit : text.size();
  while (end - i >= 8) {
    uint64_t word;
    // memcpy, since the address need not be aligned for a 64-bit read.
    std::memcpy(&word, text.data() + i, sizeof word);
    // A set top bit in any of the eight bytes means one is not ASCII; the loop below finds which.
    if (word & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < end && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

}  // namespace

size_t char_count(std::string_view text) {
  size_t n = 0;
  // The loop's ++n counts the character decoded after each ASCII run, and the break skips it when
  // the text ends with the run. "abé" gives 2 for the run and 1 for "é".
  for (size_t i = 0; i < text.size(); ++n) {
    size_t ascii = ascii_run_end(text, i);
    n += ascii - i;
    i = ascii;
    if (i == text.size()) break;
    next_code_point(text, i);
  }
  return n;
}

std::string_view take_chars(std::string_view text, size_t max_chars) {
  size_t i = 0;
  for (size_t n = 0; n < max_chars && i < text.size(); ++n) {
    // The run may take only what is left of the allowance. For "abéd" and 3, the run takes two,
    // "é" is the third, and the view is four bytes long.
    size_t ascii = ascii_run_end(text, i, max_chars - n);
    n += ascii - i;
    i = ascii;
    if (n == max_chars || i == text.size()) break;
    next_code_point(text, i);
  }
  return text.substr(0, i);
}

std::string_view take_bytes(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte left out, and it exists because the text is longer than max_bytes.
  // Cutting E2 82 AC at 2 steps back to 0 and gives an empty view.
  size_t end = max_bytes;
  // Step back over continuation bytes to the start of the character that was cut.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    i = ascii_run_end(text, i);
    if (i == text.size()) break;
    size_t n = utf8_sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  // Each bad byte becomes the three bytes of U+FFFD, so out may outgrow what was reserved.
  for (size_t i = 0; i < bytes.size();) append_code_point(out, next_code_point(bytes, i));
  return out;
}

}  // namespace base
