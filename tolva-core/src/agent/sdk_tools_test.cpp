// The cockpit tools as in-process MCP tools, called the way the agent CLI calls them.
#include "tolva-core/src/agent/sdk_tools.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/time.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-core/src/tools/served.hpp"

namespace {

namespace mcp = tembrik::types::mcp;
namespace sdk = tolva_core::agent::sdk_tools;
using nlohmann::json;
using tolva_core::agent::Tool;
using tolva_core::agent::ToolResult;
using tolva_core::tools::CockpitScope;
using tolva_core::tools::served_cockpit;

// A tool whose execute does what the test says.
class ScriptedTool : public Tool {
 public:
  // The schema may be any JSON value, which lets a test pass one that is not an object.
  ScriptedTool(json schema, std::function<ToolResult(const json&)> body)
      : schema_(std::move(schema)), body_(std::move(body)) {}
  std::string name() const override { return "scripted"; }
  std::string description() const override { return "Does as told."; }
  json parameters_schema() const override { return schema_; }
  // Calling a std::function is allowed in a const method, and the body may still change what it
  // captured by reference, as the test that records its arguments does.
  ToolResult execute(const json& arguments) const override { return body_(arguments); }

 private:
  json schema_;
  std::function<ToolResult(const json&)> body_;
};

// EXPECT_EQ records a wrong count but goes on, so the empty case must return before front() is
// used. An item of another kind makes std::get throw, which fails the test as well.
std::string only_text(const mcp::ToolResult& result) {
  EXPECT_EQ(result.content.size(), 1u);
  if (result.content.empty()) return "";
  return std::get<mcp::TextContent>(result.content.front()).text;
}

// Stores two sessions that differ in id, title and project root, so a test can tell from the
// listing which repositories were visible.
void seed_two_repositories() {
  tolva_core::session::SessionManager store;
  tolva_core::session::SessionIndex index;
  const char* rows[][3] = {{"11111111-aaaa", "Here", "/work/repo"},
                           {"22222222-bbbb", "There", "/work/other"}};
  for (auto& r : rows) {
    // A default base::Time is the epoch, which is where "1970-01-01T00:00:00+00:00" in the
    // expected listings comes from.
    tolva_core::session::SessionData data{.session = {.id = r[0],
                                                      .title = r[1],
                                                      .created_at = base::Time{},
                                                      .updated_at = base::Time{},
                                                      .project_root = r[2]}};
    // Each session is stored twice over: its data by itself, and its summary in the index saved
    // after the loop.
    store.save_session_data(data);
    index.sessions.push_back(data.session);
  }
  store.save_index(index);
}

// Sends a JSON-RPC tools/call straight to the server instance, with no child process. Null
// `arguments` leave the key out of the request altogether, which is a different case from sending
// an empty object.
json call(const mcp::McpSdkServerConfig& server, const std::string& tool, json arguments) {
  json params = {{"name", tool}};
  if (!arguments.is_null()) params["arguments"] = std::move(arguments);
  return server.instance->handle_message(
      {{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}, {"params", params}});
}

TEST(SdkToolsTest, HandlerAnswersWithOneTextItem) {
  struct Row {
    std::string name;
    std::function<ToolResult(const json&)> body;
    std::string text;
    bool is_error;
  };
  // One row for each way out of the handler: success, failure with and without a reason,
  // base::Error, and another exception. Success text keeps its newline.
  const std::vector<Row> rows = {
      {"success", [](const json&) { return ToolResult{.output = "all good\n", .success = true}; },
       "all good\n", false},
      {"failed result",
       [](const json&) {
         // The failure text puts the error first and then the trimmed output, so " partial \n"
         // ends up as "partial" on the second line.
         return ToolResult{.output = " partial \n", .error = "broke", .success = false};
       },
       "broke\npartial", true},
      {"silent failure", [](const json&) { return ToolResult{.success = false}; },
       "the tool reported failure without saying why", true},
      {"error",
       [](const json&) -> ToolResult { throw base::Error("inner cause").context("outer message"); },
       "Error: outer message", true},
      {"other exception", [](const json&) -> ToolResult { throw std::runtime_error("boom"); },
       "Error: boom", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    mcp::SdkMcpTool tool =
        sdk::as_sdk_tool(std::make_shared<ScriptedTool>(json::object(), row.body));
    // The tool is reached through the converted handler, as a server would reach it, so the
    // exceptions above must not escape this call.
    mcp::ToolResult result = tool.handler->handle(json(nullptr));
    EXPECT_EQ(only_text(result), row.text);
    EXPECT_EQ(result.is_error, row.is_error);
  }
}

TEST(SdkToolsTest, AsSdkToolCopiesNameDescriptionAndSchemaUnchanged) {
  // Declared before the tool because the lambda holds a reference to it and writes to it on each
  // call.
  json seen;
  auto tool = std::make_shared<ScriptedTool>(json::array({1, "two"}), [&](const json& args) {
    seen = args;
    return ToolResult{.output = "ok", .success = true};
  });
  mcp::SdkMcpTool sdk_tool = sdk::as_sdk_tool(tool);
  EXPECT_EQ(sdk_tool.name, "scripted");
  EXPECT_EQ(sdk_tool.description, "Does as told.");
  // An array is an odd schema on purpose: it shows that the adapter neither checks nor reshapes
  // the value.
  EXPECT_EQ(sdk_tool.input_schema, json::array({1, "two"}));
  sdk_tool.handler->handle({{"k", 1}});
  EXPECT_EQ(seen, json({{"k", 1}}));
  // Null must arrive as null and not be replaced by an empty object; what missing arguments mean
  // is left to the tool.
  sdk_tool.handler->handle(json(nullptr));
  EXPECT_TRUE(seen.is_null());
}

TEST(SdkToolsTest, ServerOffersTheFourToolsUnderItsNameAndVersion) {
  mcp::McpSdkServerConfig server = sdk::sdk_server(served_cockpit(CockpitScope::unscoped()));
  // The name is checked twice, in the config handed to the client and in the server's own answer
  // to initialize.
  EXPECT_EQ(server.name, "tolva-cockpit");
  json init = server.instance->handle_message(
      {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", json::object()}});
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "tolva-cockpit");
  EXPECT_EQ(init["result"]["serverInfo"]["version"], "0.25.1");
  json list =
      server.instance->handle_message({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}});
  // A set makes the comparison independent of the order in which tools are listed.
  std::set<std::string> names;
  for (const auto& t : list["result"]["tools"]) names.insert(t["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"cockpit_sessions", "cockpit_ledger", "cockpit_findings",
                                          "cockpit_decisions"}));
}

TEST(SdkToolsTest, UnscopedCallsSeeEveryRepositoryAndErrorsStayInTheAnswer) {
  seed_two_repositories();
  mcp::McpSdkServerConfig server = sdk::sdk_server(served_cockpit(CockpitScope::unscoped()));
  // Passing null here sends no arguments key, so the tool must work without one.
  json sessions = call(server, "cockpit_sessions", json(nullptr));
  EXPECT_EQ(sessions["result"]["isError"], false);
  // Ids are shown by their first eight characters: "11111111-aaaa" becomes "11111111". Both
  // repositories appear because the cockpit is unscoped.
  EXPECT_EQ(sessions["result"]["content"][0]["text"],
            "11111111 | Here | repo: /work/repo | exit: — | rounds: 0 | awaiting decision: 0 | "
            "updated: 1970-01-01T00:00:00+00:00\n"
            "22222222 | There | repo: /work/other | exit: — | rounds: 0 | awaiting decision: 0 | "
            "updated: 1970-01-01T00:00:00+00:00\n");

  // The missing argument is reported inside a normal result with isError set, not as a JSON-RPC
  // error, so the request itself still succeeds.
  json ledger = call(server, "cockpit_ledger", json(nullptr));
  EXPECT_EQ(base::to_compact_json(ledger["result"]),
            R"({"content":[{"text":"Error: session_id is required","type":"text"}],)"
            R"("isError":true})");

  // A repository's own cockpit shows only that repository.
  mcp::McpSdkServerConfig scoped =
      sdk::sdk_server(served_cockpit(CockpitScope::for_repository("/work/repo")));
  EXPECT_EQ(call(scoped, "cockpit_sessions", json::object())["result"]["content"][0]["text"],
            "11111111 | Here | repo: /work/repo | exit: — | rounds: 0 | awaiting decision: 0 | "
            "updated: 1970-01-01T00:00:00+00:00\n");
  // "2222" is the start of the other repository's session id, yet the scoped cockpit answers as if
  // no such session existed.
  EXPECT_EQ(
      call(scoped, "cockpit_ledger", {{"session_id", "2222"}})["result"]["content"][0]["text"],
      "Error: Session not found: 2222");
}

// Three of the four cockpit tools are allowed by default; cockpit_findings is not among them and
// shows up below just where it was configured.
TEST(SdkToolsTest, AllowedNamesAreAppendedOnceInOrder) {
  struct Row {
    std::vector<std::string> configured;
    std::vector<std::string> want;
  };
  // In the second row the ledger tool is already configured, so it keeps its place after "Read"
  // and the two remaining names go to the end. In the third, the configured findings tool stays
  // first and all three defaults follow.
  const std::vector<Row> rows = {
      {{},
       {"mcp__tolva-cockpit__cockpit_sessions", "mcp__tolva-cockpit__cockpit_ledger",
        "mcp__tolva-cockpit__cockpit_decisions"}},
      {{"Read", "mcp__tolva-cockpit__cockpit_ledger", "Bash"},
       {"Read", "mcp__tolva-cockpit__cockpit_ledger", "Bash",
        "mcp__tolva-cockpit__cockpit_sessions", "mcp__tolva-cockpit__cockpit_decisions"}},
      {{"mcp__tolva-cockpit__cockpit_findings"},
       {"mcp__tolva-cockpit__cockpit_findings", "mcp__tolva-cockpit__cockpit_sessions",
        "mcp__tolva-cockpit__cockpit_ledger", "mcp__tolva-cockpit__cockpit_decisions"}},
  };
  for (const auto& row : rows) {
    // The function changes its list in place, so each row works on a copy.
    std::vector<std::string> tools = row.configured;
    sdk::add_allowed_tool_names(tools, served_cockpit(CockpitScope::unscoped()).allowed_tool_names);
    EXPECT_EQ(tools, row.want);
  }
}

}  // namespace
