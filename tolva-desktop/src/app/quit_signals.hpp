#pragma once
// SIGTERM, SIGHUP and SIGINT close the window, so the process ends by the quit path: converge
// runs are cancelled, their rows and exits stored, their children ended.

#include <functional>

namespace tolva_desktop::app {

// Installs the handlers and a thread that calls `quit` once, on the first of these signals. A
// signal the process was started with ignored (nohup) stays ignored. A later signal of the three
// does nothing more: the quit path has its own bounds. Call once, from the main thread.
void on_quit_signals(std::function<void()> quit);

}  // namespace tolva_desktop::app
