#pragma once
// Loading the window layer that is embedded in the executable.

#include <string>

#include "tolva-desktop/window/window.hpp"

namespace tolva_desktop::webview {

// Loads the embedded window layer (GTK and WebKit come with it) and gives its entry point, or
// null with `error` set.
window::RunWindowFn load_window_layer(std::string& error);

}  // namespace tolva_desktop::webview
