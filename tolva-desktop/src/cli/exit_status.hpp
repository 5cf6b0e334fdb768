#pragma once
// The exit statuses of the process, whichever part of it ends it.

namespace tolva_desktop::cli {

inline constexpr int kExitOk = 0;
// The MCP server stopped with an error.
inline constexpr int kExitFailure = 1;
// A usage error, or the MCP server asked for without a session.
inline constexpr int kExitUsage = 2;
// What the application needs to run (the window layer, its toolkit, a thread) cannot start.
inline constexpr int kExitStartFailed = 101;

}  // namespace tolva_desktop::cli
