// The protocol machinery with a small handler: handshake, revisions, framing and error answers.
#include "tolva-core/src/mcp/protocol.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/src/error.hpp"
#include "base/src/fd.hpp"

namespace tolva_core::mcp {
namespace {

using nlohmann::json;

// The tool name or the request picks the outcome, so one handler can drive the success, refusal,
// failure and crash paths of Connection without any state of its own.
class EchoHandler : public ServerHandler {
 public:
  ServerInfo get_info() const override {
    return {.capabilities = {{"tools", json::object()}},
            .server_info = {"echo", "1.2.3"},
            .instructions = "Say it back."};
  }
  ListToolsResult list_tools(const std::optional<std::string>&) const override {
    // The second entry has no description and leaves input_schema at its default, so a list answer
    // shows both rules at once: a missing description drops its key, while inputSchema is written
    // even when empty. next_cursor stays unset for the same kind of check.
    return {.tools = {{.name = "echo", .description = "Echoes.", .input_schema = json::object()},
                      {.name = "bare", .description = std::nullopt}},
            .ttl_ms = 1000,
            .cache_scope = "private"};
  }
  CallToolResult call_tool(const std::string& name,
                           const std::optional<json>& arguments) const override {
    // The two throws take different ways out of Connection: McpError keeps its own code and text,
    // while the runtime_error comes back as kInternalError with "Internal error: " put before
    // "kaboom".
    if (name == "refuse") throw McpError(kInvalidParams, "no such tool: refuse");
    if (name == "explode") throw std::runtime_error("kaboom");
    // Absent arguments give the text "none" and an empty object would give "{}", so a test can
    // tell the two apart.
    return {.text = {arguments ? arguments->dump() : "none"}, .is_error = name == "sad"};
  }
  DiscoverResult discover() const override {
    DiscoverResult d = DiscoverResult::from({"2025-06-18", "2026-07-28"}, get_info());
    // The lifetime differs from the 1000 of list_tools, so an answer that took its value from the
    // wrong result would show.
    d.ttl_ms = 5;
    return d;
  }
};

json request(int id, const std::string& method, json params = nullptr) {
  json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  // A null `params` leaves the key out altogether instead of sending it as null, which is how the
  // tests make requests without parameters.
  if (!params.is_null()) m["params"] = std::move(params);
  return m;
}

json initialize(const std::string& version) {
  return request(1, "initialize",
                 {{"protocolVersion", version},
                  {"capabilities", json::object()},
                  {"clientInfo", {{"name", "test"}, {"version", "0"}}}});
}

class ProtocolTest : public ::testing::Test {
 protected:
  // Skips the text framing and goes straight to the parsed form; the result is null when the
  // message gets no answer.
  json send(const json& message) { return connection_.handle_message(message); }

  // Must stay declared before connection_, which keeps a reference to it: members are built in
  // this order and destroyed in reverse.
  EchoHandler handler_;
  Connection connection_{handler_};
};

TEST_F(ProtocolTest, InitializeNegotiatesTheRevision) {
  // The asked revision is a json value so that the number 42 can stand in the table. A known
  // revision is agreed as asked; an unknown one gives the newest, whether it lies past the end
  // (2099-01-01) or between two known ones (2025-01-01).
  const std::vector<std::pair<json, std::string>> cases = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2026-07-28"}, {"2099-01-01", "2026-07-28"},
      {"2025-01-01", "2026-07-28"}, {42, "2026-07-28"},
  };
  for (const auto& [asked, agreed] : cases) {
    SCOPED_TRACE(asked.dump());
    // Each row needs a fresh connection, because one that has been initialised refuses a second
    // initialize, as the end of this test shows.
    EchoHandler handler;
    Connection c(handler);
    json answer = c.handle_message(request(1, "initialize", {{"protocolVersion", asked}}));
    ASSERT_TRUE(answer.contains("result")) << answer;
    const json& result = answer["result"];
    EXPECT_EQ(answer["id"], 1);
    EXPECT_EQ(answer["jsonrpc"], "2.0");
    EXPECT_EQ(result["protocolVersion"], agreed);
    EXPECT_EQ(result["serverInfo"], json({{"name", "echo"}, {"version", "1.2.3"}}));
    EXPECT_EQ(result["capabilities"], json({{"tools", json::object()}}));
    EXPECT_EQ(result["instructions"], "Say it back.");
    EXPECT_EQ(result.contains("resultType"), agreed == "2026-07-28");
    EXPECT_EQ(c.negotiated_version(), agreed);
  }
  // The fixture's connection is still unused here. An initialize without params succeeds and
  // agrees on the newest revision, and the next one is refused even though it asks for a known
  // revision.
  EXPECT_EQ(send(request(3, "initialize"))["result"]["protocolVersion"], "2026-07-28");
  json again = send(initialize("2025-06-18"));
  EXPECT_EQ(again["error"]["code"], kInvalidRequest);
}

TEST_F(ProtocolTest, OlderRevisionsGetNoCacheHintsOrResultType) {
  // The handshake has to come first: until a revision is agreed, answers carry the newest
  // revision's fields and the comparisons below would fail.
  send(initialize("2025-06-18"));
  json list = send(request(2, "tools/list"))["result"];
  // Comparing the whole object, not single keys, makes any extra field fail the test, including
  // the ttlMs and cacheScope that the handler did set.
  EXPECT_EQ(list, json::parse(R"({"tools":[
      {"name":"echo","description":"Echoes.","inputSchema":{}},
      {"name":"bare","inputSchema":{}}]})"));
  json call = send(request(3, "tools/call", {{"name", "echo"}}))["result"];
  EXPECT_EQ(call, json::parse(R"({"content":[{"type":"text","text":"none"}],"isError":false})"));
  EXPECT_EQ(send(request(4, "ping"))["result"], json::object());
}

