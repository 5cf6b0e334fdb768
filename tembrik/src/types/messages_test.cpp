/*
 * Checks how one line of the CLI's stream becomes a Message or an error text, and how outgoing
 * user blocks are written as JSON. The reading tests all go through read(), which parses the text
 * and hands the value to read_message. Rejected lines are compared by their exact error wording;
 * accepted ones are unpacked with std::get, which throws if the reader chose another alternative.
 * The last test goes the other way and compares compact text, so key order counts there.
 */
#include "tembrik/src/types/messages.hpp"

#include <gtest/gtest.h>

#include "base/src/json_writer.hpp"

namespace tembrik::types::messages {
namespace {

using nlohmann::json;

// json::parse throws on malformed text, so a typo in a test literal surfaces as an exception, not
// as the error value that the rejection cases look for.
std::expected<Message, std::string> read(std::string_view text) {
  return read_message(json::parse(text));
}

// Rewording an error or reordering a list of expected names breaks a row here. The "result" rows
// often lack several required keys at once, which pins the order of reporting: subtype,
// duration_ms, duration_api_ms, is_error, num_turns, session_id. With only is_error added to the
// shared prefix, for example, both num_turns and session_id are absent and num_turns is the one
// named.
TEST(ReadMessage, ErrorTexts) {
  struct Case {
    std::string line;
    std::string error;
  };
  // A result line with subtype and both durations; the rest is appended per case.
  const std::string result =
      R"({"type":"result","subtype":"s","duration_ms":1,"duration_api_ms":1,)";
  // Leaves the message object and the outer object open, so a row using it supplies the content
  // array and then "}}".
  const std::string blocks = R"({"type":"assistant","message":{"content":)";
  // The num_turns rows separate two failures: -1 and 4294967296 (one past the uint32_t maximum)
  // are integers out of range and give "invalid value", while 1.5 is the wrong kind of number and
  // gives "invalid type".
  const std::vector<Case> cases = {
      {R"("text")", R"(invalid type: string "text", expected internally tagged enum Message)"},
      {R"({"subtype":"init"})", "missing field `type`"},
      {R"({"type":7})", "invalid type: integer `7`, expected variant identifier"},
      {R"({"type":"rate_limit_event"})",
       "unknown variant `rate_limit_event`, expected one of `assistant`, `system`, `result`, "
       "`stream_event`, `user`, `control_cancel_request`"},
      {R"({"type":"assistant"})", "missing field `message`"},
      {R"({"type":"assistant","message":"hi"})",
       R"(invalid type: string "hi", expected struct AssistantMessageInner)"},
      {R"({"type":"assistant","message":{"content":null}})",
       "invalid type: null, expected a sequence"},
      {blocks + R"([{"type":"text","text":"a"},{"type":"audio"}]}})",
       "unknown variant `audio`, expected one of `text`, `thinking`, `tool_use`, `tool_result`, "
       "`image`"},
      {R"({"type":"assistant","message":{"content":[5]}})",
       "invalid type: integer `5`, expected internally tagged enum ContentBlock"},
      {R"({"type":"assistant","message":{"content":[{"type":"text"}]}})", "missing field `text`"},
      {R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"t"}]}})",
       "missing field `signature`"},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"1","name":"n"}]}})",
       "missing field `input`"},
      {blocks + R"([{"type":"tool_result","tool_use_id":"1","content":{}}]}})",
       "data did not match any variant of untagged enum ToolResultContent"},
      {R"({"type":"assistant","message":{"content":[{"type":"image","source":{"type":"file"}}]}})",
       "unknown variant `file`, expected `base64` or `url`"},
      {R"({"type":"assistant","message":{"content":[{"type":"image","source":[]}]}})",
       "invalid type: sequence, expected internally tagged enum ImageSource"},
      {R"({"type":"assistant","message":{"error":"overloaded"}})",
       "unknown variant `overloaded`, expected one of `authentication_failed`, `billing_error`, "
       "`rate_limit`, `invalid_request`, `server_error`, `unknown`"},
      {R"({"type":"assistant","message":{"model":1}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"system"})", "missing field `subtype`"},
      {R"({"type":"result"})", "missing field `subtype`"},
      {R"({"type":"result","subtype":"s","is_error":false,"num_turns":1,"session_id":"x"})",
       "missing field `duration_ms`"},
      {R"({"type":"result","subtype":"s","duration_ms":1,"is_error":false,"session_id":"x"})",
       "missing field `duration_api_ms`"},
      {R"({"type":"result","subtype":"s","duration_ms":1,"duration_api_ms":1,"session_id":"x"})",
       "missing field `is_error`"},
      {result + R"("is_error":true})", "missing field `num_turns`"},
      {result + R"("is_error":true,"num_turns":1})", "missing field `session_id`"},
      {result + R"("is_error":true,"num_turns":-1,"session_id":"x"})",
       "invalid value: integer `-1`, expected u32"},
      {result + R"("is_error":true,"num_turns":4294967296,"session_id":"x"})",
       "invalid value: integer `4294967296`, expected u32"},
      {result + R"("is_error":true,"num_turns":1.5,"session_id":"x"})",
       "invalid type: floating point `1.5`, expected u32"},
      {result + R"("is_error":null,"num_turns":1,"session_id":"x"})",
       "invalid type: null, expected a boolean"},
      {R"({"type":"stream_event","uuid":"u","session_id":"s"})", "missing field `event`"},
      // The first failing entry in key order wins over a missing required key.
      {R"({"type":"stream_event","session_id":1})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    // All rows share the assertions below, so the trace is what tells which input failed.
    SCOPED_TRACE(c.line);
    auto m = read(c.line);
    // Must stop the test here: error() may not be called on a result that holds a value.
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), c.error);
  }
}

