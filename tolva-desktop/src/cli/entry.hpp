#pragma once
// The two modes of the process: the desktop window and the MCP server.

#include <functional>
#include <string>

#include "tolva-desktop/src/cli/args.hpp"
#include "tolva-desktop/src/cli/mcp_mode.hpp"

namespace tolva_desktop::cli {

// Runs the chosen mode with the parsed options and returns the exit status: the MCP server when
// --mcp-stdio is given, else the desktop application.
int run_app(const Args& args);

// The MCP branch: the guard against an unscoped server, the server, and its diagnostics.
// `serve` is the stdio server (replaced by tests).
int run_mcp_mode(const Args& args,
                 const std::function<void(const std::string&)>& serve = serve_mcp_stdio);

}  // namespace tolva_desktop::cli