TEST_F(ProtocolTest, NewestRevisionGetsThemAll) {
  send(initialize("2026-07-28"));
  json list = send(request(2, "tools/list", {{"cursor", "page-2"}}))["result"];
  EXPECT_EQ(list["ttlMs"], 1000);
  EXPECT_EQ(list["cacheScope"], "private");
  EXPECT_EQ(list["resultType"], "complete");
  // An unset next_cursor means no key at all, not a null value.
  EXPECT_FALSE(list.contains("nextCursor"));
  json call =
      send(request(3, "tools/call", {{"name", "sad"}, {"arguments", {{"a", 1}}}}))["result"];
  // The handler returns the arguments as dumped JSON, so the object {"a":1} arrives as a string
  // with escaped quotes inside the text item.
  EXPECT_EQ(call, json::parse(R"({"content":[{"type":"text","text":"{\"a\":1}"}],
                                  "isError":true,"resultType":"complete"})"));
  json discover = send(request(4, "server/discover"))["result"];
  EXPECT_EQ(discover, json::parse(R"({
      "supportedVersions":["2025-06-18","2026-07-28"],
      "capabilities":{"tools":{}},
      "instructions":"Say it back.",
      "_meta":{"io.modelcontextprotocol/serverInfo":{"name":"echo","version":"1.2.3"}},
      "ttlMs":5,"cacheScope":"private","resultType":"complete"})"));
}

TEST_F(ProtocolTest, ErrorAnswers) {
  struct Case {
    const char* name;
    std::string line;
    json id;
    int code;
    std::string message;
  };
  // The expected id follows what could be read from the line: null when there is no usable id,
  // otherwise the request's own id with its type kept, such as the string "a" or the number 1. No
  // initialize is sent, so the rows also show that requests are judged before a handshake.
  const std::vector<Case> cases = {
      {"not json", "{nope", nullptr, kParseError, "Parse error"},
      {"not an object", "7", nullptr, kInvalidRequest, "Invalid Request"},
      {"empty batch", "[]", nullptr, kInvalidRequest, "Invalid Request"},
      {"no jsonrpc", R"({"id":1,"method":"ping"})", 1, kInvalidRequest,
       "Invalid Request: jsonrpc must be \"2.0\""},
      {"method not text", R"({"jsonrpc":"2.0","id":"a","method":7})", "a", kInvalidRequest,
       "Invalid Request: method must be a string"},
      {"null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", nullptr, kInvalidRequest,
       "Invalid Request: id must be a string or number"},
      {"unknown method", R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})", 2,
       kMethodNotFound, "Method not found: resources/list"},
      {"custom method", R"({"jsonrpc":"2.0","id":2,"method":"tolva/anything"})", 2, kMethodNotFound,
       "Method not found: tolva/anything"},
      {"params not an object", R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":[]})", 3,
       kInvalidParams, "invalid params: expected an object"},
      {"call without name", R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{}})", 4,
       kInvalidParams, "invalid params: missing tool name"},
      {"arguments not an object",
       R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":[1]}})",
       5, kInvalidParams, "invalid params: arguments must be an object"},
      {"handler refuses",
       R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"refuse"}})", 6,
       kInvalidParams, "no such tool: refuse"},
      {"handler throws",
       R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"explode"}})", 7,
       kInternalError, "Internal error: kaboom"},
  };
  // All rows go through the same connection, so each one also shows that the errors before it left
  // the connection usable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses handle_line because the first row is not JSON and could not be passed to send().
    auto out = connection_.handle_line(c.line);
    ASSERT_TRUE(out);
    json answer = json::parse(*out);
    EXPECT_EQ(answer, json({{"jsonrpc", "2.0"},
                            {"id", c.id},
                            {"error", {{"code", c.code}, {"message", c.message}}}}));
  }
}

