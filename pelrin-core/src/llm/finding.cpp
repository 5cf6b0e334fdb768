/*
 * Reads a review answer in two layers with different tolerance. The outer object is walked by
 * parse_review, where a failure ends the read and becomes a ReviewParseError. The elements of its
 * findings array are first collected as raw JSON texts and then read one by one, so a well-formed
 * element that does not fit is only logged and dropped. Both the text and the value route end in
 * finding_from_value, which applies the same type, range and length rules to each.
 */
#include "pelrin-core/src/llm/finding.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/src/error.hpp"
#include "base/src/json_reader.hpp"
#include "base/src/log.hpp"

namespace pelrin_core::llm {
namespace {

using nlohmann::json;

constexpr std::string_view kFindingShape = "struct Finding with 5 elements";

[[noreturn]] void invalid_type(const json& value, std::string_view expected) {
  throw base::Error(
      fmt::format("invalid type: {}, expected {}", base::describe_json_value(value), expected));
}

std::string string_of(const json& value) {
  if (!value.is_string()) invalid_type(value, "a string");
  return value.get<std::string>();
}

// null, or a non-negative integer no larger than `max` (named `name` in errors).
std::optional<uint64_t> unsigned_or_null(const json& value, uint64_t max, std::string_view name) {
  if (value.is_null()) return std::nullopt;
  // This test must come before the signed one, because is_number_integer is also true for unsigned
  // values and a number above INT64_MAX would not fit int64_t. The signed branch serves values
  // built from a C++ int, such as json(12).
  if (value.is_number_unsigned()) {
    uint64_t n = value.get<uint64_t>();
    if (n > max)
      throw base::Error(fmt::format("invalid value: integer `{}`, expected {}", n, name));
    return n;
  }
  if (value.is_number_integer()) {
    int64_t n = value.get<int64_t>();
    if (n >= 0 && static_cast<uint64_t>(n) <= max) return static_cast<uint64_t>(n);
    throw base::Error(fmt::format("invalid value: integer `{}`, expected {}", n, name));
  }
  // Floating point numbers end here too, so 50.0 is refused although it is whole.
  invalid_type(value, name);
}

// Reads the field at `index` of the key order severity, file, line, body, confidence.
void read_field(Finding& finding, size_t index, const json& value) {
  switch (index) {
    case 0:
      finding.severity = string_of(value);
      break;
    case 1:
      finding.file = string_of(value);
      break;
    case 2:
      finding.line = unsigned_or_null(value, UINT64_MAX, "u64");
      break;
    case 3:
      finding.body = string_of(value);
      break;
    default: {
      std::optional<uint64_t> c = unsigned_or_null(value, UINT8_MAX, "u8");
      // The limit of 255 was checked above, so the cast loses nothing: 255 is kept and 256 has
      // already thrown.
      finding.confidence = c ? std::optional<uint8_t>(static_cast<uint8_t>(*c)) : std::nullopt;
      break;
    }
  }
}

// The positions must match the cases in read_field, and index 3 must stay the body. The array form
// of a finding uses the same order.
constexpr std::string_view kKeys[] = {"severity", "file", "line", "body", "confidence"};

// Data errors come from the record's rules; a text that stops inside a value was cut off;
// everything else is malformed JSON.
JsonErrorCategory category_of(std::string_view message) {
  // The category is taken from how the message starts, so rewording an error can change it.
  // "trailing comma" matches no prefix here and counts as Syntax.
  for (std::string_view prefix : {"invalid type", "invalid value", "invalid length",
                                  "missing field", "duplicate field", "unknown variant"}) {
    if (message.starts_with(prefix)) return JsonErrorCategory::Data;
  }
  if (message.starts_with("EOF while")) return JsonErrorCategory::Eof;
  return JsonErrorCategory::Syntax;
}

}  // namespace

std::string default_severity() { return "MEDIUM"; }

Finding finding_from_value(const json& value) {
  Finding finding;
  if (value.is_object()) {
    bool has_body = false;
    // nlohmann::json iterates its keys in sorted order, so with several bad fields the error names
    // the first by alphabet: "confidence" before "line".
    for (const auto& [key, field] : value.items()) {
      for (size_t i = 0; i < std::size(kKeys); ++i) {
        if (key != kKeys[i]) continue;
        read_field(finding, i, field);
        // A flag is needed because an empty body is accepted and could not be told from a missing
        // one.
        if (i == 3) has_body = true;
      }
    }
    if (!has_body) throw base::Error("missing field `body`");
    return finding;
  }
  if (value.is_array()) {
    size_t n = value.size();
    // Values are read before the length is judged, so [1] fails with the type of its severity and
    // not with its length.
    for (size_t i = 0; i < std::min<size_t>(n, std::size(kKeys)); ++i)
      read_field(finding, i, value[i]);
    // The body is the fourth value; the three before it and the confidence may be left out.
    if (n < 4) throw base::Error(fmt::format("invalid length 3, expected {}", kFindingShape));
    if (n > 5)
      throw base::Error(fmt::format("invalid length {}, expected fewer elements in array", n));
    return finding;
  }
  invalid_type(value, "struct Finding");
}

Finding finding_from_text(std::string_view text) {
  base::JsonReader reader(text);
  if (reader.peek() != base::JsonReader::Kind::Object)
    return finding_from_value(reader.read_value());
  // Known keys are gathered in a tree before any field is checked. A repeated key is therefore
  // reported even when an earlier field also has the wrong type.
  json object = json::object();
  reader.begin_object("struct Finding");
  std::string key;
  while (reader.next_key(key)) {
    reader.colon();
    // Unknown keys are skipped before the duplicate check, so they may repeat.
    if (std::ranges::find(kKeys, key) == std::end(kKeys)) {
      reader.skip_value();
      continue;
    }
    if (object.contains(key)) throw base::Error(fmt::format("duplicate field `{}`", key));
    object[key] = reader.read_value();
  }
  return finding_from_value(object);
}

namespace {

// The reader passed in rejects a value by throwing base::Error, and the remaining values are still
// read in order.
template <typename Values, typename Read>
std::pair<std::vector<Finding>, size_t> read_findings(const Values& values, Read&& read) {
  std::vector<Finding> findings;
  size_t dropped = 0;
  for (const auto& value : values) {
    try {
      findings.push_back(read(value));
    } catch (const base::Error& e) {
      // One finding that does not fit costs only itself, never the review.
      base::logger().warn("dropping malformed finding ({})", e.what());
      ++dropped;
    }
  }
  return {std::move(findings), dropped};
}

}  // namespace

std::pair<std::vector<Finding>, size_t> findings_from_values(const std::vector<json>& values) {
  return read_findings(values, [](const json& value) { return finding_from_value(value); });
}

std::pair<std::vector<Finding>, size_t> findings_from_texts(
    const std::vector<std::string_view>& texts) {
  return read_findings(texts, [](std::string_view text) { return finding_from_text(text); });
}

std::expected<Review, ReviewParseError> parse_review(std::string_view text) {
  try {
    base::JsonReader r(text);
    Review review;
    bool seen[3] = {false, false, false};
    // Runs before the value is read, so a second "summary" fails whatever its value is.
    auto first_time = [&](int index, std::string_view key) {
      if (seen[index]) r.fail(fmt::format("duplicate field `{}`", key));
      seen[index] = true;
    };
    r.begin_object("struct Review");
    std::string key;
    while (r.next_key(key)) {
      if (key == "summary") {
        first_time(0, key);
        r.colon();
        review.summary = r.read_string();
      } else if (key == "recommendation") {
        first_time(1, key);
        r.colon();
        review.recommendation = r.read_string();
      } else if (key == "findings") {
        first_time(2, key);
        r.colon();
        // The outer reader still walks each element, so broken JSON inside a finding fails the
        // whole review, while a well-formed misfit costs only itself.
        std::vector<std::string_view> values;
        r.begin_array("a sequence");
        while (r.next_element()) values.push_back(r.raw_value());
        // The dropped count is not passed on; the logged warnings are its only trace.
        review.findings = findings_from_texts(values).first;
      } else {
        r.colon();
        r.skip_value();
      }
    }
    // Checked after the loop because the keys may come in any order. "findings" has no such check,
    // and without it the list stays empty.
    if (!seen[0]) r.fail("missing field `summary`");
    if (!seen[1]) r.fail("missing field `recommendation`");
    // Rejects text after the closing brace, such as a second object.
    r.finish();
    return review;
  } catch (const base::JsonError& e) {
    std::string message = e.what();
    return std::unexpected(ReviewParseError{category_of(message), message, e.line(), e.column()});
  }
}

std::string findings_to_pretty_json(const std::vector<Finding>& findings) {
  return base::json::to_pretty(findings);
}

}  // namespace pelrin_core::llm
