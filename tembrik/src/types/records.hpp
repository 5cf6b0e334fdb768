#pragma once
// Reading the CLI's records out of parsed JSON values through base's field tables. A value that
// does not read fails as base::json::from_value does: a base::JsonError without a place, since a
// parsed value has no text to point into.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/src/json_reader.hpp"
#include "base/src/record.hpp"

namespace tembrik::types {

[[noreturn]] void fail_unknown_variant(std::string_view value, std::string_view expected_list);
// "invalid type: <value>, expected <expected>" unless `value` is an object.
void require_object(const nlohmann::json& value, std::string_view expected);
// The text under `tag_key` (an internally tagged record's tag), taken out of the object.
std::string take_tag(nlohmann::json& object, std::string_view tag_key = "type");

// The tag of the internally tagged object the reader stands at, found without consuming
// anything: the reader then reads the object as the record the tag names, the tag being a key
// that record skips. Fails as take_tag does, or with "invalid type: ..., expected <expected>"
// when no object stands there.
std::string peek_tag(const base::JsonReader& r, std::string_view expected,
                     std::string_view tag_key = "type");

// Moves every member of `object` that T's field table does not name into the object `extra`:
// the records that keep the keys they do not know.
template <class T>
void keep_unknown(nlohmann::json& object, nlohmann::json& extra) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool known = false;
    base::json::detail::for_each_field<T>(
        [&](const auto& field, auto) { known = known || field.key == it.key(); });
    if (!known) extra[it.key()] = std::move(it.value());
  }
}

}  // namespace tembrik::types
