/*
 * Runs the real client against a scripted fake CLI process. A test gives the fake its steps as
 * JSON, such as lines to print or requests to send, connects, reads the stream up to the result
 * message and disconnects. It then compares the items received with what the fake recorded: its
 * starts, arguments, process id, input lines and children. Helpers ask the system whether a
 * process is gone, since ending the CLI and what it started is part of the behavior under test.
 */
#include "tembrik/src/client/client.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <thread>

#include "base/src/files.hpp"
#include "base/src/json_writer.hpp"
#include "base/testing/error_text.hpp"
#include "tembrik/testing/fake_cli.hpp"

namespace tembrik {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeCli;
using types::config::ClaudeAgentOptions;
using namespace types::messages;  // NOLINT
using namespace types::hooks;     // NOLINT

fs::path home() { return base::home_dir().value(); }

// Points the client at the fake executable and copies this fake's variables into the environment
// of the options; an entry of the same name is overwritten.
ClaudeAgentOptions fake_options(const FakeCli& fake) {
  auto o = ClaudeAgentOptions::builder().cli_path(testing::fake_claude_path()).build();
  for (const auto& [k, v] : fake.env()) o.env[k] = v;
  return o;
}

// Every item up to and including the result message (the CLI then waits for its input to end).
std::vector<MessageItem> drain(ClaudeClient& client) {
  std::vector<MessageItem> out;
  auto stream = client.receive_messages();
  while (auto item = stream.next()) {
    out.push_back(std::move(*item));
    // An error item holds no message, so it is tested before the dereference.
    if (out.back() && std::holds_alternative<ResultMessage>(*out.back())) break;
  }
  return out;
}

// Signal 0 delivers nothing and only checks that the process exists. A zombie still exists, so
// false also means that the process was reaped.
bool alive(const json& invocation) { return ::kill(invocation["pid"].get<pid_t>(), 0) == 0; }

const json kResult = json::parse(R"({"type":"result","subtype":"success","duration_ms":1,
  "duration_api_ms":1,"is_error":false,"num_turns":1,"session_id":"s"})");

std::string error_text(const std::function<void()>& fn) {
  return base::testing::error_text<ClaudeError>(fn, &ClaudeError::display);
}

TEST(ClaudeClient, FirstLinesAreInitializeThenThePrompt) {
  FakeCli fake(home());
  ClaudeClient client(fake_options(fake));
  client.connect();
  client.connect();  // already connected: no second CLI
  // The prompt holds quotes and a newline to show that it still reaches the CLI as one escaped
  // line.
  client.query_with_session("say \"hi\"\nplease", "default");
  auto items = drain(client);
  client.disconnect();
  client.disconnect();
  EXPECT_EQ(fake.invocations(), 1u);

  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(message_type(*items[0]), "system");
  const auto& assistant = std::get<AssistantMessage>(*items[1]);
  EXPECT_EQ(std::get<TextBlock>(assistant.message.content[0]).text, "ok");
  EXPECT_EQ(std::get<ResultMessage>(*items[2]).result, "ok");

  auto lines = fake.stdin_lines();
  ASSERT_EQ(lines.size(), 2u);
  // The request id ends in 32 hex digits that cannot be known beforehand, so the line is matched
  // by pattern. Keys stand in alphabetical order because nlohmann::json keeps objects sorted.
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\{"request":\{"hooks":null,"subtype":"initialize"\},)"
                           R"("request_id":"req_0_[0-9a-f]{32}","type":"control_request"\})")))
      << lines[0];
  EXPECT_EQ(lines[1],
            R"({"message":{"content":"say \"hi\"\nplease","role":"user"},"session_id":"default",)"
            R"("type":"user"})");
  EXPECT_FALSE(alive(fake.invocation()));
}

