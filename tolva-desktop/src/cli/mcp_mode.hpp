#pragma once
// The MCP mode of the executable: one session's cockpit served on standard input and output.

#include <string>

namespace tolva_desktop::cli {

// Serves the cockpit of one session until the client closes standard input. Throws base::Error
// when the server stops with an error.
void serve_mcp_stdio(const std::string& session_id);

}  // namespace tolva_desktop::cli