TEST_F(ProtocolTest, NotificationsResponsesAndBlankLinesGetNoAnswer) {
  // The message with id 9 has a result and no method, so it is a response, not a request. A line
  // of only spaces and a carriage return counts as blank and gives no parse error.
  for (const char* line : {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                           R"({"jsonrpc":"2.0","method":"notifications/cancelled",
                               "params":{"requestId":1}})",
                           R"({"jsonrpc":"2.0","method":"whatever/else"})",
                           R"({"jsonrpc":"2.0","id":9,"result":{}})", "", "  \r"}) {
    EXPECT_EQ(connection_.handle_line(line), std::nullopt) << line;
  }
  // None of the lines above counts as a request, not even the response that carries an id; the
  // ping below does, without any initialize.
  EXPECT_FALSE(connection_.started());
  EXPECT_TRUE(connection_.handle_line(R"({"jsonrpc":"2.0","id":"x","method":"ping"})"));
  EXPECT_TRUE(connection_.started());
}

TEST_F(ProtocolTest, BatchesAnswerTheirRequestsOnly) {
  // Three messages give two answers: the notification in the middle leaves no gap, and the failing
  // last request does not spoil the first.
  json batch = json::array({request(1, "ping"),
                            {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
                            request(2, "nope")});
  json answers = send(batch);
  ASSERT_TRUE(answers.is_array());
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["id"], 1);
  EXPECT_EQ(answers[1]["error"]["code"], kMethodNotFound);
  // A batch of notifications alone gives null, not an empty array.
  EXPECT_TRUE(
      send(json::array({{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}})).is_null());
}

// A pipe pair around serve_connection running on its own thread.
struct Pipes {
  base::Pipe to_server;
  base::Pipe from_server;
  Pipes() {
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_TRUE(base::make_pipe(to_server));
    EXPECT_TRUE(base::make_pipe(from_server));
  }
};

TEST(ServeConnectionTest, ALineTooLongIsAnsweredAndSkipped) {
  EchoHandler handler;
  Pipes p;
  std::string input(17 * 1024 * 1024, 'x');
  input += "\n" + request(1, "ping").dump() + "\n";
  // The input is far larger than a pipe holds, so writing it on this thread would block before
  // serve_connection began to read. A write may also take only part of the data, hence the loop.
  std::thread writer([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      ssize_t n = ::write(p.to_server.write.get(), rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    // Ends the server's input; without it serve_connection would wait for more and the test would
    // hang.
    p.to_server.write.reset();
  });
  serve_connection(handler, p.to_server.read.get(), p.from_server.write.get());
  writer.join();
  // The read loop below ends only when no write end is open any more.
  p.from_server.write.reset();
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p.from_server.read.get(), buf, sizeof buf)) > 0) out.append(buf, n);
  // The ping after the overlong line is still answered. It carries resultType because no revision
  // was negotiated, and the keys come out in alphabetical order because nlohmann::json keeps
  // objects sorted.
  EXPECT_EQ(out, R"({"error":{"code":-32700,"message":"Parse error: message too long"},"id":null,)"
                 R"("jsonrpc":"2.0"})"
                 "\n"
                 R"({"id":1,"jsonrpc":"2.0","result":{"resultType":"complete"}})"
                 "\n");
}

TEST(ServeConnectionTest, InputEndingBeforeAnyRequestIsAnError) {
  EchoHandler handler;
  // Both inputs end without a request: the first is empty, the second holds a notification only.
  for (std::string input :
       {std::string(), std::string("{\"jsonrpc\":\"2.0\",\"method\":\"x\"}\n")}) {
    Pipes p;
    ASSERT_EQ(::write(p.to_server.write.get(), input.data(), input.size()),
              static_cast<ssize_t>(input.size()));
    p.to_server.write.reset();
    try {
      serve_connection(handler, p.to_server.read.get(), p.from_server.write.get());
      ADD_FAILURE() << "no error for " << input;
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(), "connection closed before initialization");
    }
  }
}

TEST(ServeConnectionTest, AClientThatStopsReadingEndsTheServiceQuietly) {
  EchoHandler handler;
  Pipes p;
  // With the only read end closed, the server's first write of an answer fails. The input's write
  // end stays open, so that failure, not an end of input, is what makes serve_connection return.
  p.from_server.read.reset();
  std::string input = request(1, "ping").dump() + "\n" + request(2, "ping").dump() + "\n";
  ASSERT_EQ(::write(p.to_server.write.get(), input.data(), input.size()),
            static_cast<ssize_t>(input.size()));
  // Writing to a pipe nobody reads raises SIGPIPE unless it is ignored, as the executable does.
  auto old = std::signal(SIGPIPE, SIG_IGN);
  EXPECT_NO_THROW(serve_connection(handler, p.to_server.read.get(), p.from_server.write.get()));
  // Signal handling belongs to the whole process, so the former setting is put back for the tests
  // that follow.
  std::signal(SIGPIPE, old);
}

}  // namespace
}  // namespace tolva_core::mcp