TEST(ClaudeClient, NotConnected) {
  ClaudeClient client(ClaudeAgentOptions{});
  EXPECT_EQ(error_text([&] { client.query_with_session("p", "s"); }),
            "Invalid configuration: Client not connected. Call connect() first.");
  auto stream = client.receive_messages();
  auto first = stream.next();
  // Two layers: the outer optional says that the stream gave something, the inner expected that it
  // is an error. Only the next call finds the end.
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error().display(),
            "Invalid configuration: Client not connected. Call connect() first.");
  EXPECT_FALSE(stream.next().has_value());
  client.disconnect();
}

TEST(ClaudeClient, AnswersHookCallbacks) {
  json input = {{"hook_event_name", "PreToolUse"},
                {"session_id", "s"},
                {"transcript_path", "/t"},
                {"cwd", "/w"},
                {"tool_name", "Bash"},
                {"tool_input", {{"command", "ls"}}}};
  // The fake asks for hook_2. Ids follow the table's order: the first matcher's noop is hook_0,
  // the second's noop hook_1 and deny hook_2, so an answer from deny shows that the id picks the
  // right callback.
  FakeCli fake(home(), {{"steps",
                         {{{"request",
                            {{"subtype", "hook_callback"},
                             {"callback_id", "hook_2"},
                             {"input", input},
                             {"tool_use_id", "tu_1"}}},
                           {"id", "cli_1"}},
                          {{"print", kResult}}}}});
  // A shared vector, so that a copy of the callback still writes to the one the test reads after
  // disconnect().
  auto seen = std::make_shared<std::vector<std::string>>();
  auto deny = make_hook_callback(
      [seen](HookInput in, std::optional<std::string> tool_use, HookContext) -> HookJsonOutput {
        seen->push_back(std::get<PreToolUseHookInput>(in).tool_name + "/" + tool_use.value_or(""));
        return SyncHookJsonOutput{.hook_specific_output =
                                      PreToolUseHookSpecificOutput{.permission_decision = "deny"}};
      });
  auto noop =
      make_hook_callback([](HookInput, std::optional<std::string>, HookContext) -> HookJsonOutput {
        return SyncHookJsonOutput{};
      });
  HookTable hooks;
  // Fields are the matcher, its callbacks and the timeout. An unset matcher goes out as null, an
  // unset timeout not at all.
  hooks[HookEvent::PreToolUse] = {{std::nullopt, {noop}, std::nullopt},
                                  {"Bash", {noop, deny}, 30.0}};
  auto o = fake_options(fake);
  o.hooks = hooks;
  ClaudeClient client(o);
  client.connect();
  auto items = drain(client);
  client.disconnect();
  // The hook request itself does not show up in the stream: the query answers it, and only the
  // result is an item.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(*seen, std::vector<std::string>{"Bash/tu_1"});

  auto lines = fake.stdin_lines();
  ASSERT_EQ(lines.size(), 2u);
  auto init = json::parse(lines[0]);
  EXPECT_EQ(base::to_compact_json(init["request"]),
            R"({"hooks":{"PreToolUse":[{"hookCallbackIds":["hook_0"],"matcher":null},)"
            R"({"hookCallbackIds":["hook_1","hook_2"],"matcher":"Bash","timeout":30.0}]},)"
            R"("subtype":"initialize"})");
  EXPECT_EQ(lines[1],
            R"({"response":{"request_id":"cli_1","response":{"hookSpecificOutput":)"
            R"({"hookEventName":"PreToolUse","permissionDecision":"deny"}},"subtype":"success"},)"
            R"("type":"control_response"})");
}

