#include "tolva-desktop/src/cli/entry.hpp"

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/src/error.hpp"
#include "tolva-desktop/src/cli/args.hpp"
#include "tolva-desktop/src/cli/mcp_mode.hpp"
#include "tolva-desktop/src/shell/run.hpp"

namespace tolva_desktop::cli {

int run_mcp_mode(const Args& args, const std::function<void(const std::string&)>& serve) {
  // The parser already refuses this; the server must never run unscoped whatever it does.
  if (!args.mcp_session) {
    std::fputs("tolva: --mcp-stdio requires --mcp-session; refusing to serve unscoped\n", stderr);
    return 2;
  }
  try {
    serve(*args.mcp_session);
  } catch (const base::Error& e) {
    fmt::print(stderr, "tolva: cockpit MCP server stopped: {}\n", e.outermost());
    return 1;
  } catch (const std::exception& e) {
    fmt::print(stderr, "tolva: cockpit MCP server stopped: {}\n", e.what());
    return 1;
  }
  return 0;
}

int run_main(int argc, char** argv) {
  std::vector<std::string> list(argv, argv + argc);
  auto parsed = parse_args(list);
  if (auto* early = std::get_if<EarlyExit>(&parsed)) {
    std::fputs(early->out.c_str(), stdout);
    std::fputs(early->err.c_str(), stderr);
    std::fflush(stdout);
    return early->status;
  }
  const Args& args = std::get<Args>(parsed);
  if (args.mcp_stdio) return run_mcp_mode(args);
  return shell::run_with_args(args);
}

}  // namespace tolva_desktop::cli
