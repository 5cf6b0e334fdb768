#pragma once
// The cockpit tools served inside this process to a headless agent run: the tool adapter, the
// "tolva-cockpit" server and the tool names a run allows.

#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tembrik/src/types/mcp.hpp"
#include "tolva-core/src/tools/base.hpp"
#include "tolva-core/src/tools/cockpit.hpp"

namespace tolva_core::agent::sdk_tools {

inline constexpr std::string_view kServerName = "tolva-cockpit";
inline constexpr std::string_view kServerVersion = "0.25.1";

// Added to the allowed tools of every headless run. cockpit_findings is served but left to the
// run's permission mode.
inline constexpr std::array<std::string_view, 3> kAllowedToolNames = {
    "mcp__tolva-cockpit__cockpit_sessions",
    "mcp__tolva-cockpit__cockpit_ledger",
    "mcp__tolva-cockpit__cockpit_decisions",
};

// Runs one cockpit tool for the agent CLI and always answers with exactly one text item: the
// output, the failure text of a failed result, or "Error: " and the error's outermost message.
// Never throws, so a failing tool never fails the run. Holds only the shared tool.
class Handler : public tembrik::types::mcp::ToolHandler {
 public:
  explicit Handler(std::shared_ptr<const tools::Tool> tool) : tool_(std::move(tool)) {}
  tembrik::types::mcp::ToolResult handle(nlohmann::json arguments) override;

 private:
  std::shared_ptr<const tools::Tool> tool_;
};

// The tool's name, description and schema (unchanged, whatever its JSON type) with a Handler.
tembrik::types::mcp::SdkMcpTool as_sdk_tool(std::shared_ptr<const tools::Tool> tool);

// The in-process "tolva-cockpit" server, version "0.25.1", serving the four cockpit tools in
// their order for `scope`.
tembrik::types::mcp::McpSdkServerConfig build_tolva_mcp_server(tools::CockpitScope scope);
// The same for the unscoped cockpit: every session of every repository.
tembrik::types::mcp::McpSdkServerConfig build_tolva_mcp_server();

// Appends each name of kAllowedToolNames, in order, unless exactly that text is already listed.
void add_allowed_tool_names(std::vector<std::string>& allowed_tools);

}  // namespace tolva_core::agent::sdk_tools
