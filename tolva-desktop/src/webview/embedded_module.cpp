/*
 * Loads a shared object from bytes in memory by writing them to a memory file, or to a temporary
 * file when none can be made, and passing its path to dlopen().
 */
#include "tolva-desktop/src/webview/embedded_module.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/src/fd.hpp"

namespace tolva_desktop::webview {
namespace {

// write() may take only part: if 4 of 10 bytes go out, the next round starts 4 bytes on with 6
// left.
bool write_all(int fd, const unsigned char* data, size_t size) {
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

void* load_embedded_module(const unsigned char* begin, size_t size, const char* name,
                           std::string& error) {
  std::string path;
  std::string temp;
  base::UniqueFd fd(::memfd_create(name, MFD_CLOEXEC));
  if (fd.valid()) {
    path = "/proc/self/fd/" + std::to_string(fd.get());
  } else {
    const char* dir = std::getenv("TMPDIR");
    temp = std::string(dir && *dir ? dir : "/tmp") + "/" + name + "-XXXXXX";
    fd.reset(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd.valid()) {
      error = std::string("cannot create a file for ") + name + ": " + std::strerror(errno);
      return nullptr;
    }
    // Copied only now, because mkostemp() replaces the X's in temp with the real name.
    path = temp;
  }
  void* handle = nullptr;
  if (write_all(fd.get(), begin, size)) {
    handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) error = ::dlerror();
  } else {
    error = std::string("cannot write ") + name + ": " + std::strerror(errno);
  }
  // The memory file stays open: the loader knows objects by path, and a second module opened
  // through a reused descriptor number would be taken for the first.
  if (handle && temp.empty()) fd.release();
  // Removing the name does not disturb a loaded module, whose mappings keep the file's contents
  // alive.
  if (!temp.empty()) ::unlink(temp.c_str());
  return handle;
}

}  // namespace tolva_desktop::webview