TEST(ClaudeClient, HookRequestsItCannotServeGetErrorReplies) {
  auto hook = [](json request) {
    request["subtype"] = "hook_callback";
    return request;
  };
  // Three ways to fail: h1 names no callback, h2 names one that was not registered, and h3 names a
  // real one but brings no input to parse. The single Stop callback below is hook_0.
  FakeCli fake(home(), {{"steps",
                         {{{"request", hook({{"input", json::object()}})}, {"id", "h1"}},
                          {{"request", hook({{"callback_id", "hook_9"}})}, {"id", "h2"}},
                          {{"request", hook({{"callback_id", "hook_0"}})}, {"id", "h3"}},
                          {{"print", kResult}}}}});
  auto o = fake_options(fake);
  o.hooks = HookTable{
      {HookEvent::Stop,
       {{std::nullopt,
         {make_hook_callback([](HookInput, std::optional<std::string>,
                                HookContext) -> HookJsonOutput { return SyncHookJsonOutput{}; })},
         std::nullopt}}}};
  ::testing::internal::CaptureStderr();
  ClaudeClient client(o);
  client.connect();
  drain(client);
  client.disconnect();
  std::string err = ::testing::internal::GetCapturedStderr();
  auto lines = fake.stdin_lines();
  ASSERT_EQ(lines.size(), 4u);
  auto error_of = [](const std::string& line) {
    return json::parse(line)["response"]["error"].get<std::string>();
  };
  EXPECT_EQ(error_of(lines[1]), "Control protocol error: Missing callback_id");
  EXPECT_EQ(error_of(lines[2]), "Control protocol error: Hook callback not found: hook_9");
  EXPECT_EQ(error_of(lines[3]),
            "Control protocol error: Failed to parse hook input: missing field `hook_event_name`");
  // The whole text is compared: one report per refused request, in the order they came, and
  // nothing else.
  EXPECT_EQ(err,
            "Error handling control request: Control protocol error: Missing callback_id\n"
            "Error handling control request: Control protocol error: Hook callback not found: "
            "hook_9\n"
            "Error handling control request: Control protocol error: Failed to parse hook input: "
            "missing field `hook_event_name`\n");
}

class ListHandler : public types::mcp::ToolHandler {
  types::mcp::ToolResult handle(json) override { return {{types::mcp::TextContent{"ok"}}, false}; }
};

