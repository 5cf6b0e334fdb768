#pragma once
// The tools a headless agent run serves from inside this process, as its caller chooses them:
// ServedTools, the tool adapter and the in-process server.

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tembrik/src/types/mcp.hpp"
#include "tolva-core/src/agent/backend.hpp"
#include "tolva-core/src/agent/tool.hpp"

namespace tolva_core::agent {

// What one run serves the agent CLI in process: an MCP server of that name and version with
// these tools, and the CLI's names of those the run allows without asking (the rest are left to
// the run's permission mode). Without tools there is no server.
struct ServedTools {
  std::string server_name;
  std::string server_version;
  std::vector<std::shared_ptr<const Tool>> tools;
  std::vector<std::string> allowed_tool_names;
};

// Chosen by whoever makes the backend, for each run from its request; empty, a run serves none.
using ToolsForRun = std::function<ServedTools(const BackendRequest&)>;

}  // namespace tolva_core::agent

namespace tolva_core::agent::sdk_tools {

// Runs one tool for the agent CLI and always answers with exactly one text item: the
// output, the failure text of a failed result, or "Error: " and the error's outermost message.
// Never throws, so a failing tool never fails the run. Holds only the shared tool.
class Handler : public tembrik::types::mcp::ToolHandler {
 public:
  explicit Handler(std::shared_ptr<const Tool> tool) : tool_(std::move(tool)) {}
  tembrik::types::mcp::ToolResult handle(nlohmann::json arguments) override;

 private:
  std::shared_ptr<const Tool> tool_;
};

// The tool's name, description and schema (unchanged, whatever its JSON type) with a Handler.
tembrik::types::mcp::SdkMcpTool as_sdk_tool(std::shared_ptr<const Tool> tool);

// The in-process server of `served`: its name and version, and its tools in their order.
tembrik::types::mcp::McpSdkServerConfig sdk_server(const ServedTools& served);

// Appends each of `names`, in order, unless exactly that text is already listed.
void add_allowed_tool_names(std::vector<std::string>& allowed_tools,
                            const std::vector<std::string>& names);

}  // namespace tolva_core::agent::sdk_tools
