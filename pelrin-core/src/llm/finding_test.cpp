/*
 * Pins the exact rules and messages for reading a model's answer, from cutting out the JSON to
 * writing findings back. Single findings are tested as values first, then lists in which misfits
 * are dropped, then whole reviews in which an outer error fails the read. Many checks compare
 * error texts, because the category of a review error is derived from them. Tests of dropped
 * findings capture the log, since parse_review reports a drop nowhere else.
 */
#include "pelrin-core/src/llm/finding.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/src/error.hpp"
#include "base/src/log.hpp"
#include "pelrin-core/src/llm/answer.hpp"

namespace pelrin_core::llm {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Returns the reason a value was refused, or an empty string when it reads, so one table can hold
// both outcomes.
std::string finding_error(const json& value) {
  try {
    finding_from_value(value);
  } catch (const base::Error& e) {
    return e.what();
  }
  return "";
}

TEST(AnswerTest, ExtractJson) {
  EXPECT_EQ(extract_json("Here it is:\n```json\n{\"a\": {\"b\": 1}}\n```\nDone."),
            "{\"a\": {\"b\": 1}}");
  // The slice runs from the first "{" to the last "}", so it takes in both objects and the words
  // between them.
  EXPECT_EQ(extract_json("{\"a\":1} and then {\"b\":2}"), "{\"a\":1} and then {\"b\":2}");
  EXPECT_EQ(extract_json("} before { but none after"), std::nullopt);
  EXPECT_EQ(extract_json("no braces"), std::nullopt);
  EXPECT_EQ(extract_json_array("kept: [1, [2]] ok"), "[1, [2]]");
  EXPECT_EQ(extract_json_array("] ["), std::nullopt);
}

TEST(AnswerTest, CountAndClip) {
  // The third match is a quoted word outside any object and still counts, while the unquoted one
  // does not.
  EXPECT_EQ(count_findings_hint(R"({"severity":1},{"severity":2} "severity" severity)"), 3u);
  // The two keys touch, so the search must resume right after the closing quote and no further.
  EXPECT_EQ(count_findings_hint(R"("severity""severity")"), 2u);
  EXPECT_EQ(count_findings_hint("severity: x"), 0u);
  std::string short_text(250, 'x');
  EXPECT_EQ(clip(short_text, 300), short_text);
  // Two characters are three bytes here, because the accented letter takes two bytes in UTF-8.
  EXPECT_EQ(clip("\xc3\xa9t\xc3\xa9", 2), "\xc3\xa9t");
  EXPECT_EQ(clip("abc", 0), "");
}

TEST(FindingTest, OnlyABody) {
  Finding f = finding_from_value(json{{"body", "b"}});
  EXPECT_EQ(f, (Finding{"MEDIUM", "", std::nullopt, "b", std::nullopt}));
  // A key in another case is unknown, so the default severity stays.
  EXPECT_EQ(finding_from_value(json{{"body", "b"}, {"Severity", "HIGH"}}).severity, "MEDIUM");
  // Values outside what the prompts ask for are kept: the lower-case severity is not changed and
  // 150 is not cut to 100. The extra key is ignored.
  Finding full = finding_from_value(json{{"severity", "low"},
                                         {"file", "a.rs"},
                                         {"line", 12},
                                         {"body", "b"},
                                         {"confidence", 150},
                                         {"extra", {1, 2}}});
  EXPECT_EQ(full, (Finding{"low", "a.rs", 12, "b", 150}));
}

TEST(FindingTest, ValueRules) {
  struct Case {
    json value;
    std::string error;  // "" when it reads
  };
  // The pairs around a limit matter most: confidence 255 reads and 256 does not. A float is
  // refused by its type even when whole, and null is allowed for line and confidence but not for
  // severity. Arrays read with four or five values.
  const Case cases[] = {
      {json{{"line", "12"}, {"body", "b"}}, "invalid type: string \"12\", expected u64"},
      {json{{"line", 1.5}, {"body", "b"}}, "invalid type: floating point `1.5`, expected u64"},
      {json{{"line", -1}, {"body", "b"}}, "invalid value: integer `-1`, expected u64"},
      {json{{"line", nullptr}, {"body", "b"}}, ""},
      {json{{"confidence", 255}, {"body", "b"}}, ""},
      {json{{"confidence", 256}, {"body", "b"}}, "invalid value: integer `256`, expected u8"},
      {json{{"confidence", 300}, {"body", "b"}}, "invalid value: integer `300`, expected u8"},
      {json{{"confidence", 50.0}, {"body", "b"}},
       "invalid type: floating point `50.0`, expected u8"},
      {json{{"severity", nullptr}, {"body", "b"}}, "invalid type: null, expected a string"},
      {json{{"file", 3}, {"body", "b"}}, "invalid type: integer `3`, expected a string"},
      {json{{"severity", "HIGH"}}, "missing field `body`"},
      {json::array({"HIGH", "a.rs", 3, "b"}), ""},
      {json::array({"HIGH", "a.rs", 3, "b", 90}), ""},
      {json::array({"HIGH", "a.rs", 3}),
       "invalid length 3, expected struct Finding with 5 elements"},
      {json::array(), "invalid length 3, expected struct Finding with 5 elements"},
      {json::array({"HIGH", "a.rs", 3, "b", 90, "x"}),
       "invalid length 6, expected fewer elements in array"},
      {json("text"), "invalid type: string \"text\", expected struct Finding"},
      {json(nullptr), "invalid type: null, expected struct Finding"},
  };
  for (const Case& c : cases) EXPECT_EQ(finding_error(c.value), c.error) << c.value.dump();
  // With four values the confidence is left out and stays empty.
  EXPECT_EQ(finding_from_value(json::array({"HIGH", "a.rs", 3, "b"})),
            (Finding{"HIGH", "a.rs", 3, "b", std::nullopt}));
}

TEST(FindingTest, FindingsFromValuesDropsWhatDoesNotFit) {
  // Created before the read so that the warnings it logs are captured.
  base::LogCapture log;
  // The second value is no object and the third has a text as its line, so both are dropped for
  // different reasons. The outer two keep their order.
  auto [findings, dropped] =
      findings_from_values({json{{"body", "one"}}, json(5), json{{"body", "two"}, {"line", "x"}},
                            json{{"body", "three"}}});
  EXPECT_EQ(dropped, 2u);
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].body, "one");
  EXPECT_EQ(findings[1].body, "three");
  EXPECT_TRUE(log.contains(spdlog::level::warn,
                           "dropping malformed finding (invalid type: integer `5`, expected struct "
                           "Finding)"));
}