// One message carries all five block kinds, with tool_result content as a string, a list and null,
// and an image from each kind of source.
TEST(ReadMessage, AssistantWithEveryBlock) {
  auto m = read(
      R"({"type":"assistant","session_id":"s","message":{"model":"m","usage":{"input_tokens":3},
    "content":[{"type":"text","text":"hi"},{"type":"thinking","thinking":"t","signature":"g"},
    {"type":"tool_use","id":"1","name":"Read","input":null},
    {"type":"tool_result","tool_use_id":"1","content":"out","is_error":true},
    {"type":"tool_result","tool_use_id":"2","content":["a",{"b":1}]},
    {"type":"tool_result","tool_use_id":"3","content":null},
    {"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA"}},
    {"type":"image","source":{"type":"url","url":"http://x"}}],"error":null}})");
  ASSERT_TRUE(m.has_value()) << m.error();
  const auto& a = std::get<AssistantMessage>(*m);
  // Comparing an optional with a plain value checks presence too, since an empty optional equals
  // no value.
  EXPECT_EQ(a.session_id, "s");
  EXPECT_EQ(a.message.model, "m");
  EXPECT_EQ(a.message.usage, json::parse(R"({"input_tokens":3})"));
  // A null "error" inside the message, with none beside it, leaves the field unset.
  EXPECT_FALSE(a.message.error.has_value());
  const auto& b = a.message.content;
  // An assertion that ends the test, because the indexes up to b[7] below would otherwise run past
  // the end.
  ASSERT_EQ(b.size(), 8u);
  EXPECT_EQ(std::get<TextBlock>(b[0]).text, "hi");
  EXPECT_EQ(std::get<ThinkingBlock>(b[1]).signature, "g");
  // "input" must be present, yet null is a valid value for it; ErrorTexts has the row where the
  // key is missing and the read fails.
  EXPECT_TRUE(std::get<ToolUseBlock>(b[2]).input.is_null());
  const auto& r1 = std::get<ToolResultBlock>(b[3]);
  EXPECT_EQ(std::get<ToolResultText>(*r1.content).text, "out");
  // Compared with true on purpose: testing the optional itself would only show that a value is
  // present, and would pass for false as well.
  EXPECT_EQ(r1.is_error, true);
  // The entries "a" and {"b":1} are not valid content blocks; they are accepted because the list
  // is kept as raw JSON.
  EXPECT_EQ(std::get<ToolResultBlocks>(*std::get<ToolResultBlock>(b[4]).content).blocks.size(), 2u);
  // Null content reads the same as an absent key.
  EXPECT_FALSE(std::get<ToolResultBlock>(b[5]).content.has_value());
  EXPECT_EQ(std::get<Base64Source>(std::get<ImageBlock>(b[6]).source).media_type, "image/png");
  EXPECT_EQ(std::get<UrlSource>(std::get<ImageBlock>(b[7]).source).url, "http://x");
  EXPECT_EQ(block_type(b[3]), "tool_result");

  // A missing "content" gives an empty list, whereas an explicit null is rejected in ErrorTexts.
  auto empty = read(R"({"type":"assistant","message":{"error":"rate_limit"}})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(std::get<AssistantMessage>(*empty).message.content.empty());
  EXPECT_EQ(std::get<AssistantMessage>(*empty).message.error, AssistantMessageError::RateLimit);
}

