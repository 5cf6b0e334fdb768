#pragma once
// base::JsonWriter: the pretty and compact JSON layouts of Tolva's files and messages.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// The shortest decimal text that reads back as the same double, with ".0" after whole numbers and
// an exponent for very large or very small magnitudes ("1e16", "1.5e-7"); "null" when not finite.
std::string format_f64(double value);

// Writes JSON text. Pretty: two blanks of indent per level, one member or element per line, "[]"
// and "{}" when empty, no final line break. Compact: no blank and no line break outside texts.
// Texts escape '"', '\\' and control characters (\b \t \n \f \r, else \u00xx); everything else is
// written unchanged, invalid UTF-8 replaced by U+FFFD.
class JsonWriter {
 public:
  explicit JsonWriter(bool pretty) : pretty_(pretty) {}

  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  void string(std::string_view text);
  void boolean(bool value);
  void null();
  void unsigned_int(uint64_t value);
  void signed_int(int64_t value);
  void f64(double value);
  // Any JSON value, in this writer's layout (object keys in the value's own order).
  void value(const nlohmann::json& value);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();
  bool pretty_;
  bool after_key_ = false;
  std::string out_;
  std::vector<bool> empty_;  // per open container: nothing written into it yet
};

// Appends the JSON string form of `text` (with quotes) to `out`.
void append_json_string(std::string& out, std::string_view text);

// A JSON value as compact or pretty text in the layouts above. Use these instead of dump(): they
// never throw on invalid UTF-8 and write floats in the shortest form.
std::string to_compact_json(const nlohmann::json& value);
std::string to_pretty_json(const nlohmann::json& value);

}  // namespace base
