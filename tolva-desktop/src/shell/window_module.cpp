/*
 * Loads the window layer from a shared object embedded in the executable: its bytes are written to
 * a file, dlopen maps that file by path, and dlsym finds the entry function. Each failure returns
 * null with the reason in `error`. The library is not closed after loading, so the returned
 * function stays callable.
 */
#include "tolva-desktop/src/shell/window_module.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/src/files.hpp"

// Defined by the generated source that embeds the shared object.
extern "C" const unsigned char tolva_window_module_begin[];
extern "C" const unsigned char tolva_window_module_end[];

namespace tolva_desktop::shell {
namespace {

bool write_all(int fd, const unsigned char* data, size_t size) {
  // One write may take only part of the bytes, so each pass goes on from where the last stopped.
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

RunWindowFn load_window_layer(std::string& error) {
  const unsigned char* begin = tolva_window_module_begin;
  size_t size = static_cast<size_t>(tolva_window_module_end - tolva_window_module_begin);
  // An anonymous in-memory file keeps it one executable; a private temporary file (removed once
  // loaded) is the fallback where memory files may not be mapped executable.
  std::string path;
  int fd = ::memfd_create("tolva-window", MFD_CLOEXEC);
  std::filesystem::path temp;
  if (fd >= 0) {
    path = fmt::format("/proc/self/fd/{}", fd);
  } else {
    const char* dir = std::getenv("TMPDIR");
    std::string templ = fmt::format("{}/tolva-window-XXXXXX", dir && *dir ? dir : "/tmp");
    // Writes the chosen name over the X's in place, so `templ` then holds the real path.
    fd = ::mkostemp(templ.data(), O_CLOEXEC);
    if (fd < 0) {
      error = "cannot create a file for the window layer: " + base::os_error_text(errno);
      return nullptr;
    }
    path = temp = templ;
  }
  void* handle = nullptr;
  if (write_all(fd, begin, size)) {
    // Must run before fd is closed, since the /proc/self/fd path works only while it is open.
    handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) error = ::dlerror();
  } else {
    error = "cannot write the window layer: " + base::os_error_text(errno);
  }
  ::close(fd);
  // Empty for a memory file; a loaded library stays mapped after its name is removed.
  if (!temp.empty()) {
    std::error_code ec;
    std::filesystem::remove(temp, ec);
  }
  if (!handle) return nullptr;
  auto fn = reinterpret_cast<RunWindowFn>(::dlsym(handle, kRunWindowSymbol));
  if (!fn) error = fmt::format("the window layer has no {}", kRunWindowSymbol);
  return fn;
}

}  // namespace tolva_desktop::shell
