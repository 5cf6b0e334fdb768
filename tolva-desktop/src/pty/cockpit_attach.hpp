#pragma once
// attach_cockpit: the agent command of a pane, once the cockpit's MCP server is attached to it.

#include <string>
#include <string_view>

namespace tolva_desktop::pty {

// The command a pane runs for `command` (not blank) in the session `session_id`. This is where
// the pane's agent learns about the cockpit: the agent profile the command names is recorded on
// the session, the session's MCP configuration is written for this executable, and a `claude`
// command line gets `--mcp-config` with that file. Every step that fails leaves the command as
// it is, with a "tolva: " line on standard error.
//
// The per-session MCP configuration is not written yet, so for now the command is returned
// unchanged and nothing is recorded.
std::string attach_cockpit(std::string_view session_id, std::string command);

}  // namespace tolva_desktop::pty
