/*
 * Builds JSON text by appending to one string, out_. Each value call first runs before_value(),
 * which writes the comma and line break due in an array, or nothing right after a key, since key()
 * has already written them. empty_ holds one flag per open container, so begin and end calls have
 * to pair up. value() walks a parsed tree through the same calls, and the free functions at the
 * end wrap that in a fresh writer.
 */
#include "base/src/json_writer.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/src/unicode.hpp"

namespace base {

std::string format_f64(double value) {
  if (!std::isfinite(value)) return "null";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits in scientific form, e.g. "1.2345e+02", then laid out as ryu does.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  int length = static_cast<int>(digits.size());
  int kk = exp10 + 1;  // position of the decimal point relative to the digits
  // kk counts the digits before the point. 1500 has digits 15 and kk 4, giving 1500.0; 123.45 has
  // kk 3; 0.00012 has kk -3, so three zeros follow the point; 1.5e-7 has kk -6 and keeps its
  // exponent.
  if (kk >= length && kk <= 16) {
    out += digits;
    out.append(kk - length, '0');
    // The ".0" marks the text as a float, so JsonReader reads it back as a double and not as an
    // integer.
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, kk);
    out += '.';
    out += digits.substr(kk);
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(-kk, '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

namespace {

// The bytes a JSON string holds as they are: printable ASCII but the quote and the backslash.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> plain{};
  // Bytes from 0x80 up stay false, which sends them to the UTF-8 check in append_json_string.
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() && kPlainBytes[bytes[i]]) ++i;
    out.append(text.data() + start, i - start);
    if (i >= text.size()) break;
    unsigned char c = bytes[i];
    if (c >= 0x80) {
      size_t n = utf8_sequence_length(text, i);
      if (n == 0) {
        // One U+FFFD per bad byte, then on by a single byte, so good text after it is kept.
        out.append("\xEF\xBF\xBD", 3);
        ++i;
      } else {
        out.append(text.data() + i, n);
        i += n;
      }
      continue;
    }
    ++i;
    char escaped = 0;
    switch (c) {
      case '"':
        escaped = '"';
        break;
      case '\\':
        escaped = '\\';
        break;
      case '\b':
        escaped = 'b';
        break;
      case '\t':
        escaped = 't';
        break;
      case '\n':
        escaped = 'n';
        break;
      case '\f':
        escaped = 'f';
        break;
      case '\r':
        escaped = 'r';
        break;
    }
    if (escaped != 0) {
      const char pair[2] = {'\\', escaped};
      out.append(pair, 2);
    } else {
      const char code[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(code, 6);
    }
  }
  out += '"';
}

void JsonWriter::newline_indent() {
  out_ += '\n';
  out_.append(empty_.size() * 2, ' ');
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_.empty()) return;
  if (!empty_.back()) out_ += ',';
  empty_.back() = false;
  if (pretty_) newline_indent();
}

void JsonWriter::begin_object() {
  // Must run before the push, because it marks the parent container as no longer empty.
  before_value();
  out_ += '{';
  empty_.push_back(true);
}

// Needs an open object, as back() is undefined on an empty vector. The separator is written here,
// and after_key_ tells the value that follows to add none.
void JsonWriter::key(std::string_view name) {
  if (!empty_.back()) out_ += ',';
  empty_.back() = false;
  if (pretty_) newline_indent();
  append_json_string(out_, name);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::end_object() {
  bool was_empty = empty_.back();
  // Popped before the indent, so the closing brace lines up with the parent's level; an empty
  // object stays {} on one line.
  empty_.pop_back();
  if (pretty_ && !was_empty) newline_indent();
  out_ += '}';
}

void JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  empty_.push_back(true);
}

void JsonWriter::end_array() {
  bool was_empty = empty_.back();
  empty_.pop_back();
  if (pretty_ && !was_empty) newline_indent();
  out_ += ']';
}

void JsonWriter::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::unsigned_int(uint64_t value) {
  before_value();
  // A 64-bit value needs at most 20 characters, so to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void JsonWriter::signed_int(int64_t value) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void JsonWriter::f64(double value) {
  before_value();
  out_ += format_f64(value);
}

// Recurses once per nesting level. Binary and discarded values have no JSON form and become null.
// Unsigned and signed integers use separate calls, so values above the int64_t range come out
// whole.
void JsonWriter::value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      null();
      break;
    case nlohmann::json::value_t::boolean:
      boolean(v.get<bool>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      unsigned_int(v.get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_integer:
      signed_int(v.get<int64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      f64(v.get<double>());
      break;
    case nlohmann::json::value_t::string:
      string(v.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::binary:
      null();
      break;
    case nlohmann::json::value_t::array:
      begin_array();
      for (const auto& e : v) value(e);
      end_array();
      break;
    case nlohmann::json::value_t::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        value(it.value());
      }
      end_object();
      break;
  }
}

std::string to_compact_json(const nlohmann::json& value) {
  JsonWriter w(false);
  w.value(value);
  // take() moves the text out, so the writer is done after this.
  return w.take();
}

std::string to_pretty_json(const nlohmann::json& value) {
  JsonWriter w(true);
  w.value(value);
  return w.take();
}

}  // namespace base
