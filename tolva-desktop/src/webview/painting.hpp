#pragma once
// Where the web process paints the page. WebKit paints through GL even where GL is the CPU's own
// (Mesa's software renderer on a machine without a GPU): there every kind of shape the page draws
// is first compiled into a shader by LLVM, some ten milliseconds each, and the window's first
// frame waits for a few dozen of them. Painting on the CPU draws the same pixels without them,
// and the window still composites through GL.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tolva_desktop::webview {

// The environment variable to set for the web process (name and value), if any: none where a
// GPU device is there (`dev` holds a render node or NVIDIA's device), or where the user has
// already chosen how WebKit renders; `env` reads a variable of the environment.
std::optional<std::pair<std::string, std::string>> cpu_painting_for(
    const std::function<const char*(const char*)>& env, const std::filesystem::path& dev);

// Sets it in this process's environment, which the web process inherits. Called before any
// thread starts.
void paint_on_cpu_without_gpu();

}  // namespace tolva_desktop::webview
