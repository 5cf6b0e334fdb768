#include "tolva-core/src/agent/stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "base/src/files.hpp"
#include "tembrik/testing/fake_cli.hpp"

namespace tolva_core::agent {
namespace {

using nlohmann::json;
using tembrik::testing::FakeCli;
using tembrik::types::messages::message_type;

const json kResult = json::parse(R"({"type":"result","subtype":"success","duration_ms":1,
  "duration_api_ms":1,"is_error":false,"num_turns":1,"session_id":"s"})");
const json kSystem = json::parse(R"({"type":"system","subtype":"init"})");
const json kAssistant = json::parse(R"({"type":"assistant","message":{"content":[]}})");

// The query is sent here, before any stream exists, to match the wait_user step that scenario()
// puts in front of every script.
tembrik::ClaudeClient connected(const FakeCli& fake, std::optional<size_t> max_buffer = {}) {
  auto o = tembrik::types::config::ClaudeAgentOptions::builder()
               .cli_path(tembrik::testing::fake_claude_path())
               .max_buffer_size(max_buffer)
               .build();
  for (const auto& [k, v] : fake.env()) o.env[k] = v;
  tembrik::ClaudeClient client(o);
  client.connect();
  client.query_with_session("go", "default");
  return client;
}

// Message types in order, errors as "error: " and their text.
std::vector<std::string> read_all(ResilientStream& stream) {
  std::vector<std::string> out;
  while (auto item = stream.next()) {
    out.push_back(item->has_value() ? std::string(message_type(**item))
                                    : "error: " + item->error().display());
  }
  return out;
}

// Signal 0 delivers nothing and only checks that the process id exists. A process that has exited
// but was not reaped still counts as existing, so false means that it was reaped too.
bool alive(const FakeCli& fake) { return ::kill(fake.invocation()["pid"].get<pid_t>(), 0) == 0; }

json scenario(json steps, std::string then = "hang") {
  steps.insert(steps.begin(), json{{"wait_user", true}});
  return {{"steps", std::move(steps)}, {"then", std::move(then)}};
}

// The script hangs after its last step, so the end must come from the result message and not from
// the process exiting. The assistant message printed after the result must not appear.
TEST(ResilientStream, EndsAfterTheResultAndClosesTheSession) {
  FakeCli fake(base::home_dir().value(),
               scenario({{{"print", kSystem}}, {{"print", kResult}}, {{"print", kAssistant}}}));
  auto stream = create_resilient_stream(connected(fake));
  EXPECT_EQ(read_all(stream), (std::vector<std::string>{"system", "result"}));
  EXPECT_FALSE(alive(fake));  // the stream's end comes after the disconnect
}

// The three dropped lines are an unlisted message type, broken JSON and an object without a type.
// None of them yields an error item, and the messages behind them still arrive.
TEST(ResilientStream, SkipsLinesItCannotRead) {
  FakeCli fake(base::home_dir().value(), scenario({{{"print", kSystem}},
                                                   {{"print", {{"type", "rate_limit_event"}}}},
                                                   {{"print_raw", "{oops"}},
                                                   {{"print", {{"no", "type"}}}},
                                                   {{"print", kAssistant}},
                                                   {{"print", kResult}}},
                                                  "wait_eof"));
  auto stream = create_resilient_stream(connected(fake));
  EXPECT_EQ(read_all(stream), (std::vector<std::string>{"system", "assistant", "result"}));
}

TEST(ResilientStream, TransportErrorComesLast) {
  FakeCli fake(base::home_dir().value(),
               scenario({{{"print", kSystem}}, {{"print_line_bytes", 400}}, {{"print", kResult}}}));
  // The 400-byte line cannot fit in a 300-byte buffer. The result printed after it is never
  // delivered, since the error ends the stream.
  auto stream = create_resilient_stream(connected(fake, 300));
  EXPECT_EQ(read_all(stream),
            (std::vector<std::string>{
                "system", "error: Transport error: Buffer size exceeded maximum of 300 bytes"}));
  EXPECT_FALSE(alive(fake));
}

TEST(ResilientStream, DroppedEarlyEndsTheSession) {
  FakeCli fake(base::home_dir().value(), scenario({{{"print", kSystem}}}));
  {
    // The inner scope destroys the stream after a single message, with no result seen and the fake
    // still running.
    auto stream = create_resilient_stream(connected(fake));
    auto first = stream.next();
    ASSERT_TRUE(first && first->has_value());
    EXPECT_TRUE(alive(fake));
  }
  EXPECT_FALSE(alive(fake));
}

TEST(ResilientStream, ManyMessagesThroughTheBoundedChannel) {
  FakeCli fake(
      base::home_dir().value(),
      scenario({{{"print_many", kAssistant}, {"count", 1000}}, {{"print", kResult}}}, "wait_eof"));
  auto stream = create_resilient_stream(connected(fake));
  auto types = read_all(stream);
  // 1000 assistant messages and one result: a message lost or repeated on the way would change the
  // count.
  ASSERT_EQ(types.size(), 1001u);
  EXPECT_EQ(types.back(), "result");
}

}  // namespace
}  // namespace tolva_core::agent