TEST(ClaudeClient, AnswersInProcessMcpAndRefusesWhatItCannotServe) {
  auto mcp = [](json message, std::string server = "srv") {
    return json{{"subtype", "mcp_message"}, {"server_name", server}, {"message", message}};
  };
  // m1 to m3 reach the server srv, m4 names a server that is not there, m5 has a subtype the
  // client does not serve and m6 has no subtype key at all, only one called `no`.
  FakeCli fake(home(),
               {{"steps",
                 {{{"request", mcp({{"jsonrpc", "2.0"},
                                    {"id", 1},
                                    {"method", "tools/call"},
                                    {"params", {{"name", "look"}}}})},
                   {"id", "m1"}},
                  {{"request", mcp({{"method", "notifications/initialized"}})}, {"id", "m2"}},
                  {{"request", mcp({{"id", 2}, {"method", "ping"}})}, {"id", "m3"}},
                  {{"request", mcp({{"id", 3}, {"method", "tools/list"}}, "nope")}, {"id", "m4"}},
                  {{"request", {{"subtype", "can_use_tool"}}}, {"id", "m5"}},
                  {{"request", {{"no", "subtype"}}}, {"id", "m6"}},
                  {{"print", kResult}}}}});
  auto o = fake_options(fake);
  types::mcp::McpServerMap servers;
  servers["srv"] = types::mcp::create_sdk_mcp_server(
      "srv", "1.0", {{"look", "looks", json::object(), std::make_shared<ListHandler>()}});
  servers["files"] = types::mcp::McpStdioServerConfig{"files-server"};
  o.mcp_servers = servers;
  EXPECT_EQ(ClaudeClient::extract_sdk_mcp_servers(o).size(), 1u);

  ::testing::internal::CaptureStderr();
  ClaudeClient client(o);
  client.connect();
  drain(client);
  client.disconnect();
  std::string err = ::testing::internal::GetCapturedStderr();

  // The CLI is told about both servers, but of srv only the name and type, as its handler is an
  // object in this process.
  EXPECT_THAT(fake.invocation()["argv"],
              ::testing::Contains(R"({"mcpServers":{"files":{"command":"files-server",)"
                                  R"("type":"stdio"},"srv":{"name":"srv","type":"sdk"}}})"));
  auto lines = fake.stdin_lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[1],
            R"({"response":{"request_id":"m1","response":{"mcp_response":{"id":1,"jsonrpc":"2.0",)"
            R"("result":{"content":[{"text":"ok","type":"text"}],"isError":false}}},)"
            R"("subtype":"success"},"type":"control_response"})");
  // A notification has no id and expects no answer in JSON-RPC, yet the control request around it
  // needs one, so the payload is null.
  EXPECT_EQ(lines[2], R"({"response":{"request_id":"m2","response":{"mcp_response":null},)"
                      R"("subtype":"success"},"type":"control_response"})");
  // A method the server does not know is a JSON-RPC error inside a successful control response.
  // Failures before a server is reached, as in m4 to m6, make the control response itself an
  // error.
  EXPECT_EQ(lines[3],
            R"({"response":{"request_id":"m3","response":{"mcp_response":{"error":{"code":-32601,)"
            R"("message":"Unknown method: ping"},"id":2,"jsonrpc":"2.0"}},"subtype":"success"},)"
            R"("type":"control_response"})");
  EXPECT_EQ(lines[4],
            R"({"response":{"error":"Control protocol error: SDK MCP server not found: nope",)"
            R"("request_id":"m4","subtype":"error"},"type":"control_response"})");
  EXPECT_EQ(lines[5],
            R"({"response":{"error":"Control protocol error: Unsupported control request )"
            R"(subtype: can_use_tool","request_id":"m5","subtype":"error"},)"
            R"("type":"control_response"})");
  EXPECT_EQ(lines[6],
            R"({"response":{"error":"Control protocol error: Missing subtype","request_id":"m6",)"
            R"("subtype":"error"},"type":"control_response"})");
  EXPECT_EQ(err,
            "Error handling control request: Control protocol error: SDK MCP server not found: "
            "nope\n"
            "Error handling control request: Control protocol error: Unsupported control request "
            "subtype: can_use_tool\n"
            "Error handling control request: Control protocol error: Missing subtype\n");
}

TEST(ClaudeClient, UnreadableLinesDoNotEndTheRun) {
  // Seven lines go out and five items come back. The request without an id and the response to an
  // unknown request are control traffic and yield no item; the event of an unknown type, the plain
  // text and the object without a type each yield an error, then come the system message and the
  // result.
  FakeCli fake(home(), {{"steps",
                         {{{"print", {{"type", "rate_limit_event"}}}},
                          {{"print_raw", "this is not json"}},
                          {{"print", {{"subtype", "x"}}}},
                          {{"print", {{"type", "control_request"}, {"request", {}}}}},
                          {{"print",
                            {{"type", "control_response"},
                             {"response", {{"subtype", "success"}, {"request_id", "nobody"}}}}}},
                          {{"print", {{"type", "system"}, {"subtype", "init"}}}},
                          {{"print", kResult}}}}});
  ClaudeClient client(fake_options(fake));
  client.connect();
  auto items = drain(client);
  client.disconnect();
  ASSERT_EQ(items.size(), 5u);
  EXPECT_THAT(items[0].error().display(),
              ::testing::HasSubstr("Failed to parse message: unknown variant `rate_limit_event`"));
  EXPECT_EQ(items[1].error().kind(), ClaudeError::Kind::JsonDecode);
  EXPECT_EQ(items[2].error().display(),
            "Message parse error: Message parse error: Failed to parse message: missing field "
            "`type`");
  EXPECT_EQ(message_type(*items[3]), "system");
  EXPECT_EQ(message_type(*items[4]), "result");
}

