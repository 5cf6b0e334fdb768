/*
 * Picks out the tag that decides which record an object is read as, either removing it from a
 * parsed value or looking ahead in a JsonReader, and words the errors for values that do not fit.
 */
#include "tembrik/src/types/records.hpp"

#include <fmt/format.h>

namespace tembrik::types {

void fail_unknown_variant(std::string_view value, std::string_view expected_list) {
  throw base::JsonError(fmt::format("unknown variant `{}`, expected {}", value, expected_list));
}

void require_object(const nlohmann::json& value, std::string_view expected) {
  if (value.is_object()) return;
  throw base::JsonError(
      fmt::format("invalid type: {}, expected {}", base::describe_json_value(value), expected));
}

std::string take_tag(nlohmann::json& object, std::string_view tag_key) {
  auto it = object.find(tag_key);
  if (it == object.end()) throw base::JsonError(fmt::format("missing field `{}`", tag_key));
  if (!it->is_string()) {
    throw base::JsonError(fmt::format("invalid type: {}, expected variant identifier",
                                      base::describe_json_value(*it)));
  }
  // Moved out before the erase, which destroys the string and invalidates `it`.
  std::string tag = std::move(it->get_ref<std::string&>());
  object.erase(it);
  return tag;
}

std::string peek_tag(const base::JsonReader& r, std::string_view expected,
                     std::string_view tag_key) {
  base::JsonReader probe = r;
  probe.begin_object(expected);
  std::string key;
  while (probe.next_key(key)) {
    probe.colon();
    if (key == tag_key) return probe.read_string("variant identifier");
    // Skips nested values whole, so {"a":{"type":"x"},"type":"y"} gives "y".
    probe.skip_value();
  }
  probe.fail(fmt::format("missing field `{}`", tag_key));
}

}  // namespace tembrik::types
