#pragma once
// The process entry: parse the command line, then run the desktop window or the MCP server.

#include "tolva-desktop/src/cli/args.hpp"

namespace tolva_desktop::cli {

// Runs the process and returns its exit status. Nothing of the window layer is loaded before the
// options are parsed, so --version, --help and the MCP mode stay light.
int run_main(int argc, char** argv);

// The MCP branch on its own, for tests: the guard, the server, and the diagnostics on failure.
int run_mcp_mode(const Args& args);

}  // namespace tolva_desktop::cli
