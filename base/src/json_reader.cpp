/*
 * Pulls values out of a JSON text by moving one index, pos_, forward over it. Value reads start
 * with peek(), which skips whitespace and picks the kind from one byte; private parsers then
 * consume the value. first_ holds one flag per open container, pushed by the begin calls and
 * popped when next_key or next_element returns false, so a caller runs each loop to its end.
 * Errors report where pos_ stands, so its position before a failure decides the column. Two free
 * functions at the end work on a parsed tree and on raw text instead.
 */
#include "base/src/json_reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/src/json_writer.hpp"
#include "base/src/unicode.hpp"

namespace base {

namespace {
// Where the plain run of a string that goes on at `pos` ends: at a quote, a backslash or a
// control character. Bytes that are no UTF-8 would be replaced on the next write, merging texts
// (two keys, say) that differed only there, so the first of them ends the run too: `bad` is set
// and the end is just past it.
size_t plain_run_end(std::string_view text, size_t pos, bool& bad) {
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    if (c < 0x80) {
      ++pos;
      continue;
    }
    size_t n = utf8_sequence_length(text, pos);
    if (n == 0) {
      bad = true;
      return pos + 1;
    }
    pos += n;
  }
  return pos;
}

// Containers nested this deep are refused: 127 levels read, the 128th fails, as other JSON
// readers of the same records count it.
constexpr int kMaxDepth = static_cast<int>(kMaxJsonDepth);

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Roughly the power of ten of a decimal number's text, enough to tell overflow from underflow.
long decimal_magnitude(std::string_view digits) {
  // The result is the place of the first nonzero digit relative to the decimal point, plus the
  // exponent: 1e400 gives 1 + 400 = 401, while 0.001e-400 gives -400 - 2 = -402. parse_number only
  // asks whether it is above zero.
  long exponent = 0;
  size_t e = digits.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::string_view ex = digits.substr(e + 1);
    bool neg = !ex.empty() && ex[0] == '-';
    if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
    // The cap keeps an exponent of any length from overflowing the long; 100000 is already far
    // past what a double can hold.
    for (char c : ex) exponent = std::min(exponent * 10 + (c - '0'), 100000L);
    if (neg) exponent = -exponent;
    digits = digits.substr(0, e);
  }
  if (!digits.empty() && digits[0] == '-') digits.remove_prefix(1);
  size_t point = digits.find('.');
  std::string_view whole = digits.substr(0, point);
  size_t lead = whole.find_first_not_of('0');
  if (lead != std::string_view::npos) return exponent + static_cast<long>(whole.size() - lead);
  if (point == std::string_view::npos) return exponent;
  std::string_view frac = digits.substr(point + 1);
  size_t nz = frac.find_first_not_of('0');
  return exponent - static_cast<long>(nz == std::string_view::npos ? frac.size() : nz);
}
}  // namespace

// The base class is built before the members, so the message is formatted from reason before
// reason_ takes it by move.
JsonError::JsonError(std::string reason, size_t line, size_t column)
    : Error(fmt::format("{} at line {} column {}", reason, line, column)),
      reason_(std::move(reason)),
      line_(line),
      column_(column) {}

JsonError::JsonError(std::string reason) : Error(reason), reason_(std::move(reason)) {}

