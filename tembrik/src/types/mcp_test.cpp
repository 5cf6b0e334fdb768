/*
 * Drives the in-process MCP server through its public entry point with JSON text and compares the
 * compact text of the answers. EchoHandler stands behind the tools and can echo, report an error
 * in its result or throw, as its arguments ask. One test covers the requests that are served, the
 * other the ones answered with JSON-RPC errors.
 */
#include "tembrik/src/types/mcp.hpp"

#include <gtest/gtest.h>

#include "base/src/json_writer.hpp"

namespace tembrik::types::mcp {
namespace {

using nlohmann::json;

// Answers with its arguments as text, or fails as asked.
class EchoHandler : public ToolHandler {
 public:
  explicit EchoHandler(std::string prefix) : prefix_(std::move(prefix)) {}
  ToolResult handle(json arguments) override {
    // The object check is needed because nlohmann's value() throws on anything but an object, and
    // a call without arguments arrives as null. `fail` is tested first and leaves by exception,
    // the path that ends in code -32603.
    if (arguments.is_object() && arguments.value("fail", false)) {
      throw ClaudeError::transport("handler broke");
    }
    if (arguments.is_object() && arguments.value("error", false)) {
      // Returns one item of each content kind, so a single call covers both branches of
      // write_tool_content.
      return {{TextContent{"bad"}, ImageContent{"AA", "image/png"}}, true};
    }
    // The prefix shows which tool answered: null arguments with the prefix "ok:" give "ok:null".
    return {{TextContent{prefix_ + base::to_compact_json(arguments)}}, false};
  }

 private:
  std::string prefix_;
};

SdkMcpTool tool(std::string name, std::string prefix) {
  return {name, "desc " + name, json::parse(R"({"type":"object"})"),
          std::make_shared<EchoHandler>(std::move(prefix))};
}

std::string answer(SdkMcpServer& server, std::string_view message) {
  return base::to_compact_json(server.handle_message(json::parse(message)));
}

TEST(SdkMcpServer, AnswersInitializeListAndCall) {
  // Both tools are called "echo" and differ in their prefix, so the "ok:null" expected below can
  // come only from the second.
  auto config = create_sdk_mcp_server("tolva-cockpit", "0.25.1",
                                      {tool("echo", "first:"), tool("echo", "ok:")});
  EXPECT_EQ(config.name, "tolva-cockpit");
  auto& s = *config.instance;
  // The id comes back with its JSON type kept: the number 7 here, the string "a" in the listing
  // below.
  EXPECT_EQ(answer(s, R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":{"x":1}})"),
            R"({"id":7,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},)"
            R"("protocolVersion":"2024-11-05","serverInfo":{"name":"tolva-cockpit",)"
            R"("version":"0.25.1"}}})");
  // The first 10 characters are exactly `{"id":null`: a brace, four for the quoted key, a colon
  // and four for null.
  EXPECT_EQ(answer(s, R"({"method":"initialize"})").substr(0, 10), R"({"id":null)");
  // Two tools of one name: the later one is served.
  EXPECT_EQ(answer(s, R"({"id":"a","method":"tools/list"})"),
            R"({"id":"a","jsonrpc":"2.0","result":{"tools":[{"description":"desc echo",)"
            R"("inputSchema":{"type":"object"},"name":"echo"}]}})");
  EXPECT_EQ(answer(s, R"({"id":1,"method":"tools/call","params":{"name":"echo"}})"),
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"ok:null","type":"text"}],)"
            R"("isError":false}})");
  EXPECT_EQ(
      answer(
          s,
          R"({"id":2,"method":"tools/call","params":{"name":"echo","arguments":{"error":true}}})"),
      R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"bad","type":"text"},)"
      R"({"data":"AA","mimeType":"image/png","type":"image"}],"isError":true}})");
  EXPECT_EQ(answer(s, R"({"method":"notifications/initialized"})"), "null");
  EXPECT_EQ(answer(s, R"({"method":"notifications/cancelled","params":{"requestId":1}})"), "null");

  // A server without tools lists an empty array, not null.
  auto empty = create_sdk_mcp_server("e", "1", {});
  EXPECT_EQ(answer(*empty.instance, R"({"id":3,"method":"tools/list"})"),
            R"({"id":3,"jsonrpc":"2.0","result":{"tools":[]}})");
}

TEST(SdkMcpServer, RequestsItCannotServeGetJsonRpcErrors) {
  auto config = create_sdk_mcp_server("s", "1", {tool("echo", "")});
  auto& s = *config.instance;
  struct Case {
    std::string message;
    std::string answer;
  };
  // Each request has its own id, so the expected answers also prove that the id is carried into
  // the error. Absent params and params that are an array both end in "Missing tool name".
  const std::vector<Case> cases = {
      {R"({"id":1,"method":"ping"})",
       R"({"error":{"code":-32601,"message":"Unknown method: ping"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":2})",
       R"({"error":{"code":-32600,"message":"Missing method"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"tools/call"})",
       R"({"error":{"code":-32602,"message":"Missing tool name"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"tools/call","params":[1]})",
       R"({"error":{"code":-32602,"message":"Missing tool name"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"tools/call","params":{"name":"nope"}})",
       R"({"error":{"code":-32602,"message":"Tool not found: nope"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"id":6,"method":"tools/call","params":{"name":"echo","arguments":{"fail":true}}})",
       R"({"error":{"code":-32603,"message":"Transport error: handler broke"},"id":6,)"
       R"("jsonrpc":"2.0"})"},
      // A notification the server does not know expects no response at all.
      {R"({"method":"notifications/progress"})", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(answer(s, c.message), c.answer);
  }
}

}  // namespace
}  // namespace tembrik::types::mcp
