// tolva-desktop: the desktop window, or with --mcp-stdio the cockpit's MCP server.
#include "tolva-desktop/src/cli/entry.hpp"

int main(int argc, char** argv) { return tolva_desktop::cli::run_main(argc, argv); }