void JsonReader::fail_at(size_t index, std::string_view message) const {
  index = std::min(index, text_.size());
  size_t line_start = 0;
  size_t line = 1;
  for (size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  throw JsonError(std::string(message), line, index - line_start);
}

void JsonReader::fail(std::string_view message) const { fail_at(pos_, message); }
// Counts the byte at pos_ as read without consuming it, so the column includes the wrong byte. Use
// fail when pos_ has already gone past it.
void JsonReader::peek_fail(std::string_view message) const { fail_at(pos_ + 1, message); }

void JsonReader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// Judges by the first byte alone: "nope" is reported as Null and a lone "-" as Number, and the
// parser that follows rejects them.
JsonReader::Kind JsonReader::peek() {
  skip_ws();
  if (at_end()) return Kind::End;
  switch (text_[pos_]) {
    case 'n':
      return Kind::Null;
    case 't':
    case 'f':
      return Kind::Bool;
    case '"':
      return Kind::String;
    case '[':
      return Kind::Array;
    case '{':
      return Kind::Object;
    default: {
      char c = text_[pos_];
      if (c == '-' || (c >= '0' && c <= '9')) return Kind::Number;
      return Kind::Invalid;
    }
  }
}

// Callers have consumed the first letter and pass the rest. What follows the word is not looked
// at: "nullx" passes here, and the x is refused by the next separator check or by finish().
void JsonReader::expect_ident(std::string_view rest) {
  for (char c : rest) {
    if (at_end()) fail("EOF while parsing a value");
    if (text_[pos_] != c) {
      // Step over the wrong byte so that the column includes it: "nulx" fails at column 4.
      ++pos_;
      fail("expected ident");
    }
    ++pos_;
  }
}

bool JsonReader::take_null() {
  if (peek() != Kind::Null) return false;
  ++pos_;
  expect_ident("ull");
  return true;
}

// Four digits fill the 16 bits exactly, so v cannot overflow: "00e9" goes 0, 0, 14, then 14 * 16 +
// 9 = 233.
uint16_t JsonReader::read_hex4() {
  uint16_t v = 0;
  for (int k = 0; k < 4; ++k) {
    if (at_end()) fail("EOF while parsing a string");
    char c = text_[pos_++];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      fail("invalid escape");
    v = static_cast<uint16_t>(v * 16 + d);
  }
  return v;
}

void JsonReader::append_escape(std::string& out) {
  if (at_end()) fail("EOF while parsing a string");
  char c = text_[pos_++];
  switch (c) {
    case '"':
      out += '"';
      break;
    case '\\':
      out += '\\';
      break;
    case '/':
      out += '/';
      break;
    case 'b':
      out += '\b';
      break;
    case 'f':
      out += '\f';
      break;
    case 'n':
      out += '\n';
      break;
    case 'r':
      out += '\r';
      break;
    case 't':
      out += '\t';
      break;
    case 'u': {
      uint32_t cp = read_hex4();
      if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
          if (at_end()) fail("EOF while parsing a string");
          fail("unexpected end of hex escape");
        }
        pos_ += 2;
        uint32_t low = read_hex4();
        if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
        // Each half carries ten bits, counted from 0x10000: D83D and DE00 give 0x10000 + 0xF400 +
        // 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      append_code_point(out, cp);
      break;
    }
    default:
      fail("invalid escape");
  }
}