// The CLI reports a failed turn with the error beside "message", as in this line of a run
// without a valid key.
TEST(ReadMessage, AssistantErrorBesideTheMessage) {
  // The adjacent literals join into one line. It includes keys that AssistantMessageInner has no
  // field for, such as "container", "role" and "context_management", which must be passed over
  // without failing the read.
  const std::string line =
      R"({"type":"assistant","message":{"id":"0b5e2c1e-6a57-4f0e-9d43-2f1c8b7a9e10",)"
      R"("container":null,"model":"<synthetic>","role":"assistant","stop_reason":"stop_sequence",)"
      R"("stop_sequence":"","type":"message","usage":{"input_tokens":0,"output_tokens":0,)"
      R"("cache_creation_input_tokens":0,"cache_read_input_tokens":0,"server_tool_use":)"
      R"({"web_search_requests":0,"web_fetch_requests":0},"service_tier":null,)"
      R"("cache_creation":{"ephemeral_1h_input_tokens":0,"ephemeral_5m_input_tokens":0}},)"
      R"("content":[{"type":"text","text":"Invalid API key · Please run /login"}],)"
      R"("context_management":null},"parent_tool_use_id":null,)"
      R"("session_id":"6c1d3f0a-2b4e-4c59-8e7f-1a2b3c4d5e6f",)"
      R"("uuid":"f3e2d1c0-b9a8-4765-9432-10fedcba9876","error":"authentication_failed"})";
  auto m = read(line);
  ASSERT_TRUE(m.has_value()) << m.error();
  const auto& a = std::get<AssistantMessage>(*m);
  // The outer error ends up in the inner struct, so callers have a single place to look.
  EXPECT_EQ(a.message.error, AssistantMessageError::AuthenticationFailed);
  EXPECT_EQ(a.message.model, "<synthetic>");
  ASSERT_EQ(a.message.content.size(), 1u);
  EXPECT_EQ(std::get<TextBlock>(a.message.content[0]).text, "Invalid API key · Please run /login");
  EXPECT_EQ(a.uuid, "f3e2d1c0-b9a8-4765-9432-10fedcba9876");

  // Both strings are raw JSON pieces. `outer` is a complete value, quotes included; `inner` is
  // either empty or a whole member with its leading comma, ready to follow "content":[].
  struct Case {
    std::string outer;
    std::string inner;
    std::optional<AssistantMessageError> error;
  };
  // Inside "message" wins; outside, a name this client does not know is Unknown and a value of
  // another kind says nothing.
  const std::vector<Case> cases = {
      {R"("rate_limit")", "", AssistantMessageError::RateLimit},
      {R"("billing_error")", R"(,"error":"server_error")", AssistantMessageError::ServerError},
      {R"("overloaded_error")", "", AssistantMessageError::Unknown},
      {"null", "", std::nullopt},
      {R"({"type":"x"})", "", std::nullopt},
      {"null", R"(,"error":"invalid_request")", AssistantMessageError::InvalidRequest},
  };
  for (const auto& c : cases) {
    // The second row builds
    // {"type":"assistant","message":{"content":[],"error":"server_error"},"error":"billing_error"},
    // which reads as ServerError. An unknown name is tolerated only in the outer place; inside
    // "message" it fails the read, as the "overloaded" row of ErrorTexts shows.
    auto read_back = read(R"({"type":"assistant","message":{"content":[])" + c.inner +
                          R"(},"error":)" + c.outer + "}");
    ASSERT_TRUE(read_back.has_value()) << c.outer << ": " << read_back.error();
    EXPECT_EQ(std::get<AssistantMessage>(*read_back).message.error, c.error) << c.outer;
  }
}

