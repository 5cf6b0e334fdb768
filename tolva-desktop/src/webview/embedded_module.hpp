#pragma once
// Loading a shared object whose bytes are linked into the executable.

#include <cstddef>
#include <string>

namespace tolva_desktop::webview {

// Loads the shared object held in [begin, begin + size) and gives its handle, or null with
// `error` set. It goes through an anonymous memory file, so the program stays one executable; a
// private temporary file (removed once loaded) is the fallback where memory files cannot be made.
void* load_embedded_module(const unsigned char* begin, size_t size, const char* name,
                           std::string& error);

}  // namespace tolva_desktop::webview