std::string JsonReader::parse_string_body() {
  std::string out;
  while (true) {
    // Copy the plain run in one go; most strings have no escapes at all.
    size_t start = pos_;
    bool bad = false;
    pos_ = plain_run_end(text_, pos_, bad);
    if (bad) fail("invalid unicode code point");
    out.append(text_.data() + start, pos_ - start);
    if (at_end()) fail("EOF while parsing a string");
    char c = text_[pos_++];
    if (c == '"') return out;
    if (c == '\\') {
      append_escape(out);
    } else {
      fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }
}

// Callers have peeked a Number, so text_[pos_] exists and is a minus sign or a digit. The grammar
// is checked by hand first because from_chars is laxer: it takes leading zeros and stops quietly
// at the first byte that does not fit.
JsonReader::Number JsonReader::parse_number() {
  size_t start = pos_;
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (at_end()) fail("EOF while parsing a value");
  if (text_[pos_] == '0') {
    ++pos_;
    if (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') peek_fail("invalid number");
  } else if (text_[pos_] >= '1' && text_[pos_] <= '9') {
    while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
  } else {
    peek_fail("invalid number");
  }
  // Set by a point or an exponent even when the value is whole, so 1.0 and 1e2 count as floats and
  // the integer readers refuse them.
  bool is_float = false;
  if (!at_end() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (at_end()) fail("EOF while parsing a value");
    if (!(text_[pos_] >= '0' && text_[pos_] <= '9')) peek_fail("invalid number");
    while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (at_end()) fail("EOF while parsing a value");
    if (!(text_[pos_] >= '0' && text_[pos_] <= '9')) peek_fail("invalid number");
    while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
  }
  std::string_view digits = text_.substr(start, pos_ - start);
  Number n{Number::Float, 0, 0, 0.0};
  if (!is_float) {
    if (!negative) {
      // Fails only above 18446744073709551615; a larger integer falls through to the double below.
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n.u);
      if (r.ec == std::errc()) {
        n.kind = Number::Unsigned;
        return n;
      }
    } else {
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n.i);
      if (r.ec == std::errc()) {
        n.kind = Number::Negative;
        return n;
      }
    }
  }
  // Floats, and integers too large for 64 bits, read as doubles.
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n.f);
  // from_chars reports overflow and underflow with the same code and leaves n.f untouched, so the
  // text itself has to tell them apart: 1e400 throws, -1e-400 becomes -0.0.
  if (r.ec == std::errc::result_out_of_range) {
    // Too small reads as zero, as JSON readers do; too large is out of range.
    if (decimal_magnitude(digits) > 0) fail("number out of range");
    n.f = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc()) {
    fail("invalid number");
  }
  if (!std::isfinite(n.f)) fail("number out of range");
  return n;
}

// Scalars are consumed, so the caller's error points after them; for an array or object pos_ stays
// on the bracket. A malformed scalar or the end of the text throws its own error from here.
std::string JsonReader::describe_unexpected() {
  switch (peek()) {
    case Kind::Null:
      ++pos_;
      expect_ident("ull");
      return "null";
    case Kind::Bool: {
      bool v = read_bool();
      return v ? "boolean `true`" : "boolean `false`";
    }
    case Kind::String: {
      ++pos_;
      return "string " + debug_quote(std::string_view(parse_string_body()));
    }
    case Kind::Number: {
      Number n = parse_number();
      if (n.kind == Number::Unsigned) return fmt::format("integer `{}`", n.u);
      if (n.kind == Number::Negative) return fmt::format("integer `{}`", n.i);
      return fmt::format("floating point `{}`", format_f64(n.f));
    }
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
    case Kind::End:
      fail("EOF while parsing a value");
    case Kind::Invalid:
      break;
  }
  peek_fail("expected value");
}

// Call it with the value still unread, since it reads the next value to describe it; the text 12
// read as a string fails at column 2.
void JsonReader::fail_invalid_type(std::string_view expected) {
  std::string what = describe_unexpected();
  fail(fmt::format("invalid type: {}, expected {}", what, expected));
}

void JsonReader::fail_invalid_value(std::string_view unexpected, std::string_view expected) const {
  fail(fmt::format("invalid value: {}, expected {}", unexpected, expected));
}

std::string JsonReader::read_string(std::string_view expected) {
  if (peek() != Kind::String) fail_invalid_type(expected);
  ++pos_;
  return parse_string_body();
}

bool JsonReader::read_bool(std::string_view expected) {
  if (peek() != Kind::Bool) fail_invalid_type(expected);
  if (text_[pos_] == 't') {
    ++pos_;
    expect_ident("rue");
    return true;
  }
  ++pos_;
  expect_ident("alse");
  return false;
}

uint64_t JsonReader::read_unsigned(uint64_t max, std::string_view expected) {
  if (peek() != Kind::Number) fail_invalid_type(expected);
  Number n = parse_number();
  if (n.kind == Number::Float) {
    // The number is already consumed, so the message is put together here; fail_invalid_type would
    // describe whatever comes next.
    fail(fmt::format("invalid type: floating point `{}`, expected {}", format_f64(n.f), expected));
  }
  if (n.kind == Number::Negative) fail_invalid_value(fmt::format("integer `{}`", n.i), expected);
  if (n.u > max) fail_invalid_value(fmt::format("integer `{}`", n.u), expected);
  return n.u;
}

