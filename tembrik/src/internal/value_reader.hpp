#pragma once
// Reading records out of parsed JSON values, with the reader's error texts and no positions.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tembrik::internal {

// A value that does not read as the record asked for; what() is the whole error text
// ("missing field `x`", "invalid type: null, expected a string", ...).
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail_invalid_type(const nlohmann::json& value, std::string_view expected);
[[noreturn]] void fail_missing_field(std::string_view key);
[[noreturn]] void fail_unknown_variant(std::string_view value, std::string_view expected_list);

// The readers take the value by reference and may move out of it: a record is read once.
std::string read_string(nlohmann::json& value);
bool read_bool(const nlohmann::json& value);
uint64_t read_unsigned(const nlohmann::json& value, uint64_t max, std::string_view expected);
double read_f64(const nlohmann::json& value);
std::vector<std::string> read_string_list(nlohmann::json& value);

// A JSON object's members, for records that collect unknown keys.
void require_object(const nlohmann::json& value, std::string_view expected);

// An optional field: absent (the caller never calls this) or null gives none.
template <class F>
auto read_optional(nlohmann::json& value, F&& read) -> std::optional<decltype(read(value))> {
  if (value.is_null()) return std::nullopt;
  return read(value);
}

// A list read element by element; the first failing element fails the list.
template <class F>
auto read_list(nlohmann::json& value, F&& read) -> std::vector<decltype(read(value))> {
  if (!value.is_array()) fail_invalid_type(value, "a sequence");
  std::vector<decltype(read(value))> out;
  out.reserve(value.size());
  for (auto& element : value) out.push_back(read(element));
  return out;
}

// The text under "type" (an internally tagged record's tag), taken out of the object.
std::string take_tag(nlohmann::json& object, std::string_view tag_key = "type");

}  // namespace tembrik::internal
