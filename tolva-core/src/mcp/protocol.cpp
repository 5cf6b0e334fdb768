#include "tolva-core/src/mcp/protocol.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/src/error.hpp"
#include "base/src/json_reader.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/process.hpp"

namespace tolva_core::mcp {

using nlohmann::json;

namespace {

// A request larger than this is no request of ours; it is answered as unreadable and skipped
// while it is read, so it never sits whole in memory.
constexpr size_t kMaxLine = 16 * 1024 * 1024;

json error_response(const json& id, int code, std::string message) {
  return {
      {"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::move(message)}}}};
}

json implementation_json(const Implementation& impl) {
  return {{"name", impl.name}, {"version", impl.version}};
}

bool valid_id(const json& id) { return id.is_string() || id.is_number(); }

// A request's params: an object, or none when absent or null. Anything else is refused.
json params_object(const json& message) {
  auto it = message.find("params");
  if (it == message.end() || it->is_null()) return json::object();
  if (!it->is_object()) throw McpError(kInvalidParams, "invalid params: expected an object");
  return *it;
}

std::string negotiate(const json& params) {
  auto it = params.find("protocolVersion");
  if (it != params.end() && it->is_string()) {
    const auto& asked = it->get_ref<const std::string&>();
    if (std::find(kProtocolVersions.begin(), kProtocolVersions.end(), asked) !=
        kProtocolVersions.end()) {
      return asked;
    }
  }
  // A revision we do not know, or none: offer our newest and let the client decide.
  return std::string(kLatestProtocolVersion);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

DiscoverResult DiscoverResult::from(std::vector<std::string> versions, ServerInfo info) {
  return DiscoverResult{.supported_versions = std::move(versions), .info = std::move(info)};
}

bool Connection::defines_cache_hints() const {
  // Before initialisation the client is taken to speak the newest revision (a client that
  // starts with discovery does).
  return !version_ || *version_ >= kCacheHintsVersion;
}

std::optional<std::string> Connection::handle_line(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return std::nullopt;
  // A value nested too deep is refused unparsed: copying or writing such a tree would run out
  // of stack. It is one bad line, answered like any other, and the connection goes on.
  if (base::nests_deeper_than(line)) {
    return base::to_compact_json(error_response(nullptr, kParseError, "Parse error"));
  }
  json message = json::parse(line, nullptr, /*allow_exceptions=*/false);
  json out = message.is_discarded() ? error_response(nullptr, kParseError, "Parse error")
                                    : handle_message(message);
  if (out.is_null()) return std::nullopt;
  return base::to_compact_json(out);
}

json Connection::handle_message(const json& message) {
  if (!message.is_array()) return handle_one(message);
  if (message.empty()) return error_response(nullptr, kInvalidRequest, "Invalid Request");
  json answers = json::array();
  for (const auto& m : message) {
    json a = handle_one(m);
    if (!a.is_null()) answers.push_back(std::move(a));
  }
  return answers.empty() ? json() : answers;
}

json Connection::handle_one(const json& message) {
  if (!message.is_object()) return error_response(nullptr, kInvalidRequest, "Invalid Request");
  auto id_it = message.find("id");
  auto method_it = message.find("method");
  json id = id_it != message.end() && valid_id(*id_it) ? *id_it : json();
  auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0") {
    return error_response(id, kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"");
  }
  if (method_it == message.end()) {
    // A response to a request of ours; we send none, so there is nothing to match it to.
    if (id_it != message.end() && (message.contains("result") || message.contains("error"))) {
      return json();
    }
    return error_response(id, kInvalidRequest, "Invalid Request");
  }
  if (!method_it->is_string()) {
    return error_response(id, kInvalidRequest, "Invalid Request: method must be a string");
  }
  // Notifications (initialized, cancelled, list changes of the client) need no answer, and a
  // request is served start to end before the next is read, so there is nothing to cancel.
  if (id_it == message.end()) return json();
  if (!valid_id(*id_it)) {
    return error_response(nullptr, kInvalidRequest,
                          "Invalid Request: id must be a string or number");
  }
  started_ = true;
  const auto& method = method_it->get_ref<const std::string&>();
  try {
    json result = answer(method, params_object(message));
    if (defines_cache_hints() && !result.contains("resultType")) {
      result["resultType"] = "complete";
    }
    return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
  } catch (const McpError& e) {
    return error_response(id, e.code(), e.message());
  } catch (const std::exception& e) {
    return error_response(id, kInternalError, std::string("Internal error: ") + e.what());
  }
}

json Connection::answer(const std::string& method, const json& params) {
  const bool hints = defines_cache_hints();
  if (method == "initialize") {
    if (version_) throw McpError(kInvalidRequest, "the connection is already initialized");
    std::string version = negotiate(params);
    ServerInfo info = handler_.get_info();
    version_ = version;
    json result = {{"protocolVersion", version},
                   {"capabilities", info.capabilities},
                   {"serverInfo", implementation_json(info.server_info)}};
    if (info.instructions) result["instructions"] = *info.instructions;
    return result;
  }
  if (method == "ping") return json::object();
  if (method == "tools/list") {
    std::optional<std::string> cursor;
    if (auto c = params.find("cursor"); c != params.end() && c->is_string()) {
      cursor = c->get<std::string>();
    }
    ListToolsResult list = handler_.list_tools(cursor);
    json tools = json::array();
    for (const auto& t : list.tools) {
      json entry = {{"name", t.name}, {"inputSchema", t.input_schema}};
      if (t.description) entry["description"] = *t.description;
      tools.push_back(std::move(entry));
    }
    json result = {{"tools", std::move(tools)}};
    if (list.next_cursor) result["nextCursor"] = *list.next_cursor;
    if (hints) {
      if (list.ttl_ms) result["ttlMs"] = *list.ttl_ms;
      if (list.cache_scope) result["cacheScope"] = *list.cache_scope;
      result["resultType"] = list.result_type;
    }
    return result;
  }
  if (method == "tools/call") {
    auto name = params.find("name");
    if (name == params.end() || !name->is_string()) {
      throw McpError(kInvalidParams, "invalid params: missing tool name");
    }
    std::optional<json> arguments;
    if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) {
      if (!a->is_object()) {
        throw McpError(kInvalidParams, "invalid params: arguments must be an object");
      }
      arguments = *a;
    }
    CallToolResult call = handler_.call_tool(name->get<std::string>(), arguments);
    json content = json::array();
    for (const auto& text : call.text) content.push_back({{"type", "text"}, {"text", text}});
    json result = {{"content", std::move(content)}, {"isError", call.is_error}};
    if (hints) result["resultType"] = call.result_type;
    return result;
  }
  if (method == "server/discover") {
    // Discovery comes before any agreement on a revision, so its answer is always whole.
    DiscoverResult d = handler_.discover();
    json result = {{"supportedVersions", d.supported_versions},
                   {"capabilities", d.info.capabilities},
                   {"_meta", {{kServerInfoMetaKey, implementation_json(d.info.server_info)}}},
                   {"cacheScope", d.cache_scope},
                   {"resultType", d.result_type}};
    if (d.info.instructions) result["instructions"] = *d.info.instructions;
    if (d.ttl_ms) result["ttlMs"] = *d.ttl_ms;
    return result;
  }
  // Resources, prompts, completion, logging, tasks and anything else: not offered here, and
  // the capabilities say so.
  throw McpError(kMethodNotFound, "Method not found: " + method);
}

void serve_connection(const ServerHandler& handler, int in_fd, int out_fd) {
  Connection connection(handler);
  base::LineReader reader(in_fd, kMaxLine);
  std::string line;
  while (true) {
    auto status = reader.next(line);
    if (status == base::LineReader::Status::Eof) break;
    std::optional<std::string> out;
    if (status == base::LineReader::Status::TooLong) {
      out = base::to_compact_json(
          error_response(nullptr, kParseError, "Parse error: message too long"));
    } else {
      out = connection.handle_line(line);
    }
    if (!out) continue;
    out->push_back('\n');
    // The client stopped reading: nobody is left to answer.
    if (!write_all(out_fd, *out)) break;
  }
  if (!connection.started()) throw base::Error("connection closed before initialization");
}

}  // namespace tolva_core::mcp
