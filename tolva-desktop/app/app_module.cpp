// The entry point of the application's shared object, called by the executable's small main once
// the command line has been parsed.
#include "tolva-desktop/src/cli/entry.hpp"

extern "C" __attribute__((visibility("default"))) int tolva_app_main(
    const tolva_desktop::cli::Args& args) {
  return tolva_desktop::cli::run_app(args);
}
