#pragma once
// Finding and Review: the model's answer to a review call, read leniently finding by finding.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/record.hpp"

namespace pelrin_core::llm {

// The severity a finding gets when the model names none.
std::string default_severity();

// One problem the model reports. The prompts ask for BLOCKING, HIGH, MEDIUM or LOW and a
// confidence of 0 to 100; any text and any 0 to 255 are kept as given.
struct Finding {
  std::string severity = default_severity();
  std::string file;
  std::optional<uint64_t> line;  // on the new side of the diff
  std::string body;
  std::optional<uint8_t> confidence;

  bool operator==(const Finding&) const = default;
};

// The answer of a review call.
struct Review {
  std::string summary;
  std::string recommendation;  // "BLOCK", "APPROVE WITH CHANGES" or "APPROVE" are asked for
  std::vector<Finding> findings;

  bool operator==(const Review&) const = default;
};

// What kind of failure a review text had; it decides whether a repair pass can help.
enum class JsonErrorCategory {
  Data,    // well-formed JSON that does not fit the record
  Syntax,  // malformed JSON, trailing characters, nesting too deep
  Eof,     // the text stops inside a value (an answer cut off)
};

struct ReviewParseError {
  JsonErrorCategory category;
  std::string message;  // ends with " at line L column C"
  size_t line = 0;      // from 1
  size_t column = 0;    // in bytes
};

// Reads a review: an object with "summary" and "recommendation" texts and an optional
// "findings" array. A finding that does not fit is dropped with the warning
// "dropping malformed finding (...)"; everything else that does not fit fails the read.
std::expected<Review, ReviewParseError> parse_review(std::string_view text);

// One finding from a JSON value: an object by key, or an array of the five values in key order.
// Throws base::Error with the reason.
Finding finding_from_value(const nlohmann::json& value);

// One finding from the JSON text of one value, which must be well-formed. Unlike a tree, the text
// still shows a key given twice, which fails with "duplicate field `{}`".
Finding finding_from_text(std::string_view text);

// The values that read as findings, in order, and how many were dropped (each with a warning).
std::pair<std::vector<Finding>, size_t> findings_from_values(
    const std::vector<nlohmann::json>& values);
// The same over the JSON texts of the values (see finding_from_text).
std::pair<std::vector<Finding>, size_t> findings_from_texts(
    const std::vector<std::string_view>& texts);

// A pretty JSON array of the findings, every key written (absent line or confidence as null).
std::string findings_to_pretty_json(const std::vector<Finding>& findings);

}  // namespace pelrin_core::llm

template <>
struct base::json::Record<pelrin_core::llm::Finding> {
  using Finding = pelrin_core::llm::Finding;
  static constexpr std::string_view name = "Finding";
  static inline const auto fields = std::tuple{
      defaulted("severity", &Finding::severity),
      defaulted("file", &Finding::file),
      nullable("line", &Finding::line),
      required("body", &Finding::body),
      nullable("confidence", &Finding::confidence),
  };
};
