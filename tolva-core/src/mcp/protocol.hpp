#pragma once
// The server side of the Model Context Protocol: JSON-RPC 2.0 messages, the initialisation
// handshake with its version negotiation, and the newline-delimited transport over two
// descriptors.

#include <array>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolva_core::mcp {

// The protocol revisions this server speaks, oldest first.
inline constexpr std::array<std::string_view, 5> kProtocolVersions = {
    "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"};
inline constexpr std::string_view kLatestProtocolVersion = kProtocolVersions.back();
// The first revision that defines `ttlMs`, `cacheScope` and `resultType`; older clients never
// see these fields.
inline constexpr std::string_view kCacheHintsVersion = "2026-07-28";
// Where the discovery answer carries the server's name and version.
inline constexpr std::string_view kServerInfoMetaKey = "io.modelcontextprotocol/serverInfo";

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

struct Implementation {
  std::string name;
  std::string version;
};

// What the server says of itself in the initialisation answer. `capabilities` is sent as given
// (for a server of tools only: {"tools": {}}).
struct ServerInfo {
  nlohmann::json capabilities = nlohmann::json::object();
  Implementation server_info;
  std::optional<std::string> instructions;
};

// One entry of a tool list.
struct ToolEntry {
  std::string name;
  std::optional<std::string> description;
  nlohmann::json input_schema = nlohmann::json::object();
};

struct ListToolsResult {
  std::vector<ToolEntry> tools;
  std::optional<std::string> next_cursor;
  std::optional<uint64_t> ttl_ms;
  std::optional<std::string> cache_scope;
  std::string result_type = "complete";
};

// A tool call's answer: text items only, with isError always written.
struct CallToolResult {
  std::vector<std::string> text;
  bool is_error = false;
  std::string result_type = "complete";
};

struct DiscoverResult {
  std::vector<std::string> supported_versions;
  ServerInfo info;
  std::optional<uint64_t> ttl_ms;
  std::string cache_scope = "private";
  std::string result_type = "complete";

  // The discovery answer of a server described by `info`, speaking `versions`.
  static DiscoverResult from(std::vector<std::string> versions, ServerInfo info);
};

// A JSON-RPC error answer, thrown by a handler to refuse a request.
class McpError : public std::exception {
 public:
  McpError(int code, std::string message) : code_(code), message_(std::move(message)) {}
  int code() const { return code_; }
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }

 private:
  int code_;
  std::string message_;
};

// What a server decides; the connection does the rest. Called from one thread at a time. A
// handler throws McpError for a protocol error; any other exception becomes an internal error
// answer to that one request.
class ServerHandler {
 public:
  virtual ~ServerHandler() = default;
  virtual ServerInfo get_info() const = 0;
  virtual ListToolsResult list_tools(const std::optional<std::string>& cursor) const = 0;
  // `arguments` is the request's arguments object, or none when it has none.
  virtual CallToolResult call_tool(const std::string& name,
                                   const std::optional<nlohmann::json>& arguments) const = 0;
  virtual DiscoverResult discover() const = 0;
};

// The protocol state of one client connection. Requests are answered in the order they arrive;
// the answers carry only the fields the negotiated revision defines (the newest revision's until
// a client has initialised). Notifications and the client's own responses get no answer.
class Connection {
 public:
  explicit Connection(const ServerHandler& handler) : handler_(handler) {}

  // The answer to one line of input (a message or a batch of them) as one line of compact JSON
  // without its line feed, or none when nothing is to be answered.
  std::optional<std::string> handle_line(std::string_view line);
  // The answer to one parsed message or batch, or null when nothing is to be answered.
  nlohmann::json handle_message(const nlohmann::json& message);

  // Whether the client has sent a request yet: a connection closed before that never started.
  bool started() const { return started_; }
  // The revision agreed at initialisation; none before.
  const std::optional<std::string>& negotiated_version() const { return version_; }

 private:
  nlohmann::json handle_one(const nlohmann::json& message);
  nlohmann::json answer(const std::string& method, const nlohmann::json& params);
  bool defines_cache_hints() const;

  const ServerHandler& handler_;
  bool started_ = false;
  std::optional<std::string> version_;
};

// Serves one connection: reads one JSON-RPC message per line from `in_fd` and writes each answer
// as one line to `out_fd`, until `in_fd` reaches its end (or fails) or `out_fd` can no longer be
// written. Throws base::Error when the input ends before the client sent any request; otherwise
// returns normally however the connection ended.
void serve_connection(const ServerHandler& handler, int in_fd, int out_fd);

}  // namespace tolva_core::mcp
