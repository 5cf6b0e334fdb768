// tolva-desktop: the desktop window, or with --mcp-stdio the cockpit's MCP server.
//
// The application is linked in whole; only the window layer (GTK and WebKit, slow to load) is a
// module, loaded when the desktop mode runs, so --version and the MCP server start as any plain
// program does.
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "tolva-desktop/src/cli/args.hpp"
#include "tolva-desktop/src/cli/entry.hpp"

int main(int argc, char** argv) {
  using namespace tolva_desktop::cli;
  auto parsed = parse_args(std::vector<std::string>(argv, argv + argc));
  if (auto* early = std::get_if<EarlyExit>(&parsed)) {
    std::fputs(early->out.c_str(), stdout);
    std::fputs(early->err.c_str(), stderr);
    return early->status;
  }
  return run_app(std::get<Args>(parsed));
}
