#pragma once
// The desktop application: the window, its shared state, the command handler and the set-up.

#include "tolva-desktop/src/cli/args.hpp"
#include "tolva-desktop/src/ipc/command.hpp"

namespace tolva_desktop::app {

inline constexpr const char* kWindowTitle = "Tolva - AI Coding Assistant";
inline constexpr int kWindowWidth = 1200;
inline constexpr int kWindowHeight = 800;
inline constexpr int kWindowMinWidth = 720;
inline constexpr int kWindowMinHeight = 480;

// Runs the desktop application on the main thread until its window closes, answering the page
// from `commands`. Returns the exit status: 0, or 101 when the window layer cannot start (after a
// message on standard error).
int run_with_args(const cli::Args& args, const ipc::CommandTable& commands);

}  // namespace tolva_desktop::app
