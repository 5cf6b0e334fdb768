#pragma once
// base::JsonReader: a strict, position-aware JSON reader that records are read through.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/src/error.hpp"

namespace base {

// A failed read: what was wrong ("missing field `x`", "trailing characters" ...) and, when a text
// was read, where the reader stopped. The message is the reason followed by " at line L column C";
// a value read out of a parsed tree has no text to point into, and its message is the reason
// alone. Callers that show only a part take it from here, never by cutting the message.
class JsonError : public Error {
 public:
  JsonError(std::string reason, size_t line, size_t column);
  // A failure without a place.
  explicit JsonError(std::string reason);
  const std::string& reason() const { return reason_; }
  // Lines count from 1 and columns are bytes; both are 0 for a failure without a place.
  size_t line() const { return line_; }
  size_t column() const { return column_; }

 private:
  std::string reason_;
  size_t line_ = 0;
  size_t column_ = 0;
};

// Reads one JSON text strictly and in place, without building a tree: the caller pulls the values
// it expects (a record's reader asks for a string, an object, a u32...). Each wrong turn throws a
// JsonError with the texts "invalid type: {}, expected {}", "invalid value: {}, expected {}",
// "trailing characters" and the syntax messages ("expected value", "EOF while parsing an object"
// ...). Positions count lines from 1 and columns as the bytes consumed on the current line.
class JsonReader {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object, End, Invalid };

  explicit JsonReader(std::string_view text) : text_(text) {}

  // Skips whitespace and tells what the next value is, consuming nothing else.
  Kind peek();

  // Consumes a null when one is next; false (and nothing consumed) otherwise.
  bool take_null();

  // Typed scalars. `expected` names what the caller wanted, for the invalid-type message
  // ("a string", "a boolean", "u32"...).
  std::string read_string(std::string_view expected = "a string");
  bool read_bool(std::string_view expected = "a boolean");
  uint64_t read_unsigned(uint64_t max, std::string_view expected);
  int64_t read_signed(int64_t min, int64_t max, std::string_view expected);
  double read_double(std::string_view expected = "f64");

  // Objects: begin_object, then next_key until it returns false; after a key, call colon()
  // before reading or skipping its value.
  void begin_object(std::string_view expected);
  bool next_key(std::string& key);
  void colon();

  // Arrays: begin_array, then next_element until it returns false; each true is one element to
  // read.
  void begin_array(std::string_view expected);
  bool next_element();

  // Consumes one well-formed value of any kind.
  void skip_value();
  // Reads one value of any kind into a tree. A key given twice keeps its last value.
  nlohmann::json read_value();
  // Consumes one well-formed value and returns its text, for a reader that must see every key
  // as written (a tree keeps only the last of repeated keys).
  std::string_view raw_value();

  // Only whitespace may follow the value; anything else is "trailing characters".
  void finish();

  // Fails at the current position.
  [[noreturn]] void fail(std::string_view message) const;
  // Fails with "invalid type: <the next value>, expected <expected>", consuming scalars first.
  [[noreturn]] void fail_invalid_type(std::string_view expected);
  [[noreturn]] void fail_invalid_value(std::string_view unexpected,
                                       std::string_view expected) const;

 private:
  [[noreturn]] void fail_at(size_t index, std::string_view message) const;
  [[noreturn]] void peek_fail(std::string_view message) const;
  void skip_ws();
  bool at_end() const { return pos_ >= text_.size(); }
  std::string parse_string_body();  // after the opening quote
  void append_escape(std::string& out);
  uint16_t read_hex4();
  // A number as text plus its classification; consumes it.
  struct Number {
    enum { Unsigned, Negative, Float } kind;
    uint64_t u;
    int64_t i;
    double f;
  };
  Number parse_number();
  std::string describe_unexpected();  // consumes a scalar and describes it as serde would
  void expect_ident(std::string_view rest);
  nlohmann::json read_value_at(int depth);
  void skip_value_at(int depth);

  std::string_view text_;
  size_t pos_ = 0;
  // Containers in progress, to know whether a comma is due.
  std::string first_;  // one flag per open container: '1' when no element has been read yet
};

// Containers nested deeper than this are refused by every reader of outside JSON: a tree that
// deep costs stack space to copy, write or free, and no record or message of ours needs it.
inline constexpr size_t kMaxJsonDepth = 127;

// Whether the arrays and objects of `text` open more than `levels` deep (brackets inside strings
// do not count). Only looks at brackets and strings, stops at the first level too many; meant
// to be asked before a JSON text from a peer is parsed into a tree.
bool nests_deeper_than(std::string_view text, size_t levels = kMaxJsonDepth);

// How "invalid type: {}, expected {}" names a value it did not expect: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence" or "map".
std::string describe_json_value(const nlohmann::json& value);

}  // namespace base
