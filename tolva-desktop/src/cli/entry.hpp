#pragma once
// The MCP mode of the process entry (the desktop mode is app::run_with_args).

#include <functional>
#include <string>

#include "tolva-desktop/src/cli/args.hpp"
#include "tolva-desktop/src/cli/mcp_mode.hpp"

namespace tolva_desktop::cli {

// The MCP branch: the guard against an unscoped server, the server, and its diagnostics.
// `serve` is the stdio server (replaced by tests).
int run_mcp_mode(const Args& args,
                 const std::function<void(const std::string&)>& serve = serve_mcp_stdio);

}  // namespace tolva_desktop::cli
