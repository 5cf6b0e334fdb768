#include "tolva-desktop/src/cli/mcp_mode.hpp"

#include "base/src/error.hpp"

namespace tolva_desktop::cli {

// The stdio MCP server lives in tolva-core; until it is there this mode refuses to pretend.
void serve_mcp_stdio(const std::string& /*session_id*/) {
  throw base::Error("the cockpit MCP server is not available in this build");
}

}  // namespace tolva_desktop::cli