// Meant for ranges that include zero: values without a minus sign are checked against max alone,
// those with one against min alone.
int64_t JsonReader::read_signed(int64_t min, int64_t max, std::string_view expected) {
  if (peek() != Kind::Number) fail_invalid_type(expected);
  Number n = parse_number();
  if (n.kind == Number::Float) {
    fail(fmt::format("invalid type: floating point `{}`, expected {}", format_f64(n.f), expected));
  }
  if (n.kind == Number::Unsigned) {
    if (n.u > static_cast<uint64_t>(max))
      fail_invalid_value(fmt::format("integer `{}`", n.u), expected);
    return static_cast<int64_t>(n.u);
  }
  if (n.i < min) fail_invalid_value(fmt::format("integer `{}`", n.i), expected);
  return n.i;
}

double JsonReader::read_double(std::string_view expected) {
  if (peek() != Kind::Number) fail_invalid_type(expected);
  Number n = parse_number();
  if (n.kind == Number::Unsigned) return static_cast<double>(n.u);
  if (n.kind == Number::Negative) return static_cast<double>(n.i);
  return n.f;
}

// The depth check comes before the push, so first_ never holds more than kMaxDepth flags. The '1'
// tells the next call that no comma is due.
void JsonReader::begin_object(std::string_view expected) {
  if (peek() != Kind::Object) fail_invalid_type(expected);
  if (first_.size() >= kMaxDepth) fail("recursion limit exceeded");
  ++pos_;
  first_.push_back('1');
}

// Needs an open object and, after the first key, its value fully read, since the next byte must
// then be a comma or the closing brace. Inner containers push and pop their own flags, so back()
// is this object's flag again. key is left as it was when false is returned.
bool JsonReader::next_key(std::string& key) {
  skip_ws();
  if (at_end()) fail("EOF while parsing an object");
  bool first = first_.back() == '1';
  if (text_[pos_] == '}') {
    ++pos_;
    first_.pop_back();
    return false;
  }
  if (!first) {
    if (text_[pos_] != ',') peek_fail("expected `,` or `}`");
    ++pos_;
    skip_ws();
    if (at_end()) fail("EOF while parsing an object");
    if (text_[pos_] == '}') peek_fail("trailing comma");
  }
  if (text_[pos_] != '"') peek_fail("key must be a string");
  ++pos_;
  key = parse_string_body();
  first_.back() = '0';
  return true;
}

void JsonReader::colon() {
  skip_ws();
  if (at_end()) fail("EOF while parsing an object");
  if (text_[pos_] != ':') peek_fail("expected `:`");
  ++pos_;
}

void JsonReader::begin_array(std::string_view expected) {
  if (peek() != Kind::Array) fail_invalid_type(expected);
  if (first_.size() >= kMaxDepth) fail("recursion limit exceeded");
  ++pos_;
  first_.push_back('1');
}

// Works like next_key but does not look at the element itself: for [,1] it returns true, and the
// read that follows fails with "expected value".
bool JsonReader::next_element() {
  skip_ws();
  if (at_end()) fail("EOF while parsing a list");
  if (text_[pos_] == ']') {
    ++pos_;
    first_.pop_back();
    return false;
  }
  if (first_.back() != '1') {
    if (text_[pos_] != ',') peek_fail("expected `,` or `]`");
    ++pos_;
    skip_ws();
    if (at_end()) fail("EOF while parsing a list");
    if (text_[pos_] == ']') peek_fail("trailing comma");
  }
  first_.back() = '0';
  return true;
}

void JsonReader::skip_value() { skip_value_at(static_cast<int>(first_.size())); }