TEST(FindingTest, KeyGivenTwiceDropsTheFinding) {
  base::LogCapture log;
  // The first two findings repeat a known key and are dropped, while the third repeats an unknown
  // one and stays. The review itself still reads.
  auto review = parse_review(R"({
    "summary": "s", "recommendation": "APPROVE",
    "findings": [
      {"severity": "HIGH", "severity": "LOW", "body": "twice"},
      {"body": "one", "body": "two"},
      {"note": 1, "note": 2, "body": "unknown keys may repeat", "file": "a.rs"}
    ]
  })");
  ASSERT_TRUE(review.has_value()) << review.error().message;
  EXPECT_EQ(review->findings, (std::vector<Finding>{{"MEDIUM", "a.rs", std::nullopt,
                                                     "unknown keys may repeat", std::nullopt}}));
  EXPECT_TRUE(
      log.contains(spdlog::level::warn, "dropping malformed finding (duplicate field `severity`)"));
  EXPECT_TRUE(
      log.contains(spdlog::level::warn, "dropping malformed finding (duplicate field `body`)"));

  // The same reader serves the critique's array, element by element.
  auto [kept, dropped] = findings_from_texts(
      {R"({"line": 3, "line": 4, "body": "b"})", R"(["HIGH", "a.rs", 3, "b"])", "5"});
  // The first text repeats "line" and the last is a bare number. The array between them has no
  // keys to repeat and reads by position.
  EXPECT_EQ(dropped, 2u);
  EXPECT_EQ(kept, (std::vector<Finding>{{"HIGH", "a.rs", 3, "b", std::nullopt}}));
}

TEST(FindingTest, WritesEveryKeyInOrder) {
  EXPECT_EQ(findings_to_pretty_json({}), "[]");
  // Absent values are written as null and not left out, and the keys follow the order of the
  // record's fields.
  EXPECT_EQ(findings_to_pretty_json({Finding{"HIGH", "a.rs", std::nullopt, "b", std::nullopt},
                                     Finding{"LOW", "c.rs", 7, "d", 80}}),
            "[\n"
            "  {\n"
            "    \"severity\": \"HIGH\",\n"
            "    \"file\": \"a.rs\",\n"
            "    \"line\": null,\n"
            "    \"body\": \"b\",\n"
            "    \"confidence\": null\n"
            "  },\n"
            "  {\n"
            "    \"severity\": \"LOW\",\n"
            "    \"file\": \"c.rs\",\n"
            "    \"line\": 7,\n"
            "    \"body\": \"d\",\n"
            "    \"confidence\": 80\n"
            "  }\n"
            "]");
}