TEST(ClaudeClient, DisconnectEndsACliThatNeverExits) {
  // With its result printed the fake stays up after its input is closed, so disconnect() cannot
  // count on a normal exit and has to end it.
  FakeCli fake(home(), {{"steps", {{{"print", kResult}}}}, {"then", "hang"}});
  ClaudeClient client(fake_options(fake));
  client.connect();
  // Taken before the disconnect, this stream keeps its own share of the query and can still be
  // asked afterwards.
  auto stream = client.receive_messages();
  auto first = stream.next();
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(message_type(**first), "result");
  EXPECT_TRUE(alive(fake.invocation()));
  client.disconnect();
  EXPECT_FALSE(alive(fake.invocation()));
  // The stream outlives the disconnect and then ends.
  EXPECT_FALSE(stream.next().has_value());
}

TEST(ClaudeClient, PendingRequestFailsWhenTheCliGoesAway) {
  // The fake reads the initialize request, never answers it and exits.
  FakeCli fake(home(), {{"answer_initialize", false}, {"then", "exit"}});
  ClaudeClient client(fake_options(fake));
  EXPECT_EQ(error_text([&] { client.connect(); }),
            "Control protocol error: Control request response channel closed");
  // connected_ is set only after the reply, so the throw leaves it false and the destructor
  // silent.
  EXPECT_FALSE(client.is_connected());
}

// A CLI that will not start tells why on its standard error and in its exit status; connect's
// failure carries both, also without a standard-error callback.
TEST(ClaudeClient, ACliThatRefusesItsArgumentsSaysWhy) {
  FakeCli fake(home(), {{"initialize", false},
                        {"steps",
                         {{{"stderr", "Usage: claude [options]"}},
                          {{"stderr", "error: unknown option '--bogus'"}},
                          {{"exit", 2}}}}});
  ClaudeClient client(fake_options(fake));
  // The text is built from the exit status and then the two standard error lines in the order
  // printed.
  EXPECT_EQ(error_text([&] { client.connect(); }),
            "Control protocol error: Control request response channel closed: the CLI exited with "
            "exit status: 2; the last lines of its standard error:\nUsage: claude "
            "[options]\nerror: unknown option '--bogus'");
  EXPECT_FALSE(client.is_connected());
}

// Whether the process is gone (a zombie nobody reaped yet counts as gone).
bool gone(pid_t pid) {
  auto stat = base::read_file_if_exists(fmt::format("/proc/{}/stat", pid));
  if (!stat) return true;
  // The command name stands in parentheses and may hold a `)` itself, so the last one is sought;
  // the state letter follows after one blank. In `12 (a) b) Z 1` that is Z.
  size_t close = stat->rfind(')');
  return close != std::string::npos && stat->substr(close + 2, 1) == "Z";
}

bool gone_within(pid_t pid, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!gone(pid) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Asked once more, so a process that vanished during the last sleep still counts.
  return gone(pid);
}

// Hooks and MCP servers the CLI started run in its process group; when the CLI dies they would
// run on with nobody to serve.
TEST(ClaudeClient, ChildrenThatOutliveTheirCliAreStopped) {
  // The child would sleep 300 s, far beyond the 20 s limit below, so its end can only come from
  // being stopped.
  FakeCli fake(
      home(), {{"steps", {{{"spawn", {"sleep", "300"}}}, {{"print", kResult}}}}, {"then", "exit"}});
  ClaudeClient client(fake_options(fake));
  client.connect();
  drain(client);
  ASSERT_EQ(fake.children().size(), 1u);
  pid_t hook = fake.children()[0];
  // Checked before disconnect(), so the CLI's own exit has to be what sets off the cleanup.
  EXPECT_TRUE(gone_within(hook, std::chrono::seconds(20))) << "hook child " << hook;
  client.disconnect();
}

