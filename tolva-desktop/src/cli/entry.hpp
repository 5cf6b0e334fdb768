#pragma once
// The process entry: parse the command line, then run the desktop window or the MCP server.

#include <functional>
#include <string>

#include "tolva-desktop/src/cli/args.hpp"
#include "tolva-desktop/src/cli/mcp_mode.hpp"

namespace tolva_desktop::cli {

// Runs the process and returns its exit status. Nothing of the window layer is loaded before the
// options are parsed, so --version, --help and the MCP mode stay light.
int run_main(int argc, char** argv);

// The MCP branch: the guard against an unscoped server, the server, and its diagnostics.
// `serve` is the stdio server (replaced by tests).
int run_mcp_mode(const Args& args,
                 const std::function<void(const std::string&)>& serve = serve_mcp_stdio);

}  // namespace tolva_desktop::cli
