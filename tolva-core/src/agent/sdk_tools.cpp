#include "tolva-core/src/agent/sdk_tools.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/src/error.hpp"

namespace tolva_core::agent::sdk_tools {

namespace mcp = tembrik::types::mcp;

namespace {

mcp::ToolResult one_text(std::string text, bool is_error) {
  return mcp::ToolResult{.content = {mcp::TextContent{std::move(text)}}, .is_error = is_error};
}

}  // namespace

mcp::ToolResult Handler::handle(nlohmann::json arguments) {
  std::shared_ptr<const tools::Tool> tool = tool_;
  try {
    tools::ToolResult result = tool->execute(arguments);
    if (!result.success) return one_text(result.failure_text(), true);
    return one_text(std::move(result.output), false);
  } catch (const base::Error& e) {
    return one_text("Error: " + e.outermost(), true);
  } catch (const std::exception& e) {
    return one_text(std::string("Error: ") + e.what(), true);
  }
}

mcp::SdkMcpTool as_sdk_tool(std::shared_ptr<const tools::Tool> tool) {
  mcp::SdkMcpTool out{.name = tool->name(),
                      .description = tool->description(),
                      .input_schema = tool->parameters_schema(),
                      .handler = nullptr};
  out.handler = std::make_shared<Handler>(std::move(tool));
  return out;
}

mcp::McpSdkServerConfig build_tolva_mcp_server(tools::CockpitScope scope) {
  std::vector<mcp::SdkMcpTool> converted;
  for (auto& tool : tools::cockpit_tools(std::move(scope))) {
    converted.push_back(as_sdk_tool(std::shared_ptr<const tools::Tool>(std::move(tool))));
  }
  return mcp::create_sdk_mcp_server(std::string(kServerName), std::string(kServerVersion),
                                    std::move(converted));
}

mcp::McpSdkServerConfig build_tolva_mcp_server() {
  return build_tolva_mcp_server(tools::CockpitScope::unscoped());
}

void add_allowed_tool_names(std::vector<std::string>& allowed_tools) {
  for (std::string_view name : kAllowedToolNames) {
    if (std::find(allowed_tools.begin(), allowed_tools.end(), name) == allowed_tools.end()) {
      allowed_tools.emplace_back(name);
    }
  }
}

}  // namespace tolva_core::agent::sdk_tools
