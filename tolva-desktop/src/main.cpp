// tolva-desktop: the desktop window, or with --mcp-stdio the cockpit's MCP server.
//
// This entry is deliberately small: it parses the command line and answers --help, --version and
// usage errors itself, linking nothing but the C++ library. Everything else (the application,
// its libraries, the window layer) is a shared object embedded in this executable and loaded only
// when one of the two modes actually runs, so the quick answers stay quick.
#include <dlfcn.h>

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "tolva-desktop/src/cli/args.hpp"
#include "tolva-desktop/src/cli/embedded_module.hpp"

extern "C" const unsigned char tolva_app_module_begin[];
extern "C" const unsigned char tolva_app_module_end[];

int main(int argc, char** argv) {
  using namespace tolva_desktop::cli;
  auto parsed = parse_args(std::vector<std::string>(argv, argv + argc));
  if (auto* early = std::get_if<EarlyExit>(&parsed)) {
    std::fputs(early->out.c_str(), stdout);
    std::fputs(early->err.c_str(), stderr);
    return early->status;
  }
  std::string error;
  void* app = load_embedded_module(
      tolva_app_module_begin, static_cast<size_t>(tolva_app_module_end - tolva_app_module_begin),
      "tolva-app", error);
  using AppMain = int (*)(const Args&);
  auto app_main = app ? reinterpret_cast<AppMain>(::dlsym(app, "tolva_app_main")) : nullptr;
  if (!app_main) {
    std::fprintf(stderr, "tolva: cannot start: %s\n", app ? "no entry point" : error.c_str());
    return 101;
  }
  return app_main(std::get<Args>(parsed));
}
