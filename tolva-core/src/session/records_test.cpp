// The session files' JSON: exact layouts, defaults, dropped keys, times and the failure messages.
#include "tolva-core/src/session/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/json_errors.hpp"

namespace {

using base::json::from_json;
using base::json::to_pretty;
using tolva_core::session::ConvergeState;
using tolva_core::session::ReviewFinding;
using tolva_core::session::ReviewRun;
using tolva_core::session::Session;
using tolva_core::session::SessionData;
using tolva_core::session::SessionIndex;

// The smallest entry that reads: the five required keys and none of the three optional ones.
constexpr const char* kEntry =
    R"({"id":"a","title":"t","created_at":"2024-05-01T10:20:30Z","updated_at":"2024-05-01T10:20:30Z","message_count":0})";

// The text put before the entry is 13 characters long, so the entry's first character stands at
// column 14; the columns in the failure cases below build on that.
std::string index_with(const std::string& entry) { return R"({"sessions":[)" + entry + "]}"; }

using base::testing::read_error;

TEST(SessionRecords, EmptyIndexIsThreeLines) {
  EXPECT_EQ(to_pretty(SessionIndex{}), "{\n  \"sessions\": []\n}");
  EXPECT_TRUE(from_json<SessionIndex>("{\n  \"sessions\": []\n}").sessions.empty());
}

// Pins both key order and key choice: defaulted keys such as command_history are written even at
// their default, while unset optional ones such as review and converge leave no trace.
TEST(SessionRecords, NewRecordHoldsExactlyItsKeys) {
  SessionData data;
  data.session = from_json<Session>(kEntry);
  data.session.title = "Untitled session";
  EXPECT_EQ(to_pretty(data),
            "{\n"
            "  \"session\": {\n"
            "    \"id\": \"a\",\n"
            "    \"title\": \"Untitled session\",\n"
            "    \"created_at\": \"2024-05-01T10:20:30Z\",\n"
            "    \"updated_at\": \"2024-05-01T10:20:30Z\",\n"
            "    \"message_count\": 0\n"
            "  },\n"
            "  \"messages\": [],\n"
            "  \"command_history\": [],\n"
            "  \"total_input_tokens\": 0,\n"
            "  \"total_output_tokens\": 0\n"
            "}");
}

// The entry carries an explicit null, a set optional and a key that no field claims. Reading takes
// the null as unset, so of the three only agent_command is written back.
TEST(SessionRecords, OptionalKeysAreLeftOutAndUnknownKeysDropped) {
  std::string entry =
      R"({"id":"a","title":"t","created_at":"2024-05-01T10:20:30Z","updated_at":"2024-05-01T10:20:30Z",)"
      R"("message_count":2,"profile":null,"agent_command":"claude","colour":{"x":[1,2]}})";
  SessionIndex index = from_json<SessionIndex>(index_with(entry));
  ASSERT_EQ(index.sessions.size(), 1u);
  EXPECT_FALSE(index.sessions[0].profile);
  EXPECT_EQ(base::json::to_compact(index),
            R"({"sessions":[{"id":"a","title":"t","created_at":"2024-05-01T10:20:30Z",)"
            R"("updated_at":"2024-05-01T10:20:30Z","message_count":2,"agent_command":"claude"}]})");
}

// Three kinds of absent key part ways on writing: nullable line and symbol come back as null,
// defaulted reason, round, summary and dismissed as their empty value, and optional elapsed_ms and
// not_reviewed stay out.
TEST(SessionRecords, FindingWithoutOptionalKeysGainsThemAsNull) {
  ReviewRun run = from_json<ReviewRun>(
      R"({"findings":[{"fingerprint":"f","question":"q","severity":"HIGH","file":"a.rs"}],"diff_key":"k"})");
  ASSERT_EQ(run.findings.size(), 1u);
  EXPECT_FALSE(run.findings[0].line);
  EXPECT_FALSE(run.findings[0].symbol);
  EXPECT_EQ(run.findings[0].reason, "");
  EXPECT_EQ(run.findings[0].round, 0u);
  EXPECT_EQ(tolva_core::session::review_to_compact(run),
            R"({"findings":[{"fingerprint":"f","question":"q","severity":"HIGH","file":"a.rs",)"
            R"("line":null,"symbol":null,"reason":"","round":0}],"summary":"","recommendation":"",)"
            R"("diff_key":"k","dismissed":[]})");
  // A key set later lands at its place in the record's field list, so elapsed_ms shows between
  // diff_key and dismissed rather than at the end.
  run.elapsed_ms = 1500;
  run.findings[0].line = 12;
  EXPECT_EQ(tolva_core::session::review_to_compact(run),
            R"({"findings":[{"fingerprint":"f","question":"q","severity":"HIGH","file":"a.rs",)"
            R"("line":12,"symbol":null,"reason":"","round":0}],"summary":"","recommendation":"",)"
            R"("diff_key":"k","elapsed_ms":1500,"dismissed":[]})");
  run.not_reviewed =
      pelrin_core::review::LeftOut{.excluded = {"Cargo.lock"}, .over_budget = {"src/terminal.go"}};
  std::string written = tolva_core::session::review_to_compact(run);
  EXPECT_NE(written.find(R"("not_reviewed":{"excluded":["Cargo.lock"],"over_cap":[],)"
                         R"("over_budget":["src/terminal.go"]})"),
            std::string::npos)
      << written;
  EXPECT_EQ(from_json<ReviewRun>(written).not_reviewed, run.not_reviewed);
  EXPECT_EQ(tolva_core::session::optional_review_to_compact(std::nullopt), "null");
}

TEST(SessionRecords, EmptyConvergeObjectReadsAsTheDefaultState) {
  ConvergeState s = from_json<ConvergeState>("{}");
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.config, tolva_core::converge::ConvergeConfig{});
  EXPECT_EQ(s.config.verify_timeout_secs, 600u);
  EXPECT_TRUE(s.ledger.rows.empty());
  EXPECT_FALSE(s.ledger.exit);
  // With no queue key the default queue stands, at version 2; a queue object that is there but
  // silent on its version reads as 0. If the two fell together, an unversioned queue would pass
  // for a current one.
  EXPECT_EQ(s.queue.identity_version, 2u);
  // A stored queue that does not say its version predates versioning.
  EXPECT_EQ(from_json<ConvergeState>(R"({"queue":{}})").queue.identity_version, 0u);
  EXPECT_EQ(to_pretty(s),
            "{\n"
            "  \"enabled\": true,\n"
            "  \"config\": {\n"
            "    \"max_rounds\": 1,\n"
            "    \"review_replicates\": 1,\n"
            "    \"auto_apply_mechanical\": true,\n"
            "    \"headless_fixer\": false,\n"
            "    \"verify_timeout_secs\": 600,\n"
            "    \"verify_enabled\": true\n"
            "  },\n"
            "  \"ledger\": {\n"
            "    \"rows\": []\n"
            "  },\n"
            "  \"queue\": {\n"
            "    \"identity_version\": 2,\n"
            "    \"items\": [],\n"
            "    \"deny_rules\": {}\n"
            "  }\n"
            "}");
}

