/*
 * Turns the shared object linked into the executable into a callable entry point: the bytes
 * between two symbols are loaded as a module, then the function is looked up by name.
 */
#include "tolva-desktop/src/webview/window_module.hpp"

#include <dlfcn.h>

#include "tolva-desktop/src/webview/embedded_module.hpp"

// Defined by the generated source that embeds the shared object.
extern "C" const unsigned char tolva_window_module_begin[];
extern "C" const unsigned char tolva_window_module_end[];

namespace tolva_desktop::webview {

window::RunWindowFn load_window_layer(std::string& error) {
  void* handle =
      load_embedded_module(tolva_window_module_begin,
                           static_cast<size_t>(tolva_window_module_end - tolva_window_module_begin),
                           "tolva-window", error);
  // The loader has already filled `error` at this point.
  if (!handle) return nullptr;
  auto fn = reinterpret_cast<window::RunWindowFn>(::dlsym(handle, window::kRunWindowSymbol));
  if (!fn) {
    error = "the window layer has no ";
    error += window::kRunWindowSymbol;
  }
  return fn;
}

}  // namespace tolva_desktop::webview