// Something outside the CLI's group (a wrapper's helper) keeps its output open after the CLI
// exited: the pending initialize fails instead of waiting for that.
TEST(ClaudeClient, PendingRequestFailsWhenTheCliExitsWhileItsOutputStaysOpen) {
  // setsid moves the child into a session and process group of its own, so stopping the CLI's
  // group does not reach it. It would hold the inherited output open for 300 s, and a client
  // waiting for the end of that output would hang as long.
  FakeCli fake(home(), {{"answer_initialize", false},
                        {"steps", {{{"spawn", {"sleep", "300"}}, {"setsid", true}}}},
                        {"then", "exit"},
                        {"exit_code", 3}});
  ClaudeClient client(fake_options(fake));
  EXPECT_EQ(error_text([&] { client.connect(); }),
            "Control protocol error: Control request response channel closed: the CLI exited with "
            "exit status: 3");
  // Nothing else ends these children, so the test does it.
  for (pid_t p : fake.children()) ::kill(p, SIGKILL);
}

// One line nested far deeper than any message needs is unreadable; the run goes on.
TEST(ClaudeClient, ALineNestedTooDeepCostsOnlyThatLine) {
  const size_t levels = 100000;
  // Each bracket is closed and the line is valid JSON, so depth alone makes it unreadable. It
  // looks like a hook request, yet comes out as an error item, since it is refused while being
  // parsed.
  std::string deep = R"({"type":"control_request","request_id":"deep","request":{"subtype":)"
                     R"("hook_callback","callback_id":"hook_0","input":)" +
                     std::string(levels, '[') + std::string(levels, ']') + "}}";
  FakeCli fake(home(), {{"steps", {{{"print_raw", deep}}, {{"print", kResult}}}}});
  ClaudeClient client(fake_options(fake));
  client.connect();
  auto items = drain(client);
  ASSERT_EQ(items.size(), 2u);
  ASSERT_FALSE(items[0].has_value());
  EXPECT_EQ(items[0].error().kind(), ClaudeError::Kind::JsonDecode);
  EXPECT_EQ(std::get<JsonDecodeError>(items[0].error().payload()).message,
            "Failed to parse JSON: nesting deeper than 127 levels");
  ASSERT_TRUE(items[1].has_value());
  EXPECT_EQ(message_type(*items[1]), "result");
  client.disconnect();
}

TEST(ClaudeClient, ErrorInitReplyStillConnects) {
  FakeCli fake(home(), {{"init_reply", {{"subtype", "error"}, {"error", "nope"}}},
                        {"steps", {{{"print", kResult}}}}});
  ClaudeClient client(fake_options(fake));
  client.connect();
  EXPECT_TRUE(client.is_connected());
  // An error reply does not throw: its payload is kept as the init result, less the subtype.
  EXPECT_EQ(client.init_result(), json::parse(R"({"error":"nope"})"));
  client.disconnect();
}

TEST(ClaudeClient, DroppingAConnectedClientWarnsOnce) {
  FakeCli fake(home(), {{"steps", json::array()}});
  ::testing::internal::CaptureStderr();
  {
    ClaudeClient client(fake_options(fake));
    client.connect();
    // Both objects die here, but the move cleared the mark on `client`, so only `moved` warns.
    ClaudeClient moved = std::move(client);
  }
  {
    ClaudeClient quiet(fake_options(fake));
    quiet.connect();
    quiet.disconnect();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Warning: ClaudeClient dropped without calling disconnect(). Resources may not be "
            "cleaned up properly.\n");
}

// Tests poll the fake's record while it appends: a record half written is not read yet.
TEST(FakeCliRecord, ALineStillBeingWrittenIsLeftForTheNextRead) {
  FakeCli fake(home() / "partial");
  // The second record stops inside the key `pid` and has no newline, so only the first counts. The
  // next write replaces the whole file, and both do.
  base::write_file_atomic(fake.record_path(), "{\"argv\":[],\"pid\":1}\n{\"argv\":[\"-p\"],\"pi");
  EXPECT_EQ(fake.invocations(), 1u);
  base::write_file_atomic(fake.record_path(), "{\"argv\":[],\"pid\":1}\n{\"argv\":[\"-p\"]}\n");
  EXPECT_EQ(fake.invocations(), 2u);
}

}  // namespace
}  // namespace tembrik
