#pragma once
// MCP servers of a session: the in-process server and its tools, and the external server kinds.

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tembrik/src/errors.hpp"

namespace tembrik::types::mcp {

// ---- Tool results ----------------------------------------------------------------------------

struct TextContent {
  std::string text;
};
struct ImageContent {
  std::string data;
  std::string mime_type;
};
using ToolResultContent = std::variant<TextContent, ImageContent>;

struct ToolResult {
  std::vector<ToolResultContent> content;
  bool is_error = false;
};

// {"text":…,"type":"text"} or {"data":…,"mimeType":…,"type":"image"}.
nlohmann::json write_tool_content(const ToolResultContent& content);

// A tool's body. Shared between threads and called concurrently; throws ClaudeError when it
// cannot answer (a failing tool reports that inside its result instead).
class ToolHandler {
 public:
  virtual ~ToolHandler() = default;
  virtual ToolResult handle(nlohmann::json arguments) = 0;
};

struct SdkMcpTool {
  std::string name;
  std::string description;
  nlohmann::json input_schema;
  std::shared_ptr<ToolHandler> handler;
};

// ---- Servers ---------------------------------------------------------------------------------

// An MCP server living inside this process. handle_message takes one JSON-RPC message and answers
// the response, or JSON null for a notification; it may be called for several messages at once.
class SdkMcpServer {
 public:
  virtual ~SdkMcpServer() = default;
  virtual nlohmann::json handle_message(nlohmann::json message) = 0;
};

// Answers initialize, tools/list, tools/call and the initialized and cancelled notifications
// (protocol version "2024-11-05"). Holds no mutable state. A request it cannot serve (no method,
// an unknown method, no tool name, an unknown tool, a failing handler) is answered with a JSON-RPC
// error object carrying the request's id, so the CLI never waits on silence; a notification it
// does not know gets no response (null), as JSON-RPC wants.
class DefaultSdkMcpServer : public SdkMcpServer {
 public:
  DefaultSdkMcpServer(std::string name, std::string version,
                      std::unordered_map<std::string, SdkMcpTool> tools);
  nlohmann::json handle_message(nlohmann::json message) override;

  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }

 private:
  nlohmann::json call_tool(const nlohmann::json& id, nlohmann::json params);
  std::string name_;
  std::string version_;
  std::unordered_map<std::string, SdkMcpTool> tools_;
};

// The in-process kind of server configuration; copies share the instance.
struct McpSdkServerConfig {
  std::string name;
  std::shared_ptr<SdkMcpServer> instance;
};

// A server named `name` with the tools keyed by their names (a later tool of the same name
// replaces an earlier one).
McpSdkServerConfig create_sdk_mcp_server(std::string name, std::string version,
                                         std::vector<SdkMcpTool> tools);

struct McpStdioServerConfig {
  std::string command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::map<std::string, std::string>> env;
};
struct McpSseServerConfig {
  std::string url;
  std::optional<std::map<std::string, std::string>> headers;
};
struct McpHttpServerConfig {
  std::string url;
  std::optional<std::map<std::string, std::string>> headers;
};
using McpServerConfig =
    std::variant<McpStdioServerConfig, McpSseServerConfig, McpHttpServerConfig, McpSdkServerConfig>;

// The MCP servers of a session: none, a map from server name to its configuration, or the path
// of an MCP configuration file.
struct McpServersEmpty {};
using McpServerMap = std::map<std::string, McpServerConfig>;
using McpServers = std::variant<McpServersEmpty, McpServerMap, std::filesystem::path>;

}  // namespace tembrik::types::mcp
