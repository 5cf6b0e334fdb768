// tolva-desktop: the desktop window, or with --mcp-stdio the cockpit's MCP server.
//
// The application is linked in whole; only the window layer (GTK and WebKit, slow to load) is a
// module, loaded when the desktop mode runs, so --version and the MCP server start as any plain
// program does.
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "tolva-desktop/src/app/run.hpp"
#include "tolva-desktop/src/cli/args.hpp"
#include "tolva-desktop/src/cli/entry.hpp"
#include "tolva-desktop/src/commands/table.hpp"

int main(int argc, char** argv) {
  using namespace tolva_desktop::cli;
  auto parsed = parse_args(std::vector<std::string>(argv, argv + argc));
  if (auto* early = std::get_if<EarlyExit>(&parsed)) {
    std::fputs(early->out.c_str(), stdout);
    std::fputs(early->err.c_str(), stderr);
    return early->status;
  }
  const Args& args = std::get<Args>(parsed);
  if (args.mcp_stdio) return run_mcp_mode(args);
  return tolva_desktop::app::run_with_args(args, tolva_desktop::commands::command_table());
}