// depth stays equal to first_.size(), as each begin adds one flag and each recursion one level, so
// the limit also bounds the use of the call stack. Values are checked as strictly as in a real
// read, number range included.
void JsonReader::skip_value_at(int depth) {
  switch (peek()) {
    case Kind::Null:
      ++pos_;
      expect_ident("ull");
      return;
    case Kind::Bool:
      read_bool();
      return;
    case Kind::Number:
      parse_number();
      return;
    case Kind::String: {
      ++pos_;
      // Validate escapes without keeping the text.
      while (true) {
        bool bad = false;
        pos_ = plain_run_end(text_, pos_, bad);
        if (bad) fail("invalid unicode code point");
        if (at_end()) fail("EOF while parsing a string");
        char c = text_[pos_++];
        if (c == '"') return;
        if (c != '\\') fail("control character (\\u0000-\\u001F) found while parsing a string");
        std::string scratch;
        append_escape(scratch);
      }
    }
    case Kind::Array: {
      if (depth >= kMaxDepth) fail("recursion limit exceeded");
      begin_array("a sequence");
      while (next_element()) skip_value_at(depth + 1);
      return;
    }
    case Kind::Object: {
      if (depth >= kMaxDepth) fail("recursion limit exceeded");
      begin_object("a map");
      std::string key;
      while (next_key(key)) {
        colon();
        skip_value_at(depth + 1);
      }
      return;
    }
    case Kind::End:
      fail("EOF while parsing a value");
    case Kind::Invalid:
      peek_fail("expected value");
  }
}

// The result is a view into the reader's text and must not outlive it. Blanks around the value are
// left out, those inside it are kept.
std::string_view JsonReader::raw_value() {
  peek();  // past the whitespace before the value
  size_t start = pos_;
  skip_value();
  return text_.substr(start, pos_ - start);
}

nlohmann::json JsonReader::read_value() { return read_value_at(static_cast<int>(first_.size())); }

// Mirrors skip_value_at but builds the tree. Unsigned, negative and float numbers land in it as
// different json types, which describe_json_value and JsonWriter::value tell apart again.
nlohmann::json JsonReader::read_value_at(int depth) {
  switch (peek()) {
    case Kind::Null:
      ++pos_;
      expect_ident("ull");
      return nullptr;
    case Kind::Bool:
      return read_bool();
    case Kind::Number: {
      Number n = parse_number();
      if (n.kind == Number::Unsigned) return n.u;
      if (n.kind == Number::Negative) return n.i;
      return n.f;
    }
    case Kind::String:
      ++pos_;
      return parse_string_body();
    case Kind::Array: {
      if (depth >= kMaxDepth) fail("recursion limit exceeded");
      nlohmann::json out = nlohmann::json::array();
      begin_array("a sequence");
      while (next_element()) out.push_back(read_value_at(depth + 1));
      return out;
    }
    case Kind::Object: {
      if (depth >= kMaxDepth) fail("recursion limit exceeded");
      nlohmann::json out = nlohmann::json::object();
      begin_object("a map");
      std::string key;
      while (next_key(key)) {
        colon();
        // A repeated key keeps the last value, as a JSON value map does.
        out[key] = read_value_at(depth + 1);
      }
      return out;
    }
    case Kind::End:
      fail("EOF while parsing a value");
    case Kind::Invalid:
      peek_fail("expected value");
  }
  fail("expected value");
}

void JsonReader::finish() {
  skip_ws();
  if (!at_end()) peek_fail("trailing characters");
}

// Uses the wording of describe_unexpected for values parsed earlier, so both paths give alike
// messages. Types without a JSON form, such as binary, fall in with "map".
std::string describe_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<int64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", format_f64(value.get<double>()));
    case nlohmann::json::value_t::string:
      return "string " + debug_quote(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

// Runs in one pass with a counter and no recursion, so deep text costs no stack. With levels 1,
// [[1]] returns true at the second bracket. Kinds of bracket are not matched; that is left to the
// parser.
bool nests_deeper_than(std::string_view text, size_t levels) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // The byte after a backslash is skipped, so an escaped quote does not end the string; a
      // backslash as the last byte just ends the loop.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > levels) return true;
        break;
      case ']':
      case '}':
        // The count is unsigned, so a stray closer at zero is ignored instead of wrapping it.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace base
