/*
 * Wraps this program's tools as in-process MCP tools. sdk_server converts them one by one through
 * as_sdk_tool, which gives each a Handler sharing ownership of the tool; a later call runs execute
 * and turns its result or exception into one text item. Allowed names are merged separately, into
 * the caller's list.
 */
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
  // A local owner keeps the tool alive until execute returns, even if this handler is destroyed
  // meanwhile.
  std::shared_ptr<const Tool> tool = tool_;
  try {
    ToolResult result = tool->execute(arguments);
    if (!result.success) return one_text(result.failure_text(), true);
    return one_text(std::move(result.output), false);
  } catch (const base::Error& e) {
    return one_text("Error: " + e.outermost(), true);
  } catch (const std::exception& e) {
    return one_text(std::string("Error: ") + e.what(), true);
  }
}

mcp::SdkMcpTool as_sdk_tool(std::shared_ptr<const Tool> tool) {
  mcp::SdkMcpTool out{.name = tool->name(),
                      .description = tool->description(),
                      .input_schema = tool->parameters_schema(),
                      .handler = nullptr};
  // The move comes after name, description and schema are read, since it leaves `tool` null.
  out.handler = std::make_shared<Handler>(std::move(tool));
  return out;
}

mcp::McpSdkServerConfig sdk_server(const ServedTools& served) {
  std::vector<mcp::SdkMcpTool> converted;
  for (const auto& tool : served.tools) converted.push_back(as_sdk_tool(tool));
  return mcp::create_sdk_mcp_server(served.server_name, served.server_version,
                                    std::move(converted));
}

void add_allowed_tool_names(std::vector<std::string>& allowed_tools,
                            const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    // The search covers names appended in this same loop, so a name repeated within `names` is
    // added once.
    if (std::find(allowed_tools.begin(), allowed_tools.end(), name) == allowed_tools.end()) {
      allowed_tools.push_back(name);
    }
  }
}

}  // namespace tolva_core::agent::sdk_tools
