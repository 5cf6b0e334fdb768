/*
 * Checks the kind of a parsed JSON value before converting it, and throws a ReadError with a
 * ready-made text when the kind is wrong. Strings are moved out of the JSON rather than copied, so
 * reading the same value twice does not give the same text.
 */
#include "tembrik/src/internal/value_reader.hpp"

#include <fmt/format.h>

#include "base/src/json_reader.hpp"

namespace tembrik::internal {

void fail_invalid_type(const nlohmann::json& value, std::string_view expected) {
  throw ReadError(
      fmt::format("invalid type: {}, expected {}", base::describe_json_value(value), expected));
}

void fail_missing_field(std::string_view key) {
  throw ReadError(fmt::format("missing field `{}`", key));
}

void fail_unknown_variant(std::string_view value, std::string_view expected_list) {
  throw ReadError(fmt::format("unknown variant `{}`, expected {}", value, expected_list));
}

std::string read_string(nlohmann::json& value) {
  if (!value.is_string()) fail_invalid_type(value, "a string");
  return std::move(value.get_ref<std::string&>());
}

bool read_bool(const nlohmann::json& value) {
  if (!value.is_boolean()) fail_invalid_type(value, "a boolean");
  return value.get<bool>();
}

// The unsigned branch comes first because is_number_integer() is also true for unsigned values,
// and one above 2^63 - 1 would not fit the int64_t below. With max 65535, 80 is returned, 70000
// and -1 give "invalid value", and 1.5 gives "invalid type", since a float is not converted.
uint64_t read_unsigned(const nlohmann::json& value, uint64_t max, std::string_view expected) {
  if (value.is_number_unsigned()) {
    uint64_t v = value.get<uint64_t>();
    if (v > max) {
      throw ReadError(fmt::format("invalid value: {}, expected {}",
                                  base::describe_json_value(value), expected));
    }
    return v;
  }
  if (value.is_number_integer()) {
    int64_t v = value.get<int64_t>();
    if (v < 0 || static_cast<uint64_t>(v) > max) {
      throw ReadError(fmt::format("invalid value: {}, expected {}",
                                  base::describe_json_value(value), expected));
    }
    return static_cast<uint64_t>(v);
  }
  fail_invalid_type(value, expected);
}

double read_f64(const nlohmann::json& value) {
  if (!value.is_number()) fail_invalid_type(value, "f64");
  return value.get<double>();
}

std::vector<std::string> read_string_list(nlohmann::json& value) {
  return read_list(value, [](nlohmann::json& v) { return read_string(v); });
}

void require_object(const nlohmann::json& value, std::string_view expected) {
  if (!value.is_object()) fail_invalid_type(value, expected);
}

std::string take_tag(nlohmann::json& object, std::string_view tag_key) {
  auto it = object.find(tag_key);
  if (it == object.end()) fail_missing_field(tag_key);
  if (!it->is_string()) fail_invalid_type(*it, "variant identifier");
  // The text has to be moved out before erase() destroys the member. Erasing it leaves only the
  // record's own keys, so a record that collects unknown keys does not pick up the tag.
  std::string tag = std::move(it->get_ref<std::string&>());
  object.erase(it);
  return tag;
}

}  // namespace tembrik::internal
