/*
 * Puts the cockpit tools behind the protocol on the process's standard streams. serve_stdio opens
 * the session store, fixes the scope for the whole run and moves the protocol off descriptor 1
 * before serve_connection takes over. Lists and calls then build their tools from that scope;
 * dispatch picks one by name and call_result turns its outcome into an answer. An unknown name
 * leaves as a protocol error, while a tool's own failure is an ordinary result marked as an error.
 */
#include "tolva-core/src/mcp/stdio_server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <exception>

#include "base/src/error.hpp"
#include "base/src/fd.hpp"
#include "base/src/files.hpp"
#include "tolva-core/src/session/manager.hpp"

namespace tolva_core::mcp {

using nlohmann::json;

CallToolResult call_result(const agent::Tool& tool, const json& arguments) {
  try {
    agent::ToolResult result = tool.execute(arguments);
    if (!result.success) return CallToolResult{.text = {result.failure_text()}, .is_error = true};
    return CallToolResult{.text = {std::move(result.output)}, .is_error = false};
  } catch (const base::Error& e) {
    return CallToolResult{.text = {"Error: " + e.outermost()}, .is_error = true};
  } catch (const std::exception& e) {
    return CallToolResult{.text = {std::string("Error: ") + e.what()}, .is_error = true};
  }
}

ServerInfo CockpitServer::get_info() const {
  return ServerInfo{
      .capabilities = {{"tools", json::object()}},
      .server_info = {std::string(tools::kCockpitServerName),
                      std::string(tools::kCockpitServerVersion)},
      .instructions = std::string(scope_.scoped ? kScopedInstructions : kUnscopedInstructions),
  };
}

ToolEntry CockpitServer::tool_catalogue(const agent::Tool& tool) {
  json schema = tool.parameters_schema();
  // A schema that is not a JSON object, such as an array, is replaced by an empty object, so
  // inputSchema is an object in each entry.
  return ToolEntry{.name = tool.name(),
                   .description = tool.description(),
                   .input_schema = schema.is_object() ? std::move(schema) : json::object()};
}

ListToolsResult CockpitServer::tools_result() const {
  // next_cursor stays unset: the whole list is one page.
  ListToolsResult out{.ttl_ms = kCockpitTtlMs, .cache_scope = "private"};
  for (const auto& tool : tools::cockpit_tools(scope_)) out.tools.push_back(tool_catalogue(*tool));
  return out;
}

CallToolResult CockpitServer::dispatch(const std::string& name,
                                       const std::optional<json>& arguments) const {
  json args = arguments ? *arguments : json::object();
  // Owns the tools for the length of this call; the raw pointer below points into it and must not
  // outlive it.
  auto tools = tools::cockpit_tools(scope_);
  const agent::Tool* tool = nullptr;
  for (const auto& t : tools) {
    if (t->name() == name) {
      tool = t.get();
      break;
    }
  }
  if (!tool) throw McpError(kInvalidParams, "no such tool: " + name);
  return call_result(*tool, args);
}

DiscoverResult CockpitServer::discover_result() const {
  DiscoverResult out = DiscoverResult::from(
      std::vector<std::string>(kProtocolVersions.begin(), kProtocolVersions.end()), get_info());
  out.ttl_ms = kCockpitTtlMs;
  return out;
}

void serve_stdio(const std::string& session_id) {
  session::SessionManager store;  // its error ends the mode before anything is read
  CockpitServer server(tools::CockpitScope::for_session(store, session_id));

  // The protocol keeps its own copy of standard output; descriptor 1 itself is pointed at
  // standard error, so a stray print anywhere in the process cannot corrupt the stream.
  base::UniqueFd out(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!out.valid()) {
    throw base::Error(base::os_error_text(errno)).context("cannot use standard output");
  }
  // Comes after the copy above, which would otherwise refer to standard error. If standard error
  // is closed, dup2 fails and descriptor 1 goes to /dev/null instead.
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    base::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (null.valid()) ::dup2(null.get(), STDOUT_FILENO);
  }
  // A client that goes away must end the service, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  serve_connection(server, STDIN_FILENO, out.get());
}

}  // namespace tolva_core::mcp
