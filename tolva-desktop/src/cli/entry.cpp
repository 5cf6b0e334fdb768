/*
 * Maps how an MCP run ends to an exit status: 2 without a session, 1 when `serve` throws, 0 when
 * it returns.
 */
#include "tolva-desktop/src/cli/entry.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "base/src/error.hpp"
#include "tolva-desktop/src/cli/args.hpp"
#include "tolva-desktop/src/cli/mcp_mode.hpp"

namespace tolva_desktop::cli {

int run_mcp_mode(const Args& args, const std::function<void(const std::string&)>& serve) {
  // The parser already refuses this; the server must never run unscoped whatever it does.
  if (!args.mcp_session) {
    // Diagnostics go to standard error because standard output carries the protocol's replies.
    std::fputs("tolva: --mcp-stdio requires --mcp-session; refusing to serve unscoped\n", stderr);
    return 2;
  }
  try {
    serve(*args.mcp_session);
  } catch (const base::Error& e) {
    // Prints the outermost message alone, leaving inner causes out.
    fmt::print(stderr, "tolva: cockpit MCP server stopped: {}\n", e.outermost());
    return 1;
  } catch (const std::exception& e) {
    fmt::print(stderr, "tolva: cockpit MCP server stopped: {}\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace tolva_desktop::cli
