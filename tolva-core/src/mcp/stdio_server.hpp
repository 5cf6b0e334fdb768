#pragma once
// The cockpit's MCP server on standard input and output: CockpitServer, the handler scoped to one
// session's repository, and serve_stdio, the entry of the executable's MCP mode.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "tolva-core/src/agent/tool.hpp"
#include "tolva-core/src/mcp/protocol.hpp"
#include "tolva-core/src/tools/cockpit.hpp"

namespace tolva_core::mcp {

// How long a client may keep the tool list and the discovery answer.
inline constexpr uint64_t kCockpitTtlMs = 300000;

inline constexpr std::string_view kScopedInstructions =
    "Tolva's cockpit: read-only views onto the other sessions in THIS repository — their "
    "branches, converge ledgers and past decisions. You are one agent in one worktree; these "
    "tools are how you see the rest of this repository's fleet. Sessions in other repositories "
    "are deliberately not visible here.";
inline constexpr std::string_view kUnscopedInstructions =
    "Tolva's cockpit: read-only views onto every session tolva knows about — their branches, "
    "converge ledgers and past decisions.";

// Serves the four cockpit tools for one scope. Holds the scope and nothing else: every list and
// call builds the tools afresh, and the tools read the session store themselves, so two calls
// may see different data when another process changed the store in between.
class CockpitServer : public ServerHandler {
 public:
  explicit CockpitServer(tools::CockpitScope scope) : scope_(std::move(scope)) {}

  ServerInfo get_info() const override;
  ListToolsResult tools_result() const;
  // Runs the tool named exactly `name` on the arguments (an empty object when none). A failing
  // tool is an answer with isError true; an unknown name throws McpError -32602
  // "no such tool: <name>".
  CallToolResult dispatch(const std::string& name,
                          const std::optional<nlohmann::json>& arguments) const;
  DiscoverResult discover_result() const;
  static ToolEntry tool_catalogue(const agent::Tool& tool);

  ListToolsResult list_tools(const std::optional<std::string>&) const override {
    return tools_result();
  }
  CallToolResult call_tool(const std::string& name,
                           const std::optional<nlohmann::json>& arguments) const override {
    return dispatch(name, arguments);
  }
  DiscoverResult discover() const override { return discover_result(); }

 private:
  tools::CockpitScope scope_;
};

// Runs one tool and wraps what it gives in one text item: its output, or with isError the
// failure text of a failed result or "Error: " and the outermost message of an error.
CallToolResult call_result(const agent::Tool& tool, const nlohmann::json& arguments);

// Serves the cockpit of the session `session_id` names (a whole id or a prefix; one that names
// no session still serves, admitting in practice nothing) on standard input and output until the
// client closes its end. Throws base::Error when the session store cannot be opened (before
// anything is read) or when the client leaves without ever sending a request. While it serves,
// whatever else in the process writes to standard output goes to standard error instead, so the
// protocol stream carries MCP messages only.
void serve_stdio(const std::string& session_id);

}  // namespace tolva_core::mcp