TEST(ReviewTest, ReadsLeniently) {
  base::LogCapture log;
  auto review = parse_review(R"({
    "summary": "s",
    "recommendation": "APPROVE",
    "other": {"deep": [1, 2]},
    "findings": [
      {"severity": "HIGH", "file": "a.rs", "line": 3, "body": "good", "confidence": 90},
      {"file": "b.rs", "line": "12", "body": "bad line"},
      {"file": "c.rs"}
    ]
  })");
  ASSERT_TRUE(review.has_value()) << review.error().message;
  EXPECT_EQ(review->summary, "s");
  EXPECT_EQ(review->recommendation, "APPROVE");
  // The second finding has its line as a string and the third has no body, so only the first is
  // left.
  ASSERT_EQ(review->findings.size(), 1u);
  EXPECT_EQ(review->findings[0], (Finding{"HIGH", "a.rs", 3, "good", 90}));
  // Counts the warnings by level and prefix, so each of the two drops must have logged one of its
  // own.
  size_t warnings = 0;
  for (const auto& e : log.events()) {
    if (e.level == spdlog::level::warn && e.message.starts_with("dropping malformed finding (")) {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 2u);

  // The keys come in the other order, a space follows the object and "findings" is absent; none of
  // this is an error.
  auto bare = parse_review(R"({"recommendation":"BLOCK","summary":"x"} )");
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->findings.empty());
}

TEST(ReviewTest, ErrorCategories) {
  struct Case {
    std::string text;
    JsonErrorCategory category;
    std::string message;
  };
  // Data cases are well-formed JSON that breaks a rule of the record, Syntax cases are malformed,
  // and Eof cases stop early. Column 15 in the first case is the closing brace, the 15th byte. In
  // the case built with extract_json, the slice reaches the last "}" and so holds two objects,
  // which leaves trailing characters after the first.
  const Case cases[] = {
      {R"({"summary":"s"})", JsonErrorCategory::Data,
       "missing field `recommendation` at line 1 column 15"},
      {R"({"recommendation":"r"})", JsonErrorCategory::Data, "missing field `summary`"},
      {R"({"summary":"s","summary":"t","recommendation":"r"})", JsonErrorCategory::Data,
       "duplicate field `summary`"},
      {R"({"summary":"s","recommendation":"r","findings":null})", JsonErrorCategory::Data,
       "invalid type: null, expected a sequence"},
      {R"({"summary":1,"recommendation":"r"})", JsonErrorCategory::Data,
       "invalid type: integer `1`, expected a string"},
      {R"(["s","r"])", JsonErrorCategory::Data, "invalid type: sequence, expected struct Review"},
      {R"({"summary":"s","recommendation":"r","findings":[{"body":"b"},]})",
       JsonErrorCategory::Syntax, "trailing comma"},
      {R"({"summary":"s","recommendation":"r"} trailing)", JsonErrorCategory::Syntax,
       "trailing characters"},
      {std::string(*extract_json(R"(A: {"summary":"s","recommendation":"r"} B: {"x":2}.)")),
       JsonErrorCategory::Syntax, "trailing characters"},
      {R"({"summary":"s","recommendation":"r","findings":[{"body":"cut)", JsonErrorCategory::Eof,
       "EOF while parsing a string"},
      {R"({"summary":"s","recommendation":"r","findings":[)", JsonErrorCategory::Eof,
       "EOF while parsing"},
  };
  for (const Case& c : cases) {
    auto review = parse_review(c.text);
    // Must stop the test here, because calling error() on a result that holds a value is
    // undefined.
    ASSERT_FALSE(review.has_value()) << c.text;
    EXPECT_EQ(review.error().category, c.category) << c.text;
    // Only the start is compared, since the position is appended to the message.
    EXPECT_THAT(review.error().message, StartsWith(c.message)) << c.text;
    EXPECT_THAT(review.error().message, HasSubstr(" at line ")) << c.text;
    EXPECT_GE(review.error().line, 1u);
  }
  auto multi = parse_review("{\n  \"summary\": \"s\",\n  \"recommendation\": \"r\",\n}");
  ASSERT_FALSE(multi.has_value());
  EXPECT_EQ(multi.error().line, 4u);
}

TEST(ReviewTest, NestingLimit) {
  // With 127 levels the text has 126 brackets inside the review object, which is the deepest that
  // reads. One more bracket fails, although the value belongs to an unknown key and is skipped.
  auto nested = [](size_t levels) {
    // The review object itself and the extra key's value count as levels.
    return R"({"summary":"s","recommendation":"r","x":)" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(parse_review(nested(127)).has_value());
  auto too_deep = parse_review(nested(128));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().category, JsonErrorCategory::Syntax);
}

}  // namespace
}  // namespace pelrin_core::llm
