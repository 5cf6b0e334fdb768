/*
 * Hands the session id unchanged to the core stdio server; exceptions reach the caller.
 */
#include "tolva-desktop/src/cli/mcp_mode.hpp"

#include "tolva-core/src/mcp/stdio_server.hpp"

namespace tolva_desktop::cli {

void serve_mcp_stdio(const std::string& session_id) { tolva_core::mcp::serve_stdio(session_id); }

}  // namespace tolva_desktop::cli