TEST(SessionRecords, TimesAreWrittenInUtcWithTheShortestFraction) {
  struct Case {
    const char* in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"2024-05-01T12:20:30+02:00", "2024-05-01T10:20:30Z"},
      {"2024-05-01T10:20:30.120Z", "2024-05-01T10:20:30.120Z"},
      {"2024-05-01T10:20:30.000120Z", "2024-05-01T10:20:30.000120Z"},
      {"2024-05-01T10:20:30.000000007Z", "2024-05-01T10:20:30.000000007Z"},
      {"2024-05-01 10:20:30.5UTC", "2024-05-01T10:20:30.500Z"},
  };
  for (const auto& c : cases) {
    std::string entry = std::string(R"({"id":"a","title":"t","created_at":")") + c.in +
                        R"(","updated_at":"2024-05-01T10:20:30Z","message_count":0})";
    Session s = from_json<Session>(entry);
    EXPECT_EQ(base::format_rfc3339(s.created_at), c.out) << c.in;
  }
}

// Wording and position are both pinned. For a number or null that is refused, the column is that
// of its last character; for a list or map where another kind was expected, it is the column just
// before the opening bracket.
TEST(SessionRecords, FailureMessagesAndPositions) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string dup =
      R"({"id":"a","title":"t","title":"u","created_at":"2024-05-01T10:20:30Z"})";
  // The duplicate is caught at the closing quote of the second title key: 13 columns of wrapper,
  // 22 up to that key and 7 for the key make 42. A missing field shows only at the entry's closing
  // brace, column 59; title is the one named, though created_at is absent too, as it comes earlier
  // in the field list.
  const std::vector<Case> cases = {
      {index_with(dup), "duplicate field `title` at line 1 column 42"},
      {index_with(R"({"id":"a","updated_at":"2024-05-01T10:20:30Z"})"),
       "missing field `title` at line 1 column 59"},
      {index_with(
           R"({"id":"a","title":"t","created_at":"2024-05-01T10:20:30Z","updated_at":"2024-05-01T10:20:30Z","message_count":4294967296})"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 133"},
      {index_with(
           R"({"id":"a","title":"t","created_at":"2024-05-01T10:20:30Z","updated_at":"2024-05-01T10:20:30Z","message_count":-1})"),
       "invalid value: integer `-1`, expected u32 at line 1 column 125"},
      {index_with(R"({"id":"a","title":null})"),
       "invalid type: null, expected a string at line 1 column 35"},
      {R"({"sessions":{}})", "invalid type: map, expected a sequence at line 1 column 12"},
      {R"({"sessions":[7]})",
       "invalid type: integer `7`, expected struct Session at line 1 column 14"},
      {R"({"sessions":[]} {})", "trailing characters at line 1 column 17"},
      {R"({"sessions":[)", "EOF while parsing a list at line 1 column 13"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<SessionIndex>(c.text), c.message) << c.text;
  EXPECT_EQ(read_error<SessionData>(R"({"session":[]})"),
            "invalid type: sequence, expected struct Session at line 1 column 11");
  // A stored finding's round is 32 bits, though the record also carries the queue's wider ones.
  const std::string finding =
      R"({"fingerprint":"f","question":"q","severity":"LOW","file":"a","round":4294967296})";
  // 4294967296 is 2^32, one past the largest 32-bit value: the member is a uint64_t, but
  // read_as<uint32_t>() narrows what reading accepts.
  EXPECT_EQ(read_error<ReviewFinding>(finding),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 80");
  // White space after the value, line breaks included, does not count as trailing characters,
  // unlike the second object in the cases above.
  EXPECT_NO_THROW(from_json<SessionIndex>("{\"sessions\":[]}\n\n  \n"));
}

TEST(SessionRecords, MessageCountIsNotCheckedAgainstTheMessages) {
  SessionData data =
      from_json<SessionData>(std::string(R"({"session":)") +
                             R"({"id":"a","title":"t","created_at":"2024-05-01T10:20:30Z",)"
                             R"("updated_at":"2024-05-01T10:20:30Z","message_count":5},)"
                             R"("messages":[{"id":"m","role":"user","content":"hi",)"
                             R"("timestamp":"2024-05-01T10:20:30Z","tool_calls":[]}]})");
  EXPECT_EQ(data.session.message_count, 5u);
  ASSERT_EQ(data.messages.size(), 1u);
  // A present but empty tool_calls is a set optional holding an empty list, so it is written as []
  // and not dropped like the absent tool_call_id.
  ASSERT_TRUE(data.messages[0].tool_calls);
  EXPECT_NE(to_pretty(data).find("\"tool_calls\": []"), std::string::npos);
  EXPECT_EQ(to_pretty(data).find("tool_call_id"), std::string::npos);
}

TEST(SessionRecords, CostIsWrittenShortestAndNonFiniteAsNull) {
  SessionData data;
  data.session = from_json<Session>(kEntry);
  // In doubles this sum is not 0.3; the shortest text that reads back to the same double needs 17
  // digits.
  data.total_cost_usd = 0.1 + 0.2;
  EXPECT_NE(base::json::to_compact(data).find(R"("total_cost_usd":0.30000000000000004)"),
            std::string::npos);
  // A whole number keeps its .0, so the text still shows a floating-point value.
  data.total_cost_usd = 3.0;
  EXPECT_NE(base::json::to_compact(data).find(R"("total_cost_usd":3.0)"), std::string::npos);
  // JSON has no infinity, so it is written as null, and null reads back into an optional as unset:
  // the amount is lost, but the record still reads.
  data.total_cost_usd = std::numeric_limits<double>::infinity();
  SessionData back = from_json<SessionData>(to_pretty(data));
  EXPECT_FALSE(back.total_cost_usd);
}

}  // namespace
