/*
 * Serves MCP requests inside the process: a JSON-RPC message goes in and a response, an error
 * object or null comes out. handle_message sorts messages by method and passes tool calls on to
 * call_tool, which looks up the tool, runs its handler and wraps the result. create_sdk_mcp_server
 * builds the name-to-tool map that both the listing and the calls read.
 */
#include "tembrik/src/types/mcp.hpp"

namespace tembrik::types::mcp {
namespace {

using nlohmann::json;

// JSON-RPC error codes.
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
// Used both for a call without a tool name and for a name that is not in the map.
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

// nlohmann::json turns a braced list whose elements are all pairs starting with a string into an
// object, not an array.
json response(json id, json result) {
  return {{"id", std::move(id)}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

json error_response(json id, int code, std::string message) {
  return {{"error", {{"code", code}, {"message", std::move(message)}}},
          {"id", std::move(id)},
          {"jsonrpc", "2.0"}};
}

}  // namespace

json write_tool_content(const ToolResultContent& content) {
  if (const auto* t = std::get_if<TextContent>(&content)) {
    return {{"text", t->text}, {"type", "text"}};
  }
  const auto& i = std::get<ImageContent>(content);
  return {{"data", i.data}, {"mimeType", i.mime_type}, {"type", "image"}};
}

DefaultSdkMcpServer::DefaultSdkMcpServer(std::string name, std::string version,
                                         std::unordered_map<std::string, SdkMcpTool> tools)
    : name_(std::move(name)), version_(std::move(version)), tools_(std::move(tools)) {}

json DefaultSdkMcpServer::handle_message(json message) {
  // Goes by the key's presence, so an explicit "id":null counts as having an id.
  bool has_id = message.is_object() && message.contains("id");
  json id = has_id ? message["id"] : json(nullptr);
  auto method_it = message.is_object() ? message.find("method") : message.end();
  // The object check comes first and short-circuits, so the iterator is looked at only for
  // objects. A message with neither method nor id ends here too, with an error whose id is null.
  if (!message.is_object() || method_it == message.end() || !method_it->is_string()) {
    return error_response(std::move(id), kInvalidRequest, "Missing method");
  }
  const std::string method = method_it->get<std::string>();
  if (method == "initialize") {
    return response(std::move(id), {{"capabilities", {{"tools", json::object()}}},
                                    {"protocolVersion", "2024-11-05"},
                                    {"serverInfo", {{"name", name_}, {"version", version_}}}});
  }
  if (method == "tools/list") {
    json list = json::array();
    // Follows the hash map's order, so the listing need not match the order in which the tools
    // were given.
    for (const auto& [_, tool] : tools_) {
      list.push_back({{"description", tool.description},
                      {"inputSchema", tool.input_schema},
                      {"name", tool.name}});
    }
    return response(std::move(id), {{"tools", std::move(list)}});
  }
  if (method == "tools/call") {
    // Missing params become null, which call_tool then reports as "Missing tool name".
    auto params = message.contains("params") ? std::move(message["params"]) : json(nullptr);
    return call_tool(id, std::move(params));
  }
  if (method == "notifications/initialized" || method == "notifications/cancelled") {
    return nullptr;
  }
  if (!has_id) return nullptr;  // an unknown notification expects no response
  return error_response(std::move(id), kMethodNotFound, "Unknown method: " + method);
}

json DefaultSdkMcpServer::call_tool(const json& id, json params) {
  auto name_it = params.is_object() ? params.find("name") : params.end();
  if (!params.is_object() || name_it == params.end() || !name_it->is_string()) {
    return error_response(id, kInvalidParams, "Missing tool name");
  }
  std::string name = name_it->get<std::string>();
  // A call without arguments hands the handler JSON null, not an empty object.
  json arguments = params.contains("arguments") ? std::move(params["arguments"]) : json(nullptr);
  auto tool = tools_.find(name);
  if (tool == tools_.end()) return error_response(id, kInvalidParams, "Tool not found: " + name);
  ToolResult result;
  // A throwing handler becomes a JSON-RPC error, while a result with is_error set is a normal
  // response carrying "isError":true. ClaudeError is caught first so that its display() text is
  // used.
  try {
    result = tool->second.handler->handle(std::move(arguments));
  } catch (const ClaudeError& e) {
    return error_response(id, kInternalError, e.display());
  } catch (const std::exception& e) {
    return error_response(id, kInternalError, e.what());
  }
  json content = json::array();
  for (const auto& item : result.content) content.push_back(write_tool_content(item));
  return response(id, {{"content", std::move(content)}, {"isError", result.is_error}});
}

McpSdkServerConfig create_sdk_mcp_server(std::string name, std::string version,
                                         std::vector<SdkMcpTool> tools) {
  std::unordered_map<std::string, SdkMcpTool> by_name;
  for (auto& tool : tools) {
    // The key is copied before the tool, name included, is moved into the map.
    std::string key = tool.name;
    by_name.insert_or_assign(std::move(key), std::move(tool));
  }
  // `name` is copied here because the next line moves it into the configuration.
  auto server = std::make_shared<DefaultSdkMcpServer>(name, std::move(version), std::move(by_name));
  return McpSdkServerConfig{std::move(name), std::move(server)};
}

}  // namespace tembrik::types::mcp