TEST(ReadMessage, SystemAndUserKeepUnknownKeys) {
  auto s = read(R"({"type":"system","subtype":"init","permissionMode":"plan","tools":["Read"],
    "mcp_servers":[{"name":"x"}],"apiKeySource":"none","cwd":null})");
  ASSERT_TRUE(s.has_value()) << s.error();
  const auto& sys = std::get<SystemMessage>(*s);
  EXPECT_EQ(sys.permission_mode, "plan");
  EXPECT_FALSE(sys.cwd.has_value());
  // Neither the "type" tag nor "cwd" lands in `extra`: a key with a field of its own counts as
  // known even when its value is null.
  EXPECT_EQ(sys.extra, json::parse(R"({"apiKeySource":"none"})"));

  auto bare = read(R"({"type":"system","subtype":"init"})");
  ASSERT_TRUE(bare.has_value());
  // With nothing unknown, `extra` is an empty object and not JSON null; the two compare unequal.
  EXPECT_EQ(std::get<SystemMessage>(*bare).extra, json::object());
  EXPECT_FALSE(std::get<SystemMessage>(*bare).model.has_value());

  // UserMessage has no session_id field, so that key is kept in `extra` along with the nested
  // message.
  auto u = read(R"({"type":"user","session_id":"d","message":{"role":"user","content":"hi"}})");
  ASSERT_TRUE(u.has_value());
  const auto& user = std::get<UserMessage>(*u);
  EXPECT_FALSE(user.content.has_value());
  EXPECT_FALSE(user.text.has_value());
  EXPECT_EQ(user.extra,
            json::parse(R"({"message":{"role":"user","content":"hi"},"session_id":"d"})"));

  auto top = read(R"({"type":"user","text":"t","content":[{"type":"text","text":"x"}]})");
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(std::get<UserMessage>(*top).content->size(), 1u);
}

TEST(ReadMessage, ResultStreamEventAndCancel) {
  auto r = read(R"({"type":"result","subtype":"success","duration_ms":10,"duration_api_ms":8,
    "is_error":false,"num_turns":4294967295,"session_id":"s","total_cost_usd":2,"usage":null,
    "result":"done","structured_output":{"a":1}})");
  ASSERT_TRUE(r.has_value()) << r.error();
  const auto& res = std::get<ResultMessage>(*r);
  // The largest uint32_t, one below the value that ErrorTexts expects to be refused.
  EXPECT_EQ(res.num_turns, 4294967295u);
  // The input is the integer 2, so a whole number must be accepted for a floating-point field.
  EXPECT_EQ(res.total_cost_usd, 2.0);
  EXPECT_FALSE(res.usage.has_value());
  EXPECT_EQ(res.result, "done");
  EXPECT_EQ(message_type(*r), "result");

  auto e = read(R"({"type":"stream_event","uuid":"u","session_id":"s","event":null})");
  ASSERT_TRUE(e.has_value());
  // `event` is not optional: null is stored as its value, while leaving the key out is an error.
  EXPECT_TRUE(std::get<StreamEvent>(*e).event.is_null());

  auto c = read(R"({"type":"control_cancel_request"})");
  ASSERT_TRUE(c.has_value());
  // The tag is removed, so a line with nothing else leaves an empty object.
  EXPECT_EQ(std::get<ControlCancelRequest>(*c).data, json::object());
}

TEST(UserContent, WritesSortedKeys) {
  std::vector<UserContentBlock> blocks = {
      UserTextBlock{"hi"},
      UserImageBlock{Base64Source{"image/png", "AA"}},
      UserImageBlock{UrlSource{"http://x"}},
  };
  // Compared as text because json equality ignores the order of keys. "data" comes before
  // "media_type" and "type", and "source" before "type", while the blocks stay in the order given.
  EXPECT_EQ(base::to_compact_json(write_user_content(blocks)),
            R"([{"text":"hi","type":"text"},{"source":{"data":"AA","media_type":"image/png",)"
            R"("type":"base64"},"type":"image"},{"source":{"type":"url","url":"http://x"},)"
            R"("type":"image"}])");
}

}  // namespace
}  // namespace tembrik::types::messages
